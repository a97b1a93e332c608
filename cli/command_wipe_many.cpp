// wipe D: E: /dev/sdc1 ~/stick.img ...: several drives at once. Each drive is
// wiped by a wipe of its own — this same program, run once per drive with
// the same choices — so each has its own claim, descriptor, format and job,
// exactly as a single wipe has, and one drive's failure cannot take another
// down. This side names and checks the drives, asks once, runs the wipes
// side by side (one after the other on one physical disk), shows their
// progress, passes a stop on to all of them, and gathers their reports.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console_window_side.h"
#include "cli/drive_names.h"
#include "cli/stop_signals.h"
#include "cli/wipe_many.h"
#include "platform/core/ascii_case.h"
#include "platform/core/size_text.h"
#include "platform/core/unique_fd.h"
#include "platform/system/block_devices.h"
#include "platform/system/system_platform.h"
#include "platform/system/system_snapshot.h"
#include "proof/batch_report.h"
#include "proof/erase_report.h"
#ifdef NULLVANE_HAVE_PDF_MODULE
#include "proof/report_pdf_module.h"
#endif
#include "request/wipe_request.h"

namespace nullvane::cli {

namespace {

// What a drive is, whatever it is called, and which disk its writes go to.
struct DriveSite {
  std::string volume;  // "blk 7:0" / "img 2049:1234": two drives with one are one drive
  std::string disk;    // drives on one disk run one after the other; empty: a disk of its own
  std::string wholeDisk;    // a partition's disk ("sdb"), so the disk is not also named
  std::string diskOwnName;  // a whole disk's own name ("sdb")
};

std::optional<DriveSite> siteOf(const std::string& source, const std::vector<BlockDevice>& devices) {
  struct stat st {};
  if (stat(source.c_str(), &st) != 0) return std::nullopt;
  auto diskOf = [&](dev_t number) {
    const auto device = findBlockDevice(devices, number);
    return device ? device->diskName : std::string();
  };
  DriveSite site;
  auto fileSite = [&](const struct stat& file) {
    site.volume = "img " + std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
    // A file system with no block device under it (tmpfs) shares no disk.
    site.disk = diskOf(file.st_dev);
  };
  if (S_ISBLK(st.st_mode)) {
    const auto device = findBlockDevice(devices, st.st_rdev);
    struct stat file {};
    if (device && !device->loopBackingFile.empty() && stat(device->loopBackingFile.c_str(), &file) == 0) {
      // A loop device and the image behind it are one drive.
      fileSite(file);
      return site;
    }
    site.volume = "blk " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    site.disk = device ? device->diskName : site.volume;
    if (device && device->partition) site.wholeDisk = device->diskName;
    site.diskOwnName = device && !device->partition ? device->diskName : std::string();
    return site;
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    fileSite(st);
    return site;
  }
  return std::nullopt;
}

struct DriveRun {
  std::string name;  // as given
  DriveInfo drive;
  DriveSite site;
  std::string reportPath;
  enum class State { Waiting, Running, Ended, NotStarted } state = State::Waiting;
  pid_t pid = -1;
  UniqueFd out, err, status;
  std::string outPending, errPending, statusPending;
  int percent = 0;
  std::string statusText;
  std::string lastLogLine;
  std::vector<std::string> errorLines;  // what it said on standard error
  int exitStatus = -1;
  std::string started, ended;

  std::string letterText() const { return std::string(1, drive.letter) + ":"; }
};

std::string clockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

// What a drive is, for the one question and the log.
std::string driveLine(const DriveRun& run) {
  return run.letterText() + "  " + driveCaption(run.drive) + "  " +
         driveIdentityText(run.drive.source, run.drive.sizeBytes);
}

// The terminal's lines: one per drive and a total, drawn again in place.
class ProgressBoard {
 public:
  explicit ProgressBoard(std::vector<DriveRun>& runs) : runs_(runs), terminal_(isatty(STDERR_FILENO) == 1) {}

  // A log line of one drive: above the board on a terminal, else with the
  // time in front.
  void log(const DriveRun& run, const std::string& line) {
    if (terminal_) {
      erase();
      std::printf("%s %s\n", run.letterText().c_str(), line.c_str());
      std::fflush(stdout);
      draw();
    } else {
      std::printf("%s %s %s\n", clockNow().c_str(), run.letterText().c_str(), line.c_str());
      std::fflush(stdout);
    }
  }

  void changed() {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ > 0 && now - lastDraw_ < std::chrono::milliseconds(200)) return;
    erase();
    draw();
  }

  void end() {
    if (!terminal_) return;
    erase();
    draw();
    drawn_ = 0;
  }

 private:
  void erase() {
    if (drawn_ == 0) return;
    std::fprintf(stderr, "\033[%dA\r\033[J", drawn_);
    drawn_ = 0;
  }

  void draw() {
    double total = 0, done = 0;
    for (const DriveRun& run : runs_) {
      std::string state;
      switch (run.state) {
        case DriveRun::State::Waiting: state = "waiting"; break;
        case DriveRun::State::NotStarted: state = "not started"; break;
        case DriveRun::State::Ended: state = run.exitStatus == 0 ? "erased" : "not erased"; break;
        case DriveRun::State::Running:
          state = run.statusText.empty() ? std::to_string(run.percent) + "%" : run.statusText;
          break;
      }
      std::fprintf(stderr, "%s %3d%%  %s\033[K\n", run.letterText().c_str(),
                   run.state == DriveRun::State::Ended && run.exitStatus == 0 ? 100 : run.percent, state.c_str());
      // Each drive counts by its size; one that ended, however, is done.
      const double size = static_cast<double>(std::max<uint64_t>(run.drive.sizeBytes, 1));
      total += size;
      done += size * (run.state == DriveRun::State::Ended ? 100 : run.percent) / 100;
    }
    const int all = total > 0 ? static_cast<int>(std::min(done * 100 / total, 100.0)) : 0;
    std::fprintf(stderr, "All %3d%%  %zu drives\033[K\n", all, runs_.size());
    std::fflush(stderr);
    drawn_ = static_cast<int>(runs_.size()) + 1;
    lastDraw_ = std::chrono::steady_clock::now();
  }

  std::vector<DriveRun>& runs_;
  bool terminal_;
  int drawn_ = 0;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// Splits what arrived into whole lines; the rest waits for more.
template <typename Each>
void takeLines(std::string& pending, const char* data, size_t size, Each each) {
  pending.append(data, size);
  size_t start = 0;
  for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
    each(pending.substr(start, newline - start));
  }
  pending.erase(0, start);
}

// Reads what one of a wipe's pipes has; false at its end.
bool drain(UniqueFd& fd, std::string& pending, const std::function<void(const std::string&)>& each) {
  char buffer[4096];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got > 0) {
    takeLines(pending, buffer, static_cast<size_t>(got), each);
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (!pending.empty()) each(pending);
  pending.clear();
  fd.reset();
  return false;
}

}  // namespace

int wipeManyDrives(const WipeManyPlan& plan) {
  // Named, checked and told apart before anything is written.
  std::vector<DriveRun> runs;
  {
    SnapshotScope naming;
    DriveTable& table = systemDrives();
    const std::vector<BlockDevice> devices = scanBlockDevices("/sys/class/block");
    for (const std::string& name : plan.driveNames) {
      std::string error;
      const char letter = resolveDriveArgument(name, &error);
      if (letter == 0) {
        complain(error);
        return kExitUsage;
      }
      const auto drive = table.find(letter);
      if (!drive) {
        complain(std::string("there is no drive ") + letter + ": (see nullvane-cli drives)");
        return kExitUsage;
      }
      if (drive->systemVolume) {
        complain(std::string("drive ") + letter + ": holds the running system and is never wiped");
        return kExitUsage;
      }
      const auto site = siteOf(drive->source, devices);
      if (!site) {
        complain(name + " (" + std::string(1, letter) + ":) cannot be found at " + drive->source);
        return kExitUsage;
      }
      for (const DriveRun& earlier : runs) {
        const bool same = earlier.site.volume == site->volume;
        const bool nested = (!site->wholeDisk.empty() && site->wholeDisk == earlier.site.diskOwnName) ||
                            (!earlier.site.wholeDisk.empty() && earlier.site.wholeDisk == site->diskOwnName);
        if (same || nested) {
          complain(name + " and " + earlier.name + (same ? " are one drive" : " overlap (a disk and its partition)") +
                   "; name each drive once. Nothing was written.");
          return kExitUsage;
        }
      }
      DriveRun run;
      run.name = name;
      run.drive = *drive;
      run.site = *site;
      runs.push_back(std::move(run));
    }
  }

  if (!plan.confirmed) {
    // Nothing is written before the answer: a stop signal ends the command.
    const StopSignalsEndProcess endAtOnce(kExitFailed);
    std::fprintf(stderr, "These %zu drives will be formatted and securely erased; all data on them is lost:\n",
                 runs.size());
    for (const DriveRun& run : runs) {
      std::fprintf(stderr, "  %s\n", driveLine(run).c_str());
      if (run.drive.medium.flash()) std::fprintf(stderr, "    %s\n", std::string(kFlashDriveNotice).c_str());
    }
    std::fprintf(stderr, "Are you sure to format and secure erase these %zu drives? [y/N] ", runs.size());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      complainNoAnswer();
      return kExitFailed;
    }
    answer = asciiLower(trimmedText(answer));
    if (answer != "y" && answer != "yes") return kExitFailed;
  }

  // Each drive's wipe writes its report here; they become one at the end.
  const char* tmp = std::getenv("TMPDIR");
  std::string folderName = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/nullvane-wipes.XXXXXX";
  if (mkdtemp(folderName.data()) == nullptr) {
    complain(std::string("no folder for the drives' reports could be made: ") + std::strerror(errno));
    return kExitFailed;
  }
  const std::string folder = folderName;
  for (size_t i = 0; i < runs.size(); ++i) runs[i].reportPath = folder + "/drive-" + std::to_string(i) + ".json";

  // A stop reaches every running wipe; none starts after it.
  UniqueFd wakeRead, wakeWrite;
  {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      complain(std::string("cannot run the wipes: ") + std::strerror(errno));
      return kExitFailed;
    }
    wakeRead.reset(ends[0]);
    wakeWrite.reset(ends[1]);
  }
  std::atomic<bool> stopWanted{false};
  StopSignalRoute signals([&] {
    stopWanted = true;
    const char one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite.get(), &one, 1);
  });

  ProgressBoard board(runs);
  const std::string started = utcNow();
  size_t jobs = plan.jobs > 0 ? plan.jobs : runs.size();

  auto startRun = [&](DriveRun& run) -> bool {
    int out[2], err[2], status[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    if (pipe2(status, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      close(err[0]);
      close(err[1]);
      return false;
    }
    std::vector<std::string> words = {"nullvane-cli", "wipe", run.letterText()};
    words.insert(words.end(), plan.passOn.begin(), plan.passOn.end());
    words.insert(words.end(), {"--yes", "--report", run.reportPath});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string variable = std::string(ConsoleWindowSide::kStatusPipeVariable) + "=3";
    std::vector<char*> envp;
    for (char** each = environ; *each; ++each) {
      if (std::strncmp(*each, ConsoleWindowSide::kStatusPipeVariable,
                       std::strlen(ConsoleWindowSide::kStatusPipeVariable)) != 0) {
        envp.push_back(*each);
      }
    }
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    run.started = utcNow();
    const pid_t pid = fork();
    if (pid == 0) {
      // A group of its own: Ctrl-C at the terminal reaches this side, which
      // passes it on once, rather than every wipe at once behind its back.
      setpgid(0, 0);
      const int devNull = open("/dev/null", O_RDONLY);
      if (devNull >= 0) dup2(devNull, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      dup2(status[1], 3);
      execve("/proc/self/exe", argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(status[1]);
    if (pid < 0) {
      close(out[0]);
      close(err[0]);
      close(status[0]);
      return false;
    }
    run.pid = pid;
    run.out.reset(out[0]);
    run.err.reset(err[0]);
    run.status.reset(status[0]);
    run.state = DriveRun::State::Running;
    return true;
  };

  auto diskBusy = [&](const DriveRun& candidate) {
    if (candidate.site.disk.empty()) return false;
    return std::any_of(runs.begin(), runs.end(), [&](const DriveRun& other) {
      return other.state == DriveRun::State::Running && other.site.disk == candidate.site.disk;
    });
  };

  bool stopPassedOn = false;
  for (;;) {
    if (stopWanted && !stopPassedOn) {
      stopPassedOn = true;
      for (DriveRun& run : runs) {
        if (run.state == DriveRun::State::Running) kill(run.pid, SIGINT);
        if (run.state == DriveRun::State::Waiting) run.state = DriveRun::State::NotStarted;
      }
    }
    size_t running = 0;
    for (const DriveRun& run : runs) running += run.state == DriveRun::State::Running;
    for (DriveRun& run : runs) {
      if (stopWanted || running >= jobs) break;
      if (run.state != DriveRun::State::Waiting || diskBusy(run)) continue;
      if (!startRun(run)) {
        run.state = DriveRun::State::Ended;
        run.errorLines.push_back(std::string("could not be started: ") + std::strerror(errno));
        continue;
      }
      ++running;
      board.log(run, "Wiping " + driveLine(run));
    }
    if (running == 0) break;

    std::vector<pollfd> fds;
    std::vector<std::pair<DriveRun*, int>> owners;  // 0 out, 1 err, 2 status
    fds.push_back({wakeRead.get(), POLLIN, 0});
    owners.emplace_back(nullptr, -1);
    for (DriveRun& run : runs) {
      if (run.state != DriveRun::State::Running) continue;
      if (run.out) fds.push_back({run.out.get(), POLLIN, 0}), owners.emplace_back(&run, 0);
      if (run.err) fds.push_back({run.err.get(), POLLIN, 0}), owners.emplace_back(&run, 1);
      if (run.status) fds.push_back({run.status.get(), POLLIN, 0}), owners.emplace_back(&run, 2);
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      DriveRun* run = owners[i].first;
      if (run == nullptr) {
        char drop[64];
        while (::read(wakeRead.get(), drop, sizeof drop) > 0) {
        }
        continue;
      }
      switch (owners[i].second) {
        case 0:
          drain(run->out, run->outPending, [&](const std::string& line) {
            run->lastLogLine = line;
            board.log(*run, line);
          });
          break;
        case 1:
          drain(run->err, run->errPending, [&](const std::string& line) {
            run->errorLines.push_back(line);
            board.log(*run, line);
          });
          break;
        default:
          drain(run->status, run->statusPending, [&](const std::string& line) {
            const size_t tab = line.find('\t');
            run->percent = std::clamp(std::atoi(line.substr(0, tab).c_str()), 0, 100);
            run->statusText = tab == std::string::npos ? std::string() : line.substr(tab + 1);
          });
          board.changed();
          break;
      }
    }
    // A wipe has ended once it has closed its output and error pipes.
    for (DriveRun& run : runs) {
      if (run.state != DriveRun::State::Running || run.out || run.err) continue;
      int status = 0;
      while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.status.reset();
      run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      run.state = DriveRun::State::Ended;
      run.ended = utcNow();
      board.changed();
    }
  }
  board.end();

  // The summary: every drive's result, the reason beside each one not erased.
  BatchReport report;
  report.started = started;
  report.ended = utcNow();
  size_t erased = 0;
  for (DriveRun& run : runs) {
    BatchDrive drive;
    drive.name = run.name;
    drive.letter = run.drive.letter;
    drive.source = run.drive.source;
    std::ifstream in(run.reportPath);
    std::stringstream text;
    text << in.rdbuf();
    drive.recordJson = text.str();
    if (run.state == DriveRun::State::NotStarted || run.state == DriveRun::State::Waiting) {
      drive.result = "not started";
      drive.reason = "stopped before its wipe began";
    } else if (run.exitStatus == 0) {
      drive.result = "erased";
      ++erased;
    } else {
      // The drive's own report says how it ended; the last thing it said says why.
      const std::string key = "\"result\": \"";
      const size_t at = drive.recordJson.rfind(key);
      drive.result = at == std::string::npos
                         ? std::string("failed")
                         : drive.recordJson.substr(at + key.size(),
                                                   drive.recordJson.find('"', at + key.size()) - at - key.size());
      if (drive.result == "erased") drive.result = "failed";
      drive.reason = !run.errorLines.empty() ? run.errorLines.back() : run.lastLogLine;
      if (drive.reason.empty()) drive.reason = "its wipe ended with status " + std::to_string(run.exitStatus);
    }
    report.drives.push_back(std::move(drive));
    unlink(run.reportPath.c_str());
  }
  rmdir(folder.c_str());

  std::printf("%zu of %zu drives erased.\n", erased, runs.size());
  for (const BatchDrive& drive : report.drives) {
    if (drive.result == "erased") continue;
    std::printf("Not erased: %c: %s (%s): %s\n", drive.letter, drive.source.c_str(), drive.result.c_str(),
                drive.reason.c_str());
  }
  std::fflush(stdout);
  if (plan.reportPath) {
    std::string error;
    bool written = false;
    if (isPdfPath(*plan.reportPath)) {
#ifdef NULLVANE_HAVE_PDF_MODULE
      written = writeBatchReportPdfThroughModule(report, *plan.reportPath, &error);
#else
      error = "this nullvane-cli writes no PDF reports";
#endif
    } else {
      written = writeFileAtomically(*plan.reportPath, batchReportJson(report), &error);
    }
    if (!written) {
      complain("the report could not be written: " + error);
      return kExitFailed;
    }
  }
  return erased == runs.size() ? kExitOk : kExitFailed;
}

}  // namespace nullvane::cli
