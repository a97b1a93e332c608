// wipe: the flow of the window's "  Wipe Disk   " after the wizard — the
// confirmation, the volume label, the format, then the wipe job — with the
// terminal as the window: log lines on standard output, the progress bar on
// standard error, Ctrl-C as the Stop button.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/console_window_side.h"
#include "cli/drive_names.h"
#include "cli/report_output.h"
#include "cli/stop_signals.h"
#include "engine/patterns.h"
#include "engine/wipe_status_text.h"
#include "engine/wiper_u.h"
#include "format/fmtchkdsk.h"
#include "platform/system/system_platform.h"
#include "platform/system/system_snapshot.h"
#include "platform/core/ascii_case.h"

namespace nullvane::cli {

namespace {

// The options after --pattern; the pattern lines before them come from the
// engine's table, as the wizard's items do.
constexpr const char* kWipeHelpOptions =
    "  --quick     quick format (a full format writes zeros over the volume first)\n"
    "  --label     the new volume label (default \"Blank Disk\"; an empty text keeps the\n"
    "              drive's current name)\n"
    "  --priority  0 Idle, 1 Lowest, 2 Lower, 3 Normal (default), 4 Higher, 5 Highest\n"
    "  --verify    after the last pass of each run is synced, read it back from the\n"
    "              medium and compare; a difference or a read error is a warning\n"
    "  --report    write a report of the job to FILE: JSON, or a one-page PDF when\n"
    "              FILE ends in .pdf\n"
    "  --yes       do not ask for confirmation\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP and a closed standard output stop the job like the Stop\n"
    "button: the fill files are removed and the exit status is 1.\n";

const std::string& wipeHelp() {
  static const std::string help = [] {
    std::string text =
        "usage: nullvane-cli wipe X|IMAGE|DEVICE --fs NTFS|FAT|FAT32 --pattern 0..6 [--quick]\n"
        "                          [--label TEXT] [--priority 0..5] [--verify] [--report FILE] [--yes]\n"
        "Formats drive X with the file system and label given, then overwrites all of its\n"
        "free space with the erasing pattern. Everything on the drive is lost. The drive\n"
        "may also be named by the path of its attached image or of its block device.\n"
        "\n"
        "  --fs        NTFS, FAT or FAT32\n"
        "  --pattern   the erasing pattern, by number:\n";
    for (size_t index = 0; index < erasingPatterns().size(); ++index) {
      text += "      " + std::to_string(index) + "  " + std::string(erasingPatterns()[index].listText) + "\n";
    }
    return text + kWipeHelpOptions;
  }();
  return help;
}

constexpr const char* kDefaultLabel = "Blank Disk";

std::optional<TFormatFileSys> parseFileSystem(const std::string& text) {
  const std::string upper = asciiUpper(text);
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
  answer = asciiLower(answer);
  return answer == "y" || answer == "yes";
}

}  // namespace

int commandWipe(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {"--fs", "--pattern", "--label", "--priority", "--report"},
                                     {"--quick", "--yes", "--verify"}, wipeHelp().c_str(), &exitCode);
  if (!parsed) return exitCode;
  if (parsed->positional.size() != 1) {
    complain("wipe takes one drive letter or image path (see nullvane-cli wipe --help)");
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

  // One look at the system while the drive is named; the format looks again.
  std::optional<SnapshotScope> naming(std::in_place);
  std::string driveError;
  const char letter = resolveDriveArgument(parsed->positional[0], &driveError);
  if (letter == 0) {
    complain(driveError);
    return kExitUsage;
  }
  DriveTable& table = systemDrives();
  const auto drive = table.find(letter);
  if (!drive) {
    complain(std::string("there is no drive ") + letter + ": (see nullvane-cli drives)");
    return kExitUsage;
  }
  if (drive->systemVolume) {
    complain(std::string("drive ") + letter + ": holds the running system and is never wiped");
    return kExitUsage;
  }

  const std::optional<std::string> reportPath = parsed->value("--report");
  if (reportPath && !reportPathUsable(*reportPath)) return kExitUsage;

  const std::string caption = driveCaption(*drive);
  naming.reset();  // the answer may take a while
  if (!parsed->has("--yes") && !askConfirmation(caption)) return kExitFailed;

  ConsoleWindowSide window;
  WipeReportWriter report(reportPath, *drive, window);
  report.chosen(fsText ? *fsText : std::string(), parsed->has("--quick"));
  // Ctrl-C, SIGTERM and SIGHUP (the terminal closed, the SSH link dropped)
  // are the Stop button from here on. SIGPIPE is ignored for the whole
  // process (main); the failed write it stands for stops the job through
  // the window side instead.
  StopSignalRoute signals([&window] { window.requestStop(); });

  window.stopWatch().Reset();
  window.stopWatch().Start();
  // An explicit empty --label means "keep the drive's name", as an empty
  // label in the settings does; blanks alone count as a label here and are
  // caught by the trimmed test below.
  const std::string chosenLabel = parsed->value("--label").value_or(kDefaultLabel);
  const std::string VolumeLabel = !chosenLabel.empty() ? chosenLabel : [&] {
    SnapshotScope scope;
    return DriveVolumeName(*drive);
  }();
  report.label(VolumeLabel);
  if (trimmedEmpty(VolumeLabel)) {
    window.AddTaskLog("Must Specify a Volume Label To Format a Drive", 1);
    return report.finish(kExitFailed);
  }
  const TFormatMedia media = letter < 'C' ? fmFloppy : fmHardDisk;
  window.setProgressPosition(0);
  window.AddTaskLog(std::string("Starting Format Disk for ") + letter + ":", 0);

  // The claim keeps every other job off this drive from before the format's
  // in-use check until the job has removed its fill files.
  const std::string root = std::string(1, letter) + ":\\";
  SystemVolumeAccess volumes(table);
  std::string claimError;
  const auto claim = volumes.claimDrive(root, &claimError);
  if (!claim) {
    window.AddTaskLog("Error: " + claimError, 1);
    return report.finish(kExitFailed);
  }

  bool formatted = false;
  {
    TFmtChkDsk formatter;
    window.setWipeStatus({WipePhase::Formatting, 0, 0, 0, 100});
    formatter.onProgressEvent = [&](int32_t percent, bool& cancel) {
      window.setWipeStatus({window.wipeStatus().phase, 0, 0, percent, 100});
      window.setProgressPosition(percent);
      cancel = window.stopRequestedAnyThread();
    };
    formatter.onInfoEvent = [&](const std::string& info, bool& cancel) {
      const WipeStatus& status = window.wipeStatus();
      const WipePhase next = WipeStatusText::formatPhaseAfter(status.phase, info);
      if (next != status.phase) window.setWipeStatus({next, 0, 0, 0, 100});
      window.AddTaskLog(info, 0);
      cancel = window.stopRequestedAnyThread();
    };
    try {
      formatted = formatter.FormatDisk(root, media, *fileSystem, trimmed(VolumeLabel),
                                       parsed->has("--quick"), 0);
      if (!formatted) window.AddTaskLog("Format Disk Failed", 1);
    } catch (const std::exception& e) {
      window.AddTaskLog(std::string("Error: ") + e.what(), 1);
    }
  }
  window.setWipeStatus(WipeStatus{});
  window.setProgressPosition(0);
  report.formatted(formatted);
  if (!formatted) return report.finish(kExitFailed);
  if (window.stopRequestedAnyThread()) {
    // Stopped while the format ran but the format still finished: the
    // drive is formatted, the fill never started.
    window.AddTaskLog("Canceled.", 0);
    return report.finish(kExitFailed);
  }

  // The table's view of the new file system came with the format's own
  // checks after it, which look at the system through this table.
  window.clearStop();
  // Nothing reads the low-disk-space value while the CLI runs, so it goes as
  // soon as the job has finished, without the window's pause before it.
  auto job = TNullvaner::Create(WipeJobServices{volumes, systemHive(), window, [](std::chrono::milliseconds) {}});
  job->FRootPath = root;
  job->FPatternName = std::string(erasingPatterns()[static_cast<size_t>(*pattern)].listText);
  job->FPatternIndex = static_cast<uint8_t>(*pattern);
  job->SetPriority(priorityForIndex(priorityIndex));
  job->FVerifyLastPass = parsed->has("--verify");
  auto outcome = std::make_shared<WipeOutcome>();
  job->SetOutcome(outcome);
  WipeJobHandle handle = TNullvaner::Resume(std::move(job), [&window] { window.wake(); });
  window.serveUntil([&handle] { return handle.finished(); });
  handle.wait();
  window.finishProgressLine();
  // The job ends with "Completed." either way; a warning it logged (a write
  // that failed, a drive it could not open) means the free space was not all
  // erased, and a script must not take that for success.
  table.refresh();
  report.jobEnded(*outcome, table.find(letter));
  return report.finish(window.canceled() || window.anyWarning() ? kExitFailed : kExitOk);
}

}  // namespace nullvane::cli
