/*
 * Runs the helpers that reliability tests use to put a fault-injecting FUSE mount between the
 * program and a disk image, and to drive the CLI and judge its job log. A test first asks whether
 * FUSE can be mounted, then builds a mount object whose constructor starts a daemon and polls
 * until the mount is live. From then on, commands and counters both travel through one control
 * file inside the mount. Teardown undoes this in order: reset, unmount, wait for the daemon, and
 * kill it only if it lingers.
 */
#include "tests/reliability/support/reliability_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

namespace nullvane::test {

namespace fs = std::filesystem;

// ------------------------------------------------------------ the fault layer

bool fuseUsable(std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "needs /dev/fuse";
    return false;
  }
  if (!toolAvailable("fusermount3")) {
    *why = "needs fusermount3 (fuse3)";
    return false;
  }
  if (runningAsRoot()) return true;
  // Others mount through fusermount3's set-user-ID bit.
  for (const char* path : {"/usr/bin/fusermount3", "/bin/fusermount3"}) {
    struct stat st {};
    // Both the bit and the owner matter: a set-user-ID file owned by another account would run as
    // that account, not as root.
    if (stat(path, &st) == 0 && (st.st_mode & S_ISUID) != 0 && st.st_uid == 0) return true;
  }
  *why = "needs root, or fusermount3 set-user-ID root, to mount the fault layer";
  return false;
}

// Failure does not throw: mounted_ stays false and error_ holds the reason, so callers must check
// ok() first. The image keeps its file name under the mount, so /a/disk.img mounted at /m is seen
// as /m/disk.img.
FaultFs::FaultFs(const fs::path& backingImage, const fs::path& mountDir, const fs::path& writeLog)
    : mountDir_(mountDir), image_(mountDir / backingImage.filename()), control_(mountDir / ".faultfs") {
  std::error_code ec;
  fs::create_directories(mountDir_, ec);
  std::vector<std::string> argv{NULLVANE_FAULTFS_PATH, backingImage.string(), mountDir_.string()};
  if (!writeLog.empty()) {
    argv.push_back("--log");
    argv.push_back(writeLog.string());
  }
  daemon_ = std::make_unique<ChildProcess>(argv);
  if (!daemon_->started()) {
    error_ = "nullvane-faultfs could not be started";
    return;
  }
  // A bound for a daemon that hangs, generous for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    struct statfs st {};
    constexpr long kFuseMagic = 0x65735546;
    // statfs also succeeds on the plain directory before the mount appears, so the type check
    // tells the two apart. The control file must be there too, since command() and status() depend
    // on it.
    if (statfs(mountDir_.c_str(), &st) == 0 && st.f_type == kFuseMagic && access(control_.c_str(), F_OK) == 0) {
      mounted_ = true;
      return;
    }
    // Ends the wait early when the daemon has died, instead of sitting out the full minute.
    if (!daemon_->running()) {
      error_ = "nullvane-faultfs ended before it had mounted " + mountDir_.string();
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  error_ = "nullvane-faultfs did not mount " + mountDir_.string() + " within a minute";
}

FaultFs::~FaultFs() { unmount(); }

void FaultFs::unmount() {
  if (mounted_) {
    command("reset");  // lets a frozen write go, or the unmount would wait for it
    if (runCommand({"fusermount3", "-u", mountDir_.string()}).exitCode != 0) {
      // A lazy unmount detaches the mount point even while something still holds it open.
      runCommand({"fusermount3", "-u", "-z", mountDir_.string()});
    }
    mounted_ = false;
  }
  // Also reached when the mount never came up, so a started daemon is still waited for. After a
  // kill, the last lazy unmount clears a mount the dead daemon may have left behind.
  if (daemon_ && daemon_->started() && !daemon_->waitFor(60s)) {
    daemon_->signal(SIGKILL);
    daemon_->waitFor(30s);
    runCommand({"fusermount3", "-u", "-z", mountDir_.string()});
  }
}

bool FaultFs::command(const std::string& line) {
  const int fd = open(control_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  // The line goes out in a single write, and a short or failed write counts as failure.
  const ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size());
}

std::map<std::string, uint64_t> FaultFs::status() const {
  std::map<std::string, uint64_t> values;
  std::istringstream in(readTextFile(control_));
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) values[key] = value;
  return values;
}

// A missing key also gives 0, so use status() where absent and zero must differ.
uint64_t FaultFs::value(const std::string& key) const {
  const auto values = status();
  const auto it = values.find(key);
  return it == values.end() ? 0 : it->second;
}

bool FaultFs::waitUntil(const std::function<bool(const std::map<std::string, uint64_t>&)>& done,
                        std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the deadline, so even a zero timeout gets one check on fresh
    // values.
    if (done(status())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<WriteRecord> readWriteLog(const fs::path& log) {
  std::vector<WriteRecord> records;
  std::istringstream in(readTextFile(log));
  WriteRecord r;
  long long pid = 0;
  // Reading stops at the first record that lacks a field or does not parse; that record and all
  // after it are left out.
  while (in >> r.number >> pid >> r.offset >> r.size >> r.result) {
    r.pid = static_cast<pid_t>(pid);
    records.push_back(r);
  }
  return records;
}

// ------------------------------------------------------------ the CLI

CliWorld::CliWorld() : config_("XDG_CONFIG_HOME", (temp_.path() / "config").string()) {}

std::vector<std::string> CliWorld::cliArgv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{NULLVANE_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

BoundedRun CliWorld::cli(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return runBounded(cliArgv(args), timeout);
}

::testing::AssertionResult CliWorld::attach(const fs::path& image, char* letter, const std::string& type) {
  *letter = 0;
  const BoundedRun run = cli({"attach", image.string(), "--type", type}, 60s);
  const char printed = attachedLetter(run.exitCode, run.out);
  if (printed == 0)
    return ::testing::AssertionFailure() << "attach " << image << ": exit " << run.exitCode << "\n"
                                         << run.out << run.err;
  *letter = printed;
  return ::testing::AssertionSuccess();
}

std::string checkJobEnded(const std::vector<std::string>& lines, char letter, JobEnd end) {
  const std::string drive = std::string(1, letter) + ":";
  const std::string all = ::testing::PrintToString(lines);
  size_t start = 0;
  while (start < lines.size() && lines[start].rfind("Start erasing disk " + drive + " (", 0) != 0) ++start;
  if (start == lines.size()) return "no \"Start erasing disk " + drive + " (...)\" line in " + all;
  if (start + 1 >= lines.size() || lines[start + 1] != "Secure erasing disk " + drive)
    return "no \"Secure erasing disk " + drive + "\" after the start line in " + all;
  // Four lines are the least: start, secure, elapsed and last. With start at 2, at least 6 lines
  // are needed, which also keeps the elapsed line from overlapping the first two.
  if (lines.size() < start + 4) return "the job's closing lines are missing in " + all;
  if (end == JobEnd::Completed && lines.back() != "Completed.") return "the last line is not \"Completed.\" in " + all;
  if (end == JobEnd::Failed) {
    if (lines.back().rfind("Wipe failed: ", 0) != 0) return "the last line is not \"Wipe failed: ...\" in " + all;
    // Searches the whole log, including lines before the job's start.
    if (std::find(lines.begin(), lines.end(), "Completed.") != lines.end()) return "a failed wipe said \"Completed.\" in " + all;
  }
  static const std::regex elapsed("Elapsed Time: [0-9]{2}:[0-9]{2}:[0-9]{2}");
  if (!std::regex_match(lines[lines.size() - 2], elapsed))
    return "no \"Elapsed Time: hh:mm:ss\" before the last line in " + all;
  return {};
}

}  // namespace nullvane::test
