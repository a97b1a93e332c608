#pragma once
// One wipe as the window and nullvane-cli both start it: the volume label
// chosen and checked, the drive formatted, then the wipe job made. Each
// caller brings its own input (the wizard and the settings, or the command's
// arguments) and its own output (the task log, the buttons and the pauses of
// the window, or a terminal and an exit status); what is decided between
// them is decided here, once.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/window_side.h"
#include "engine/wipe_outcome.h"
#include "engine/wiper_u.h"
#include "format/fmtchkdsk.h"
#include "platform/core/drive_types.h"
#include "platform/core/pinned_target.h"
#include "platform/core/volume_access.h"
#include "platform/core/thread_priority.h"

namespace nullvane {

// The label a new volume gets unless the user names another: the settings'
// edit box starts with it and nullvane-cli's --label defaults to it.
inline constexpr std::string_view kDefaultVolumeLabel = "Blank Disk";

// The file systems by name, in the order of TFormatFileSys (and of the
// wizard's items).
inline constexpr std::array<std::string_view, 3> kFileSystemNames = {"NTFS", "FAT", "FAT32"};
// "ntfs", "Fat32", ...: the file system of that name in any ASCII case.
std::optional<TFormatFileSys> fileSystemNamed(std::string_view text);

// The items of the settings' "Thread Priority" group, by index, as the
// dialog shows them (its last item is spelled "Higest"); nullvane-cli's
// --priority names them the same.
inline constexpr std::array<std::string_view, 6> kThreadPriorityItems = {"Idle",   "Lowest", "Lower",
                                                                         "Normal", "Higher", "Higest"};

// The priority of the settings' item index (kThreadPriorityItems); none for
// any other index.
std::optional<ThreadPriority> threadPriorityForIndex(long itemIndex);

// Leading and trailing blanks and control characters (every byte up to the
// space) removed.
std::string trimmedText(std::string_view text);

// The label the volume is formatted with. An empty choice stands for the
// drive's current name, asked for only then; the test is on the untrimmed
// text, so blanks alone count as a choice (and are refused by
// checkVolumeLabel).
std::string chooseVolumeLabel(const std::string& chosen, const std::function<std::string()>& currentName);

// The caption a drive is named by in the question below and beside the
// window's drive picture: "BLANK DISK  (E:)", or without a volume name
// "Removable Disk  (E:)" / "Local Disk  (E:)".
std::string driveCaptionText(const std::string& volumeName, DriveType type, char letter);

// The question put before anything is changed; `identity` (the device or
// image and its size) is left out when empty.
std::string wipeConfirmationText(const std::string& driveCaption, const std::string& identity);

// Said before a wipe of a drive that reports no rotation or is removable
// flash (MediumFacts::flash()), by the wizard's last page and the CLI's
// question alike.
inline constexpr std::string_view kFlashDriveNotice =
    "This is a flash drive. Overwriting free space cannot reach every cell of it; Nullvane also discards the free "
    "space, and the drive's own secure-erase command is the only way to clear all of it.";

struct WipeRequest {
  char drive = 0;
  TFormatFileSys fileSystem = ffNTFS;
  bool quick = false;
  std::string volumeLabel;  // as chosen: untrimmed
  uint8_t patternIndex = 0;
  std::optional<ThreadPriority> priority;  // none: the job keeps its own
  bool verifyLastPass = false;
  // What the drive was when the user confirmed it (VolumeAccess::
  // confirmTarget); the claim, the format and the job's open all check
  // against it. None: taken at the claim.
  std::optional<TargetIdentity> target;
  // Flash and thin storage: discard the overwritten free space afterwards
  // (none: when the drive is flash and takes discards), and
  // write the random passes from a fresh stream.
  std::optional<bool> discardFreeSpace;
  bool freshRandom = false;

  // "E:\"
  std::string root() const;
  // Floppy for the drives that sort before C (A and B), a hard disk otherwise.
  TFormatMedia media() const;
  // The label as the format writes it: trimmed.
  std::string formatLabel() const;
};

// Logs "Must Specify a Volume Label To Format a Drive" and answers false
// when the label is nothing but blanks; logs "Error: " and why when the
// chosen file system cannot take it (too long), before anything is changed.
bool checkVolumeLabel(const WipeRequest& request, WipeWindowSide& window);

// The bar back at 0 and "Starting Format Disk for E:" in the log.
void announceFormat(const WipeRequest& request, WipeWindowSide& window);

// The drive kept from every other job, in this process or another, from
// before the format's in-use check until the fill files are gone; nullptr
// after logging "Error: " and the reason (another job holds it).
std::unique_ptr<VolumeAccess::Claim> claimForWipe(VolumeAccess& volumes, const WipeRequest& request,
                                                  WipeWindowSide& window);

// What the job of `request` will do, on a volume of `volumeBytes` (0: not
// known), for the one percent over the whole job.
WipePlan wipePlanOf(const WipeRequest& request, uint64_t volumeBytes);

enum class FormatEnd { Formatted, Failed, Raised };
// Formats the drive as asked (the status says so meanwhile, phase by
// phase, after the job's plan). A format that
// answers false logs "Format Disk Failed", one that throws logs "Error: "
// and its message; the caller tidies its own state after either.
// With a claim, the format works through the claim's descriptor only.
FormatEnd formatForWipe(TFmtChkDsk& formatter, const WipeRequest& request, WipeWindowSide& window,
                        const VolumeAccess::Claim* claim = nullptr);

// The wipe job of the request, set up and not yet running (TNullvaner::Resume
// lets it run).
// With a claim (which must outlive the job), the job opens the volume
// through the claim's descriptor and refuses one that is not request.target.
std::unique_ptr<TNullvaner> makeWipeJob(const WipeRequest& request, WipeJobServices services,
                                        std::shared_ptr<WipeOutcome> outcome,
                                        const VolumeAccess::Claim* claim = nullptr);

}  // namespace nullvane
