// wipe: the flow of the window's "  Wipe Disk   " after the wizard — the
// confirmation, the volume label, the format, then the wipe job — with the
// terminal as the window: log lines on standard output, the progress bar on
// standard error, Ctrl-C as the Stop button.

#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/console_window_side.h"
#include "cli/drive_names.h"
#include "cli/report_output.h"
#include "cli/stop_signals.h"
#include "cli/wipe_many.h"
#include "engine/patterns.h"
#include "engine/wipe_status_text.h"
#include "engine/wiper_u.h"
#include "format/fmtchkdsk.h"
#include "platform/system/system_platform.h"
#include "platform/system/system_snapshot.h"
#include "platform/core/ascii_case.h"
#include "platform/core/errno_text.h"
#include "platform/core/printable_text.h"
#include "platform/core/size_text.h"
#include "request/wipe_options.h"
#include "request/wipe_request.h"

namespace nullvane::cli {

namespace {

// The job's own options after the wipe options of the table.
constexpr const char* kWipeHelpJobOptions =
    "  --report    write a report of the job to FILE: JSON, or a one-page PDF when\n"
    "              FILE ends in .pdf\n"
    "  --yes       do not ask for confirmation (a script, where nobody can answer,\n"
    "              needs it)\n"
    "  --jobs      with several drives, wipe at most N at once (default: all;\n"
    "              drives on one disk are wiped one after the other)\n"
    "\n"
    "Several drives are wiped side by side, each by a wipe of its own, after one\n"
    "question that lists them all; --report then writes one report with every\n"
    "drive's record and a summary (JSON, or a PDF with a page per drive), and\n"
    "the exit status is 0 only when every drive was erased.\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP and a closed standard output stop the job like the Stop\n"
    "button: the fill files are removed and the exit status is 1.\n";

// "0..6": the numbers of a choice's items.
std::string indexRange(const WipeOption& option) {
  return "0.." + std::to_string(wipeOptionChoices(option).size() - 1);
}

std::string choicesBetweenBars(const WipeOption& option) {
  std::string text;
  for (std::string_view choice : wipeOptionChoices(option)) text += (text.empty() ? "" : "|") + std::string(choice);
  return text;
}

const std::string& wipeHelp() {
  static const std::string help = [] {
    std::string text =
        "usage: nullvane-cli wipe X|IMAGE|DEVICE... --fs " + choicesBetweenBars(wipeOption(WipeOptionKey::FileSystem)) +
        " --pattern " + indexRange(wipeOption(WipeOptionKey::Pattern)) + " [--quick]\n"
        "                          [--label TEXT] [--priority " + indexRange(wipeOption(WipeOptionKey::Priority)) +
        "] [--verify] [--discard|--no-discard]\n"
        "                          [--fresh-random] [--report FILE] [--yes]\n"
        "                          [--jobs N]\n"
        "Formats drive X with the file system and label given, then overwrites all of its\n"
        "free space with the erasing pattern. Everything on the drive is lost. The drive\n"
        "may also be named by the path of its attached image or of its block device.\n"
        "\n";
    for (const WipeOption* option : cliWipeOptions()) text += cliHelpText(*option);
    return text + kWipeHelpJobOptions;
  }();
  return help;
}

}  // namespace

void complainNoAnswer() {
  std::fputc('\n', stderr);
  complain("no answer could be read, so nothing was changed; --yes confirms without a prompt");
}

namespace {

bool askConfirmation(const std::string& caption, const std::string& identity, const DriveInfo& drive) {
  if (drive.medium.flash()) std::fprintf(stderr, "%s\n", std::string(kFlashDriveNotice).c_str());
  // Nothing is written before the answer: a stop signal while the question
  // waits ends the command at once, with the status of a stopped wipe.
  const StopSignalsEndProcess endAtOnce(kExitFailed);
  std::fprintf(stderr, "%s [y/N] ", printableText(wipeConfirmationText(caption, identity)).c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    complainNoAnswer();
    return false;
  }
  answer = asciiLower(trimmedText(answer));
  return answer == "y" || answer == "yes";
}

// What the command line asked for, checked. The drive letter and the label
// are filled in later: the drive is looked up on the system, and an empty
// label stands for the drive's name at the time of the wipe.
struct WipeArguments {
  std::string driveText;
  std::string fileSystemText;  // as typed, for the report
  std::optional<std::string> label;
  std::optional<std::string> reportPath;
  bool confirmed = false;
  WipeRequest request;
};

// The wipe's options, for one drive and for several.
// The table's options, and the job's own: where its report goes, the
// confirmation, how many drives at once.
const std::set<std::string>& wipeValueOptions() {
  static const std::set<std::string> options = [] {
    std::set<std::string> names = {"--report", "--jobs"};
    for (const WipeOption& option : wipeOptions()) {
      if (!option.cliName.empty() && option.kind != WipeOptionKind::Flag) names.emplace(option.cliName);
    }
    return names;
  }();
  return options;
}
const std::set<std::string>& wipeFlagOptions() {
  static const std::set<std::string> options = [] {
    std::set<std::string> names = {"--yes"};
    for (const WipeOption& option : wipeOptions()) {
      if (option.cliName.empty() || option.kind != WipeOptionKind::Flag) continue;
      names.emplace(option.cliName);
      if (!option.cliNegation.empty()) names.emplace(option.cliNegation);
    }
    return names;
  }();
  return options;
}

// The item index a choice's option names by number; nullopt after saying
// which numbers it takes.
std::optional<long> chosenIndex(const ParsedArguments& parsed, const WipeOption& option) {
  const long last = static_cast<long>(wipeOptionChoices(option).size()) - 1;
  const auto text = parsed.value(std::string(option.cliName));
  if (!text && !option.cliRequired) return option.defaultIndex;
  const auto index = text ? parseWholeNumber(*text, 0, last) : std::nullopt;
  if (!index) complain(std::string(option.cliName) + " must be a number from 0 to " + std::to_string(last));
  return index;
}

std::optional<WipeArguments> readWipeArguments(const std::vector<std::string>& args, int* exitCode) {
  auto parsed = readCommandArguments(args, wipeValueOptions(), wipeFlagOptions(), wipeHelp().c_str(), exitCode);
  if (!parsed) return std::nullopt;
  *exitCode = kExitUsage;
  if (parsed->positional.size() != 1) {
    complain("wipe takes drive letters or image or device paths (see nullvane-cli wipe --help)");
    return std::nullopt;
  }
  if (auto jobs = parsed->value("--jobs"); jobs && !parseWholeNumber(*jobs, 1, 1024)) {
    complain("--jobs must be a number from 1 to 1024");
    return std::nullopt;
  }
  WipeArguments out;
  out.driveText = parsed->positional[0];
  out.fileSystemText = parsed->value("--fs").value_or(std::string());
  const WipeOption& fileSystemOption = wipeOption(WipeOptionKey::FileSystem);
  const auto fileSystem = parsed->value(std::string(fileSystemOption.cliName)) ? fileSystemNamed(out.fileSystemText)
                                                                               : std::nullopt;
  if (!fileSystem) {
    complain(std::string(fileSystemOption.cliName) + " must be " + choicesInWords(fileSystemOption));
    return std::nullopt;
  }
  const auto pattern = chosenIndex(*parsed, wipeOption(WipeOptionKey::Pattern));
  if (!pattern) return std::nullopt;
  const auto priorityIndex = chosenIndex(*parsed, wipeOption(WipeOptionKey::Priority));
  if (!priorityIndex) return std::nullopt;
  out.label = parsed->value("--label");
  out.reportPath = parsed->value("--report");
  out.confirmed = parsed->has("--yes");
  out.request.fileSystem = *fileSystem;
  out.request.quick = parsed->has("--quick");
  out.request.patternIndex = static_cast<uint8_t>(*pattern);
  out.request.priority = threadPriorityForIndex(*priorityIndex);
  out.request.verifyLastPass = parsed->has("--verify");
  if (parsed->has("--discard") && parsed->has("--no-discard")) {
    complain("--discard and --no-discard cannot both be given");
    return std::nullopt;
  }
  if (parsed->has("--discard") || parsed->has("--no-discard")) out.request.discardFreeSpace = parsed->has("--discard");
  out.request.freshRandom = parsed->has("--fresh-random");
  *exitCode = kExitOk;
  return out;
}

// The drive the argument names, as the system shows it now, with its caption
// for the question; nullopt after saying why it is not one to wipe.
std::optional<std::pair<DriveInfo, std::string>> findWipeDrive(const std::string& text) {
  // One look at the system while the drive is named, the table's first
  // build and its refresh included; the format looks again.
  SnapshotScope naming;
  DriveTable& table = systemDrives();
  std::string driveError;
  const char letter = resolveDriveArgument(text, &driveError);
  if (letter == 0) {
    complain(driveError);
    return std::nullopt;
  }
  const auto drive = table.find(letter);
  if (!drive) {
    complain(std::string("there is no drive ") + letter + ": (see nullvane-cli drives)");
    return std::nullopt;
  }
  if (drive->systemVolume) {
    complain(std::string("drive ") + letter + ": holds the running system and is never wiped");
    return std::nullopt;
  }
  return std::make_pair(*drive, driveCaption(*drive));
}

// The device or image and its size as the question names them: what was
// read of it when it was pinned, else what the table knows.
std::string confirmedIdentityText(const DriveInfo& drive, const std::optional<TargetIdentity>& target) {
  if (!target) return driveIdentityText(drive.source, drive.sizeBytes);
  return driveIdentityText(target->path, target->sizeBytes ? target->sizeBytes : drive.sizeBytes);
}

// The format with the terminal as the window: its progress on the bar, its
// messages in the log, Ctrl-C as its cancel. `fullFormat` learns why a quick
// format asked for ran as a full one.
bool formatWipeDrive(const WipeRequest& request, ConsoleWindowSide& window, const VolumeAccess::Claim& claim,
                     FullFormatReason* fullFormat) {
  TFmtChkDsk formatter;
  formatter.onProgressEvent = [&](int32_t percent, bool& cancel) {
    window.setWipeStatus({window.wipeStatus().phase, 0, 0, percent, 100});
    window.setProgressPosition(percent);
    cancel = window.stopRequestedAnyThread();
  };
  formatter.onInfoEvent = [&](const std::string& info, bool& cancel) {
    window.AddTaskLog(info, 0);
    cancel = window.stopRequestedAnyThread();
  };
  const bool formatted = formatForWipe(formatter, request, window, &claim) == FormatEnd::Formatted;
  *fullFormat = formatter.fullFormatReason();
  // The job's share goes on through the fill; only a job that ends here ends its line.
  if (!formatted) window.setWipeStatus(WipeStatus{});
  window.setProgressPosition(0);
  return formatted;
}

// Runs the job to its end, serving its hand-overs on this thread.
void runWipeJob(const WipeRequest& request, SystemVolumeAccess& volumes, const VolumeAccess::Claim& claim,
                ConsoleWindowSide& window, const std::shared_ptr<WipeOutcome>& outcome) {
  // Nothing reads the low-disk-space value while the CLI runs, so it goes as
  // soon as the job has finished, without the window's pause before it.
  WipeJobServices services{volumes, systemHive(), window, {}};
  services.policyReadAfterJob = false;
  auto job = makeWipeJob(request, std::move(services), outcome, &claim);
  // The handle says "finished" only after this callback has returned, so
  // the wake-up it gives would find the job not yet finished and the loop
  // would sleep out its timeout: the callback marks the end itself first.
  std::atomic<bool> ended{false};
  WipeJobHandle handle = TNullvaner::Resume(std::move(job), [&window, &ended] {
    ended = true;
    window.wake();
  });
  window.serveUntil([&ended] { return ended.load(); });
  handle.wait();
  window.finishProgressLine();
}

// Several drives named: the choices are checked as one drive's would be,
// then each drive gets a wipe of its own with the same words.
std::optional<int> wipeSeveralDrives(const std::vector<std::string>& args) {
  std::string error;
  const auto parsed = parseArguments(args, wipeValueOptions(), wipeFlagOptions(), &error);
  if (!parsed || parsed->help || parsed->positional.size() < 2) return std::nullopt;
  WipeManyPlan plan;
  plan.driveNames = parsed->positional;
  plan.reportPath = parsed->value("--report");
  plan.confirmed = parsed->has("--yes");
  bool onlyDrives = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyDrives || arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--") {
      onlyDrives = true;
      continue;
    }
    const std::string name = arg.substr(0, arg.find('='));
    const bool inlineValue = name.size() != arg.size();
    const bool takesValue = wipeValueOptions().count(name) > 0;
    const bool dropped = name == "--jobs" || name == "--report" || name == "--yes";
    if (!dropped) {
      plan.passOn.push_back(arg);
      if (takesValue && !inlineValue) plan.passOn.push_back(args[i + 1]);
    }
    if (takesValue && !inlineValue) ++i;
  }
  // The same checks as for one drive, and their words, before anything.
  std::vector<std::string> one = {plan.driveNames.front()};
  one.insert(one.end(), plan.passOn.begin(), plan.passOn.end());
  if (auto jobs = parsed->value("--jobs")) one.insert(one.end(), {"--jobs", *jobs});
  int exitCode = kExitOk;
  if (!readWipeArguments(one, &exitCode)) return exitCode;
  if (plan.reportPath && !reportPathUsable(*plan.reportPath)) return kExitUsage;
  if (auto jobs = parsed->value("--jobs")) plan.jobs = static_cast<size_t>(*parseWholeNumber(*jobs, 1, 1024));
  return wipeManyDrives(plan);
}

}  // namespace

int commandWipe(const std::vector<std::string>& args) {
  if (auto several = wipeSeveralDrives(args)) return *several;
  int exitCode = kExitOk;
  auto arguments = readWipeArguments(args, &exitCode);
  if (!arguments) return exitCode;
  const auto found = findWipeDrive(arguments->driveText);
  if (!found) return kExitUsage;
  DriveTable& table = systemDrives();
  const auto& [drive, caption] = *found;
  WipeRequest& request = arguments->request;
  request.drive = drive.letter;
  if (arguments->reportPath && !reportPathUsable(*arguments->reportPath)) return kExitUsage;
  // What the drive is as the user confirms it; the claim refuses it if it
  // is something else by the time the answer comes.
  request.target = confirmDriveTarget(drive);
  if (!arguments->confirmed && !askConfirmation(caption, confirmedIdentityText(drive, request.target), drive)) {
    return kExitFailed;
  }

  ConsoleWindowSide window;
  WipeReportWriter report(arguments->reportPath, drive, window);
  report.chosen(arguments->fileSystemText, request.quick);
  // Ctrl-C, SIGTERM and SIGHUP (the terminal closed, the SSH link dropped)
  // are the Stop button from here on, and one that came since the command
  // started is pressed now. SIGPIPE is ignored for the whole process
  // (main); the failed write it stands for stops the job through the
  // window side instead.
  StopSignalRoute signals([&window] { window.requestStop(); });
  // The one verdict of the wipe, said once; a log that could not be
  // written fails the command however the job ended.
  auto end = [&](const WipeOutcome* job) {
    const int status = report.finish(wipeResult(job, window.stopRequestedAnyThread()));
    if (window.outputError() == 0) return status;
    complain("the log could not be written to standard output (" + errnoText(window.outputError()) +
             "); the wipe was stopped");
    return kExitFailed;
  };
  // A stop before the drive is touched: nothing is written at all.
  auto stoppedBeforeWriting = [&] {
    if (!window.stopRequestedAnyThread()) return false;
    window.AddTaskLog("Canceled.", 0);
    return true;
  };
  if (stoppedBeforeWriting()) return end(nullptr);

  window.stopWatch().Reset();
  window.stopWatch().Start();
  // An explicit empty --label means "keep the drive's name", as an empty
  // label in the settings does.
  request.volumeLabel =
      chooseVolumeLabel(arguments->label.value_or(std::string(wipeOption(WipeOptionKey::VolumeLabel).defaultText)), [&] {
    SnapshotScope scope;
    return DriveVolumeName(drive);
  });
  report.label(request.volumeLabel);
  if (!checkVolumeLabel(request, window)) return end(nullptr);
  announceFormat(request, window);

  // The claim keeps every other job off this drive from before the format's
  // in-use check until the job has removed its fill files.
  SystemVolumeAccess volumes(table);
  const auto claim = claimForWipe(volumes, request, window);
  if (!claim) return end(nullptr);
  if (stoppedBeforeWriting()) return end(nullptr);
  FullFormatReason fullFormat = FullFormatReason::None;
  const bool formatted = formatWipeDrive(request, window, *claim, &fullFormat);
  report.formatted(formatted);
  report.fullFormat(fullFormatReasonKey(fullFormat));
  if (!formatted) {
    // A format cut short by a stop ends as the stop it was.
    if (window.stopRequestedAnyThread()) window.AddTaskLog("Canceled.", 0);
    return end(nullptr);
  }
  if (window.stopRequestedAnyThread()) {
    // Stopped while the format ran but the format still finished: the
    // drive is formatted, the fill never started.
    window.AddTaskLog("Canceled.", 0);
    return end(nullptr);
  }

  // The table's view of the new file system came with the format's own
  // checks after it, which look at the system through this table.
  window.clearStop();
  auto outcome = std::make_shared<WipeOutcome>();
  runWipeJob(request, volumes, *claim, window, outcome);
  // Only a report tells what the drive is after the job: without one, no
  // second look at the system.
  if (arguments->reportPath) table.refresh();
  report.jobEnded(*outcome, table.find(request.drive));
  return end(outcome.get());
}

}  // namespace nullvane::cli
