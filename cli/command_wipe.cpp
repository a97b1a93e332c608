// wipe: the flow of the window's "  Wipe Disk   " after the wizard — the
// confirmation, the volume label, the format, then the wipe job — with the
// terminal as the window: log lines on standard output, the progress bar on
// standard error, Ctrl-C as the Stop button.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/console_window_side.h"
#include "cli/drive_names.h"
#include "engine/patterns.h"
#include "engine/wiper_u.h"
#include "format/fmtchkdsk.h"
#include "platform/system/system_platform.h"

namespace nullvane::cli {

namespace {

constexpr const char* kWipeHelp =
    "usage: nullvane-cli wipe X --fs NTFS|FAT|FAT32 --pattern 0..6 [--quick] [--label TEXT]\n"
    "                          [--priority 0..5] [--yes]\n"
    "Formats drive X with the file system and label given, then overwrites all of its\n"
    "free space with the erasing pattern. Everything on the drive is lost.\n"
    "\n"
    "  --fs        NTFS, FAT or FAT32\n"
    "  --pattern   0 One Pass Zeros (quick)          4 DoD 5220.22-M(E) (3 passes)\n"
    "              1 One Pass Random (quick)         5 DoD 5220.22-M(ECE) (8 writes)\n"
    "              2 GOST P50739-95 (2 passes)       6 Peter Guttman (35 passes)\n"
    "              3 HMG IS5 (3 passes)\n"
    "  --quick     quick format (a full format writes zeros over the volume first)\n"
    "  --label     the new volume label (default \"Blank Disk\"; an empty text keeps the\n"
    "              drive's current name)\n"
    "  --priority  0 Idle, 1 Lowest, 2 Lower, 3 Normal (default), 4 Higher, 5 Highest\n"
    "  --yes       do not ask for confirmation\n"
    "\n"
    "Ctrl-C stops the job like the Stop button: the fill files are removed and the\n"
    "exit status is 1.\n";

constexpr const char* kDefaultLabel = "Blank Disk";

// Ctrl-C and SIGTERM are taken by one thread with sigwait, so no handler runs
// in the middle of a write and the stop reaches the job the way the Stop button does.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(ConsoleWindowSide& window) : window_(window) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGUSR1);  // our own wake-up at the end
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] {
      for (;;) {
        int signal = 0;
        if (sigwait(&signals_, &signal) != 0) continue;
        if (signal == SIGUSR1) return;
        window_.requestStop();
      }
    });
  }
  ~StopSignalWatcher() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  ConsoleWindowSide& window_;
  sigset_t signals_;
  std::thread thread_;
};

std::optional<TFormatFileSys> parseFileSystem(const std::string& text) {
  std::string upper;
  for (char c : text) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "NTFS") return ffNTFS;
  if (upper == "FAT") return ffFAT;
  if (upper == "FAT32") return ffFAT32;
  return std::nullopt;
}

ThreadPriority priorityForIndex(long index) {
  static constexpr ThreadPriority kTable[] = {ThreadPriority::Idle,   ThreadPriority::Lowest,
                                              ThreadPriority::BelowNormal, ThreadPriority::Normal,
                                              ThreadPriority::AboveNormal, ThreadPriority::Highest};
  return kTable[index];
}

bool trimmedEmpty(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

bool askConfirmation(const std::string& caption) {
  std::fprintf(stderr, "Are you sure to format and secure erase drive %s? [y/N] ", caption.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = trimmed(answer);
  for (char& c : answer) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return answer == "y" || answer == "yes";
}

}  // namespace

int commandWipe(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {"--fs", "--pattern", "--label", "--priority"}, {"--quick", "--yes"}, kWipeHelp, &exitCode);
  if (!parsed) return exitCode;
  if (parsed->positional.size() != 1) {
    complain("wipe takes one drive letter (see nullvane-cli wipe --help)");
    return kExitUsage;
  }
  const char letter = parseDriveArgument(parsed->positional[0]);
  if (letter == 0) {
    complain("not a drive letter: " + parsed->positional[0]);
    return kExitUsage;
  }
  const auto fsText = parsed->value("--fs");
  const auto fileSystem = fsText ? parseFileSystem(*fsText) : std::nullopt;
  if (!fileSystem) {
    complain("--fs must be NTFS, FAT or FAT32");
    return kExitUsage;
  }
  const auto patternText = parsed->value("--pattern");
  const auto pattern = patternText ? parseWholeNumber(*patternText, 0, kPatternCount - 1) : std::nullopt;
  if (!pattern) {
    complain("--pattern must be a number from 0 to 6");
    return kExitUsage;
  }
  long priorityIndex = 3;
  if (auto text = parsed->value("--priority")) {
    auto value = parseWholeNumber(*text, 0, 5);
    if (!value) {
      complain("--priority must be a number from 0 to 5");
      return kExitUsage;
    }
    priorityIndex = *value;
  }

  DriveTable& table = systemDrives();
  table.refresh();
  const auto drive = table.find(letter);
  if (!drive) {
    complain(std::string("there is no drive ") + letter + ": (see nullvane-cli drives)");
    return kExitUsage;
  }
  if (drive->systemVolume) {
    complain(std::string("drive ") + letter + ": holds the running system and is never wiped");
    return kExitUsage;
  }

  const std::string caption = driveCaption(*drive);
  if (!parsed->has("--yes") && !askConfirmation(caption)) return kExitFailed;

  ConsoleWindowSide window;
  StopSignalWatcher signals(window);

  window.stopWatch().Reset();
  window.stopWatch().Start();
  // An explicit empty --label means "keep the drive's name", as an empty
  // label in the settings does; blanks alone count as a label here and are
  // caught by the trimmed test below.
  const std::string chosenLabel = parsed->value("--label").value_or(kDefaultLabel);
  const std::string VolumeLabel = !chosenLabel.empty() ? chosenLabel : DriveVolumeName(*drive);
  if (trimmedEmpty(VolumeLabel)) {
    window.AddTaskLog("Must Specify a Volume Label To Format a Drive", 1);
    return kExitFailed;
  }
  const TFormatMedia media = letter < 'C' ? fmFloppy : fmHardDisk;
  window.setProgressPosition(0);
  window.AddTaskLog(std::string("Starting Format Disk for ") + letter + ":", 0);

  bool formatted = false;
  {
    TFmtChkDsk formatter;
    formatter.onProgressEvent = [&](int32_t percent, bool& cancel) {
      window.setProgressPosition(percent);
      cancel = window.stopRequestedAnyThread();
    };
    formatter.onInfoEvent = [&](const std::string& info, bool& cancel) {
      window.AddTaskLog(info, 0);
      cancel = window.stopRequestedAnyThread();
    };
    try {
      formatted = formatter.FormatDisk(std::string(1, letter) + ":\\", media, *fileSystem, trimmed(VolumeLabel),
                                       parsed->has("--quick"), 0);
      if (!formatted) window.AddTaskLog("Format Disk Failed", 1);
    } catch (const std::exception& e) {
      window.AddTaskLog(std::string("Error: ") + e.what(), 1);
    }
  }
  window.setProgressPosition(0);
  if (!formatted) return kExitFailed;
  if (window.stopRequestedAnyThread()) {
    // Stopped while the format ran but the format still finished: the
    // drive is formatted, the fill never started.
    window.AddTaskLog("Canceled.", 0);
    return kExitFailed;
  }

  // The drive was formatted: the table's view of it (file system, label) is stale.
  table.refresh();
  SystemVolumeAccess volumes(table);
  window.clearStop();
  // Nothing reads the low-disk-space value while the CLI runs, so it goes as
  // soon as the job has finished, without the window's pause before it.
  auto job = TNullvaner::Create(WipeJobServices{volumes, systemHive(), window, [](std::chrono::milliseconds) {}});
  job->FRootPath = std::string(1, letter) + ":\\";
  job->FPatternName = std::string(erasingPatterns()[static_cast<size_t>(*pattern)].listText);
  job->FPatternIndex = static_cast<uint8_t>(*pattern);
  job->SetPriority(priorityForIndex(priorityIndex));
  WipeJobHandle handle = TNullvaner::Resume(std::move(job), [&window] { window.wake(); });
  window.serveUntil([&handle] { return handle.finished(); });
  handle.wait();
  window.finishProgressLine();
  // The job ends with "Completed." either way; a warning it logged (a write
  // that failed, a drive it could not open) means the free space was not all
  // erased, and a script must not take that for success.
  return window.canceled() || window.anyWarning() ? kExitFailed : kExitOk;
}

}  // namespace nullvane::cli
