#pragma once
// The directory and file services of one volume. Three backends implement it:
// a mounted volume through POSIX calls, and unmounted FAT and NTFS volumes
// through our own FAT driver and libntfs-3g. The wipe engine sees only this.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/drive_types.h"
#include "platform/core/medium_discard.h"
#include "platform/core/unused_areas.h"

namespace nullvane {

// Why an operation of a volume failed, as far as a user needs to know.
enum class FailureReason {
  None,
  VolumeFull,  // the volume has no free cluster left
  HostFull,    // the disk that holds the image file behind the drive is full
  ReadOnly,    // the volume or the device refuses writes
  IoError,     // the device reported an input/output error
  InUse,       // another program or a mount holds the volume or the file
  NoRights,    // the user may not write there
  Vanished,    // the device or image is gone
  Other,
};

// The reason in plain words: "the drive is full", "the disk that holds the
// image file is full", "the drive is read-only", ...
const char* failureReasonText(FailureReason reason);
// The reason an errno of a device or file call stands for.
FailureReason failureReasonOfErrno(int error);
// Whether the file system that holds the image file behind `devicePath`
// (the path itself, or the backing file of a loop device) has no room left:
// the device then reports an I/O error, but the cause is the host disk.
bool hostOfDeviceIsFull(const std::string& devicePath);

struct VolumeFailure {
  FailureReason reason = FailureReason::None;
  std::string message;  // what failed and why, in words for the user; empty when nothing failed
};

// The failure an offline backend met on `devicePath`: `message` with the
// reason its errno stands for (`error` 0: none known). An I/O error with the
// host disk of an image full is that disk's fault. Nothing failed when
// `message` is empty.
VolumeFailure deviceFailure(const std::string& message, int error, const std::string& devicePath);

// Attribute bits as FAT, NTFS and Windows define them.
enum FileAttribute : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

struct DirEntry {
  std::string name;
  uint32_t attributes = 0;  // FileAttribute bits; kAttrDirectory for directories
  uint64_t size = 0;
  bool isDirectory() const { return (attributes & kAttrDirectory) != 0; }
};

// Where a piece of a file lies on the device under its volume.
struct MediumExtent {
  uint64_t fileOffset = 0;
  uint64_t deviceOffset = 0;  // bytes from the start of the device or image
  uint64_t length = 0;
  bool operator==(const MediumExtent&) const = default;
};

// One file opened for reading and writing, not shared. Writes go to explicit
// offsets, so a caller can rewrite the same range once per pass.
class FillFile {
 public:
  virtual ~FillFile() = default;
  FillFile() = default;
  FillFile(const FillFile&) = delete;
  FillFile& operator=(const FillFile&) = delete;

  // Writes `length` bytes at `offset`. Returns the number of bytes written
  // (possibly fewer than asked) or a negative errno (-ENOSPC on a full volume).
  virtual int64_t writeAt(uint64_t offset, const void* data, size_t length) = 0;
  // Makes every byte written so far reach the medium (fdatasync or the backend's equivalent).
  virtual bool sync() = 0;
  // Reads `length` bytes at `offset` of the file back from the medium, not
  // from a cache: whatever the backend or the kernel holds of the range is
  // dropped first, so a caller that has synced the range sees what the
  // device stores. Returns the number of bytes read (fewer at the file's end)
  // or a negative errno.
  virtual int64_t readBack(uint64_t offset, void* data, size_t length) = 0;
  // The device or image file the volume lies on, for a reader of its own
  // (MediumReader) that may read it while this file is written elsewhere;
  // empty when the backend does not own the volume's layout (a mounted one).
  virtual std::string mediumPath() const { return {}; }
  // Where [offset, offset + length) of the file lies on mediumPath(), in
  // file order, with every byte of it the backend still buffers handed to
  // the kernel: a reader that syncs the device then reads what the file
  // holds. nullopt when the backend cannot say (no mediumPath(), data kept
  // inside the file system's records) or the map cannot be read.
  virtual std::optional<std::vector<MediumExtent>> mediumExtents(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
    return std::nullopt;
  }
  // Sets the file's size; shrinking frees what lies past it.
  virtual bool truncate(uint64_t size) = 0;
  virtual uint64_t size() const = 0;
  // Sets the attribute bits of this open file (hidden, archive, ...).
  virtual bool setAttributes(uint32_t attributes) = 0;
  // The volume's allocation unit (cluster size) in bytes, so a caller can
  // overwrite the slack of the file's last cluster.
  virtual uint32_t clusterSize() const = 0;
  // Flushes buffered data to the medium and closes; later calls fail.
  virtual bool close() = 0;
};

// Paths are relative to the volume's root, components separated by '/', with
// no leading slash: "$nullvane/tmp0001".
//
// The components of such a path; false when one of them is empty, "." or
// "..". The empty path is the root, with no components.
bool splitVolumePath(const std::string& path, std::vector<std::string>* components);

class VolumeFiles {
 public:
  virtual ~VolumeFiles() = default;
  VolumeFiles() = default;
  VolumeFiles(const VolumeFiles&) = delete;
  VolumeFiles& operator=(const VolumeFiles&) = delete;

  virtual bool createDirectory(const std::string& path) = 0;
  virtual bool setAttributes(const std::string& path, uint32_t attributes) = 0;
  // nullopt when the entry does not exist.
  virtual std::optional<uint32_t> attributes(const std::string& path) = 0;
  // Creates the file, replacing one of that name; nullptr when that fails.
  virtual std::unique_ptr<FillFile> createFile(const std::string& path) = 0;
  // Every entry of a directory, hidden, system and read-only ones included,
  // without "." and "..". nullopt when the directory cannot be read.
  virtual std::optional<std::vector<DirEntry>> list(const std::string& directory) = 0;
  virtual bool deleteFile(const std::string& path) = 0;
  // Removes an empty directory.
  virtual bool removeDirectory(const std::string& path) = 0;
  virtual std::optional<FreeSpace> freeSpace() = 0;
  // Writes cached metadata (allocation tables, directories) to the medium.
  virtual bool flush() = 0;

  // Whether the backend sees the volume's own structures (the offline FAT
  // and NTFS backends do; a mounted volume's are the kernel's business).
  virtual bool reachesUnusedAreas() const { return false; }
  // The areas of the volume that hold no live data (unused_areas.h), sorted;
  // nullopt when the backend cannot see them or could not read them (then
  // lastFailure() says why).
  virtual std::optional<std::vector<UnusedArea>> unusedAreas() { return std::nullopt; }
  // Overwrites every unused area but the free clusters, which the fill
  // files cover: with `block` (`blockSize` bytes) repeated from the area's
  // first byte, or with the empty structure the volume needs there (an
  // unused MFT record). Call it once no fill file is open and the scratch
  // files are gone. False when the areas are unknown or a write failed.
  virtual bool eraseUnusedAreas(const uint8_t* block, size_t blockSize) {
    (void)block;
    (void)blockSize;
    return false;
  }
  // The device or image the unused areas lie on, for reading them back past
  // the volume's own caches; empty where the backend does not see them.
  virtual std::string mediumPath() const { return {}; }
  // The last operation of this volume or of one of its files that failed.
  virtual VolumeFailure lastFailure() const { return {}; }
  // Empty while the medium is the one the volume was opened on: the same
  // image file under its name and of its size, or the same device of its
  // size (a few system calls, cheap enough to ask while the fill runs); with
  // `contentsToo`, also holding what the volume wrote there, its boot sector
  // and the backup read back as written (medium_watch.h). Else what changed,
  // in words for the user. A backend that does not own the volume's layout
  // (a mounted one) has nothing to say.
  virtual std::string mediumChange(bool contentsToo) {
    (void)contentsToo;
    return {};
  }

  // Tells the medium that what `overwritten` covers (ranges of the device,
  // as FillFile::mediumExtents() gave them) holds nothing any more, as far
  // as it lies in free clusters now: discarded on a block device, punched
  // out of an image file, never a byte of live data. A mounted volume,
  // whose files the backend cannot place, trims the free space its file
  // system knows of (FITRIM) whatever `overwritten` holds: the caller asks
  // only once a fill has covered all of it. Call it once the scratch files
  // are gone and flushed.
  virtual DiscardResult discardFreeSpace(const std::vector<ByteRange>& overwritten) {
    (void)overwritten;
    DiscardResult none;
    none.whyNot = noDiscardText();
    return none;
  }
};

}  // namespace nullvane
