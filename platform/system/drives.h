#pragma once
// The drive table: which volumes this machine has, under which letters.
//
// C: is the volume mounted at "/"; A: and B: are floppy devices; every other
// volume gets the first free letter from D: and keeps it across runs (the
// assignment is stored in the user's hive, keyed by image path or a stable
// /dev/disk/by-* link), also while it is away or detached: a new volume
// takes a letter no absent one remembers, and only when none is left does
// the record unused the longest give way. Image drives are image files the
// user attached.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/drive_types.h"
#include "platform/core/medium_discard.h"
#include "platform/core/pinned_target.h"
#include "platform/core/registry.h"
#include "platform/core/volume_access.h"
#include "platform/core/volume_files.h"

namespace nullvane {

// Flash: a fixed drive declared to report no rotation (an SSD), whatever
// the medium under the image says.
enum class ImageKind { Fixed, Removable, Floppy, Flash };

// What an attached source was when it was attached, so a path that now
// names something else (a FIFO, a folder, a symbolic link to another disk)
// is refused instead of used: a block device by its number, an image file or
// a RAM disk's folder by its file system and inode.
struct SourceIdentity {
  enum class Kind : char { Unknown = 0, Block = 'b', File = 'f', Directory = 'd' };
  Kind kind = Kind::Unknown;  // Unknown: attached before identities were kept
  uint64_t device = 0;        // st_rdev of a block device, st_dev otherwise
  uint64_t inode = 0;         // 0 for a block device
  bool operator==(const SourceIdentity&) const = default;
};

// Why `path` is not (any more) what `identity` says, judged by what an open
// without blocking finds there; empty when it still is.
std::string sourceMismatch(const std::string& path, const SourceIdentity& identity);
// Whether `target` (what a descriptor holds) is what was attached; a drive
// attached before identities were kept counts as it.
bool attachedIs(const SourceIdentity& attached, const TargetIdentity& target);

struct DriveInfo {
  char letter = 0;
  DriveType type = DriveType::Unknown;
  bool floppy = false;     // a floppy device, or an image declared as one
  bool image = false;      // attached by the user: an image file, a block device or a RAM disk mount
  std::string source;      // block device ("/dev/sdb1"), image path, or a RAM disk's mount point
  std::string mountPoint;  // empty when not mounted (an image counts as mounted through its loop device)
  // libblkid TYPE ("vfat", "ntfs", "ext4"); the mount's type when the device
  // cannot be read ("tmpfs", or an unreadable system disk); empty when none.
  std::string fsType;
  uint64_t sizeBytes = 0;  // of the device or image
  bool systemVolume = false;  // mounted at "/" (never formatted)
  SourceIdentity attachedAs;  // image drives: what `source` was when attached
  // The model and serial number of the disk behind a block device, as it
  // reports them; empty for image files and disks that report none.
  std::string model;
  std::string deviceSerial;
  // Whether it rotates and takes discards: a block device's queue says, an
  // image file takes holes, an image declared as flash reports no rotation.
  MediumFacts medium;
};

// Where the drive table looks; tests point these at fixtures.
struct SystemPaths {
  std::string mountInfo = "/proc/self/mountinfo";
  std::string sysClassBlock = "/sys/class/block";
  std::string swaps = "/proc/swaps";
  std::string devDisk = "/dev/disk";  // the by-id, by-path, ... links
};

class DriveTable {
 public:
  // Letters and attached images persist in `hive`. Scans once right away.
  explicit DriveTable(Registry& hive);
  DriveTable(Registry& hive, SystemPaths paths);
  ~DriveTable();
  DriveTable(const DriveTable&) = delete;
  DriveTable& operator=(const DriveTable&) = delete;

  // Scans the system again (mountinfo, sysfs, libblkid) and the attached images.
  void refresh();
  // In letter order.
  std::vector<DriveInfo> drives() const;
  std::optional<DriveInfo> find(char letter) const;
  std::optional<DriveInfo> findRoot(const std::string& root) const;

  // Attaches an image file (or a block device path) under `letter`, or the
  // first free letter when `letter` is 0 (A: or B: first for a floppy).
  // The letter is chosen and recorded under the hive's lock, so attaches in
  // other processes never get the same one; a letter in use is refused.
  // The mount point of a tmpfs can be attached too; it becomes a RAM disk
  // whatever `kind` says. Returns the letter, or 0 with `error` set. The
  // disk that holds "/" and members of RAID sets or volume groups are refused.
  char attachImage(const std::string& path, char letter, ImageKind kind, std::string* error);
  bool detachImage(char letter, std::string* error);

  // What went wrong in the last refresh (the mount table could not be read,
  // so only attached images are listed); empty when nothing did.
  std::string refreshProblem() const;
  // What the user should be told about letters since the last call (a
  // remembered volume's letter given to another because none was left).
  std::vector<std::string> takeNotices();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Facts of one drive; each answers empty for a vanished device, never throws.
DriveType queryDriveType(const DriveInfo& drive);
std::optional<VolumeInformation> queryVolumeInformation(const DriveInfo& drive);
std::optional<FreeSpace> queryFreeSpace(const DriveInfo& drive);
// Reads the free space of those unmounted FAT and NTFS images and loop
// devices among `drives` that is not known yet, several at once, so the
// queryFreeSpace() calls of a listing that follow recall it.
void readFreeSpaceAhead(const std::vector<DriveInfo>& drives);

// Picks the backend from the drive: mounted → POSIX, unmounted FAT → our FAT
// driver, unmounted NTFS → libntfs-3g.
std::unique_ptr<VolumeFiles> openVolumeFiles(const DriveInfo& drive, std::string* error);

// A job's claim on `drive` (see VolumeAccess::claimDrive): an exclusive lock
// on a small file under /run/lock named after the volume itself (a block
// device's number, an image's file system and inode), so every process of
// every user that names the same volume, by any path or letter, meets the
// same lock; the file goes when the claim does. A loop device's claim covers
// the image behind it too. `root`
// ("E:\") is how the refusal names the drive.
// The claim opens the volume once, read-only, and holds that descriptor
// (Claim::target()); with `confirmed` it refuses a volume that is no longer
// the one confirmed (another file at the path, another device, another size
// or serial) before anything is locked or written.
std::unique_ptr<VolumeAccess::Claim> claimVolume(const DriveInfo& drive, const std::string& root,
                                                 const std::optional<TargetIdentity>& confirmed, std::string* error);

// What `drive` is now, for the question before a wipe: read through a
// descriptor where the user may open it; for a device only the broker opens,
// its number, size and what udev read of it (nothing is asked of polkit).
std::optional<TargetIdentity> confirmDriveTarget(const DriveInfo& drive);

// VolumeAccess over a drive table.
class SystemVolumeAccess final : public VolumeAccess {
 public:
  explicit SystemVolumeAccess(DriveTable& table) : table_(table) {}
  DriveType driveType(const std::string& root) override;
  MediumFacts mediumFacts(const std::string& root) override;
  std::unique_ptr<VolumeFiles> openFiles(const std::string& root, std::string* error) override;
  std::unique_ptr<Claim> claimDrive(const std::string& root, const std::optional<TargetIdentity>& confirmed,
                                    std::string* error) override;
  std::optional<TargetIdentity> confirmTarget(const std::string& root) override;
  std::unique_ptr<VolumeFiles> openClaimedFiles(const std::string& root, const Claim& claim,
                                                const std::optional<TargetIdentity>& confirmed,
                                                std::string* error) override;

 private:
  DriveTable& table_;
};

}  // namespace nullvane
