#pragma once
// What the drive list needs to know about the machine's drives. The program
// answers from the platform's drive table; the toolkit itself stays free of
// any system access, so the list can be exercised on any set of drives.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/drive_types.h"
#include "platform/core/medium_discard.h"
#include "platform/core/size_text.h"

namespace nullvane::ui {

struct DriveListEntry {
  char letter = 0;  // 'A'..'Z'
  DriveType type = DriveType::Unknown;
  bool floppy = false;
  std::string mountPoint;  // empty when not mounted
  std::string label;       // the volume name as stored, empty when none or unreadable
  std::string source;      // the device or image file behind the drive ("/dev/sdb1", ".../stick.img")
  uint64_t sizeBytes = 0;  // of that device or image; 0 when unknown
  std::string fileSystem;  // the volume's file-system name; empty when unreadable
  uint32_t serial = 0;     // the volume serial number
  std::string model;         // of the disk behind the drive, as it reports it; empty when none
  std::string deviceSerial;  // that disk's serial number; empty when none
  bool systemVolume = false;  // holds the running system: never formatted
  bool image = false;         // attached by the user (and so can be detached)
  MediumFacts medium;         // whether it rotates and takes discards

  // The facts whose change means the panel shows something stale.
  bool sameVolumeAs(const DriveListEntry& other) const {
    return letter == other.letter && type == other.type && floppy == other.floppy &&
           label == other.label && source == other.source && sizeBytes == other.sizeBytes &&
           fileSystem == other.fileSystem && serial == other.serial;
  }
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
  // The free space of the drive's volume now; nullopt when it cannot be read.
  virtual std::optional<FreeSpace> freeSpace(char letter) = 0;

  // Image drives, through the same drive table the command line tool uses:
  // attaches the image file at `path` as a drive of this kind and answers its
  // letter, or 0 with `error` set; detaches an image drive (false with `error`).
  enum class ImageType { Fixed, Removable, Floppy };
  virtual char attachImage(const std::string& path, ImageType type, std::string* error) = 0;
  virtual bool detachImage(char letter, std::string* error) = 0;
};

// Whether the drive list shows drives of this type: unknown, removable,
// fixed and RAM disks; never network, optical or root-less drives.
bool listedDriveType(DriveType type);

// The name the Windows shell gives a drive root: the volume label followed
// by " (E:)", or, without a label, a name for its kind ("Local Disk (C:)",
// "Removable Disk (E:)", "Floppy Disk Drive (A:)", "RAM Disk (R:)"),
// trimmed of blanks.
std::string shellDisplayName(const DriveListEntry& drive);

// What identifies the drive beyond its name (driveIdentityText): the device
// or image path and the size ("/dev/sdb1, 14.9 GiB").
std::string driveIdentity(const DriveListEntry& drive);

// The letter of the drive whose mount point holds `path` (the longest
// matching mount point wins); 0 when none does.
char driveOfPath(const std::vector<DriveListEntry>& drives, const std::string& path);

}  // namespace nullvane::ui
