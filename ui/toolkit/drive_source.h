#pragma once
// What the drive list needs to know about the machine's drives. The program
// answers from the platform's drive table; the toolkit itself stays free of
// any system access, so the list can be exercised on any set of drives.

#include <optional>
#include <string>
#include <vector>

#include "platform/core/drive_types.h"

namespace nullvane::ui {

struct DriveListEntry {
  char letter = 0;  // 'A'..'Z'
  DriveType type = DriveType::Unknown;
  bool floppy = false;
  std::string mountPoint;  // empty when not mounted
  std::string label;       // the volume name as stored, empty when none or unreadable
};

class DriveSource {
 public:
  virtual ~DriveSource() = default;
  DriveSource() = default;
  DriveSource(const DriveSource&) = delete;
  DriveSource& operator=(const DriveSource&) = delete;

  // Scans the system again and returns every drive in letter order. Must not
  // block on a drive without a medium or raise anything for it.
  virtual std::vector<DriveListEntry> scanDrives() = 0;
  // The type of the drive's root now; Unknown when the drive has gone.
  virtual DriveType driveType(char letter) = 0;
  // The volume information of the drive's root now; nullopt when it cannot be read.
  virtual std::optional<VolumeInformation> volumeInformation(char letter) = 0;
};

// Whether the drive list shows drives of this type: unknown, removable,
// fixed and RAM disks; never network, optical or root-less drives.
bool listedDriveType(DriveType type);

// The name the Windows shell gives a drive root: the volume label followed
// by " (E:)", or, without a label, a name for its kind ("Local Disk (C:)",
// "Removable Disk (E:)", "Floppy Disk Drive (A:)", "RAM Disk (R:)"),
// trimmed of blanks.
std::string shellDisplayName(const DriveListEntry& drive);

// The letter of the drive whose mount point holds `path` (the longest
// matching mount point wins); 0 when none does.
char driveOfPath(const std::vector<DriveListEntry>& drives, const std::string& path);

}  // namespace nullvane::ui
