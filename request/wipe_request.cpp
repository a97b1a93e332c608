/*
 * Carries one wipe request from checked input to a job ready to run. The label is chosen and
 * checked first, then the drive is claimed, formatted and handed to a new job, with the same claim
 * passed to both later steps. Failures in the label, the claim or the format are logged to the
 * window here, so callers only act on the returned value. The request itself is only read.
 */
#include "request/wipe_request.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "engine/patterns.h"
#include "platform/core/ascii_case.h"

namespace nullvane {

namespace {

// Takes an unsigned char because a plain char may be signed: bytes from 0x80 up, as in UTF-8
// letters, would then be negative and be trimmed as blanks.
bool blank(unsigned char c) { return c <= ' '; }

}  // namespace

std::optional<TFormatFileSys> fileSystemNamed(std::string_view text) {
  const std::string upper = asciiUpper(std::string(text));
  for (size_t index = 0; index < kFileSystemNames.size(); ++index) {
    // Only the input is upper-cased, so the names in the table must stay in capitals, and their
    // order must stay that of TFormatFileSys for the cast to hold.
    if (upper == kFileSystemNames[index]) return static_cast<TFormatFileSys>(index);
  }
  return std::nullopt;
}

std::optional<ThreadPriority> threadPriorityForIndex(long itemIndex) {
  static constexpr ThreadPriority kByIndex[] = {ThreadPriority::Idle,        ThreadPriority::Lowest,
                                                ThreadPriority::BelowNormal, ThreadPriority::Normal,
                                                ThreadPriority::AboveNormal, ThreadPriority::Highest};
  // Indexes 0 to 5 are valid; -1 or 6 gives none. The table above must keep the order and length
  // of kThreadPriorityItems.
  if (itemIndex < 0 || itemIndex >= static_cast<long>(std::size(kByIndex))) return std::nullopt;
  return kByIndex[itemIndex];
}

std::string trimmedText(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string chooseVolumeLabel(const std::string& chosen, const std::function<std::string()>& currentName) {
  if (!chosen.empty()) return chosen;
  // A missing function counts as no name, and the empty label that results is refused by
  // checkVolumeLabel.
  return currentName ? currentName() : std::string();
}

std::string driveCaptionText(const std::string& volumeName, DriveType type, char letter) {
  std::string name = volumeName;
  if (name.empty()) name = type == DriveType::Removable ? "Removable Disk" : "Local Disk";
  return name + "  (" + letter + ":)";
}

std::string wipeConfirmationText(const std::string& driveCaption, const std::string& identity) {
  std::string text = "Are you sure to format and secure erase drive " + driveCaption;
  if (!identity.empty()) text += " on " + identity;
  return text + "?";
}

// The letter is made a string first; adding a char to the literal would move a pointer instead of
// joining text.
std::string WipeRequest::root() const { return std::string(1, drive) + ":\\"; }

TFormatMedia WipeRequest::media() const { return drive < 'C' ? fmFloppy : fmHardDisk; }

std::string WipeRequest::formatLabel() const { return trimmedText(volumeLabel); }

bool checkVolumeLabel(const WipeRequest& request, WipeWindowSide& window) {
  // Both tests use the trimmed label, the very text FormatDisk receives, so blanks at the ends do
  // not count towards its length.
  if (request.formatLabel().empty()) {
    window.AddTaskLog("Must Specify a Volume Label To Format a Drive", 1);
    return false;
  }
  if (const std::string problem = volumeLabelProblem(request.fileSystem, request.formatLabel()); !problem.empty()) {
    window.AddTaskLog("Error: " + problem, 1);
    return false;
  }
  return true;
}

void announceFormat(const WipeRequest& request, WipeWindowSide& window) {
  window.setProgressPosition(0);
  window.AddTaskLog(std::string("Starting Format Disk for ") + request.drive + ":", 0);
}

std::unique_ptr<VolumeAccess::Claim> claimForWipe(VolumeAccess& volumes, const WipeRequest& request,
                                                  WipeWindowSide& window) {
  std::string error;
  auto claim = volumes.claimDrive(request.root(), request.target, &error);
  if (!claim) window.AddTaskLog("Error: " + error, 1);
  return claim;
}

WipePlan wipePlanOf(const WipeRequest& request, uint64_t volumeBytes) {
  WipePlan plan;
  // Sizes above the signed maximum are capped, since the cast would otherwise make them negative.
  plan.volumeBytes = static_cast<int64_t>(std::min<uint64_t>(volumeBytes, std::numeric_limits<int64_t>::max()));
  // A quick format that has to become a full one says so itself (its
  // zeros come as a phase of their own), and the plan follows.
  plan.zeroing = !request.quick;
  // An index past the table leaves the plan's own default number of passes.
  if (request.patternIndex < erasingPatterns().size())
    plan.passes = static_cast<int>(erasingPatterns()[request.patternIndex].passes.size());
  plan.verify = request.verifyLastPass;
  return plan;
}

FormatEnd formatForWipe(TFmtChkDsk& formatter, const WipeRequest& request, WipeWindowSide& window,
                        const VolumeAccess::Claim* claim) {
  const PinnedTarget* pinned = claim ? claim->target() : nullptr;
  // The claimed volume's size comes first, then the size confirmed by the user; 0 means unknown.
  const uint64_t volumeBytes = pinned ? pinned->identity().sizeBytes : request.target ? request.target->sizeBytes : 0;
  window.setWipePlan(wipePlanOf(request, volumeBytes));
  window.setWipeStatus({WipePhase::Formatting, 0, 0, 0, 100});
  // The format's steps as values, told by the service itself; both front
  // ends show them alike.
  formatter.onPhaseEvent = [&window](FormatPhase phase) {
    // The inner lambda refers to phase by reference, so it relies on having run before this
    // handler returns.
    window.runOnUiThread([&] {
      window.setWipeStatus({phase == FormatPhase::Zeroing ? WipePhase::Zeroing : WipePhase::Formatting, 0, 0, 0, 100});
    });
  };
  // The handler refers to window, while the formatter belongs to the caller and may live longer.
  // The destructor unhooks it on every way out, exceptions included; a handler set before this
  // call is not restored.
  struct Unbind {
    TFmtChkDsk& formatter;
    ~Unbind() { formatter.onPhaseEvent = nullptr; }
  } unbind{formatter};
  try {
    if (formatter.FormatDisk(request.root(), request.media(), request.fileSystem, request.formatLabel(),
                             request.quick, 0, claim ? claim->target() : nullptr)) {
      return FormatEnd::Formatted;
    }
    window.AddTaskLog("Format Disk Failed", 1);
    return FormatEnd::Failed;
  } catch (const std::exception& error) {
    window.AddTaskLog(std::string("Error: ") + error.what(), 1);
    return FormatEnd::Raised;
  }
}

std::unique_ptr<TNullvaner> makeWipeJob(const WipeRequest& request, WipeJobServices services,
                                        std::shared_ptr<WipeOutcome> outcome, const VolumeAccess::Claim* claim) {
  auto job = TNullvaner::Create(std::move(services));
  job->FRootPath = request.root();
  job->SetTarget(claim, request.target);
  // The wizard's items and the CLI's help are made from the same table, so
  // the name logged is the one the user picked.
  if (request.patternIndex < erasingPatterns().size()) {
    job->FPatternName = std::string(erasingPatterns()[request.patternIndex].listText);
  }
  // Set even when the index is past the table; only the name above is then left as the job had it.
  job->FPatternIndex = request.patternIndex;
  if (request.priority) job->SetPriority(*request.priority);
  job->FVerifyLastPass = request.verifyLastPass;
  // Passed on as an optional, so an unset choice stays distinct from an explicit no.
  job->FDiscardFreeSpace = request.discardFreeSpace;
  job->FFreshRandom = request.freshRandom;
  job->SetOutcome(std::move(outcome));
  return job;
}

}  // namespace nullvane
