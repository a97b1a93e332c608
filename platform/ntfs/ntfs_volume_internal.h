#pragma once
// The NTFS volume and its fill files as the sources of this folder see them,
// with the small rules they share: names, attribute bits, and the words for
// a failure. Only the .cpp files of this folder include it.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/errno_text.h"
#include "platform/core/medium_watch.h"
#include "platform/core/volume_files.h"
#include "platform/ntfs/ntfs_log.h"
// Last: they bring the libntfs-3g headers, whose macros must not reach the standard headers.
#include "platform/ntfs/ntfs_inode_handle.h"
#include "platform/ntfs/ntfs_lib.h"

namespace nullvane::ntfs {

using NtfsName = std::vector<ntfschar>;

// What SetFileAttributes may change; the directory, compressed, sparse,
// encrypted and reparse bits belong to the file system.
constexpr uint32_t kSettableAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive |
                                         0x0100 /* temporary */ | 0x1000 /* offline */ |
                                         0x2000 /* not content indexed */;
// The bits a caller sees: everything below the internal index flags, without
// "normal", which Windows reports only for files that have no other bit.
constexpr uint32_t kReportedAttributes = 0xFFFF & ~0x0080u;

inline std::string reasonOf(int err) {
  switch (err) {
    case ENOSPC:
      return "the volume is full";
    case EEXIST:
      return "an entry of that name already exists";
    case ENOENT:
      return "it does not exist";
    case ENOTDIR:
      return "a part of the path is not a directory";
    case EISDIR:
      return "it is a directory";
    case ENOTEMPTY:
      return "the directory is not empty";
    case EACCES:
      return "it is read-only";
    case EBUSY:
      return "it is open";
    case EINVAL:
      return "the name is not valid on NTFS";
    case ENAMETOOLONG:
      return "the name is longer than NTFS allows (255 characters)";
    case EIO:
      return "the device reported an I/O error or the file system is damaged";
    case EBADF:
      return "the file is already closed";
    case EFBIG:
      return "the file would grow past the largest size NTFS allows";
    case ENOMEM:
      return "there is not enough memory";
    case EROFS:
      return "the volume is read-only";
    default:
      return errnoText(err);
  }
}

// A libntfs-3g call failed: its errno, never 0, so a failure is never mistaken for success.
inline int libraryErrno() { return errno != 0 ? errno : EIO; }

// Calls `fn(deviceOffset, length)` for each device range behind the bytes
// [from, to) of a stream whose runlist is `rl`, in stream order; holes
// (sparse parts) have no clusters and are left out.
template <typename Fn>
void forEachDeviceRange(const runlist_element* rl, uint64_t clusterSize, uint64_t from, uint64_t to, Fn&& fn) {
  for (; to > from && rl != nullptr && rl->length != 0; ++rl) {
    if (rl->lcn < 0) continue;
    const uint64_t runStart = static_cast<uint64_t>(rl->vcn) * clusterSize;
    const uint64_t runEnd = runStart + static_cast<uint64_t>(rl->length) * clusterSize;
    const uint64_t a = std::max(from, runStart);
    const uint64_t b = std::min(to, runEnd);
    if (a >= b) continue;
    fn(static_cast<uint64_t>(rl->lcn) * clusterSize + (a - runStart), b - a);
  }
}

inline std::optional<NtfsName> toNtfsName(const std::string& utf8) {
  ntfschar* converted = nullptr;
  errno = 0;
  int length = ntfs_mbstoucs(utf8.c_str(), &converted);
  if (length < 0) {
    free(converted);
    return std::nullopt;
  }
  NtfsName name(converted, converted + length);
  free(converted);
  return name;
}

inline std::string fromNtfsName(const ntfschar* name, int length) {
  char* converted = nullptr;
  if (ntfs_ucstombs(name, length, &converted, 0) < 0) {
    free(converted);
    return {};
  }
  std::string result(converted);
  free(converted);
  return result;
}

inline bool isDirectory(const ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

inline uint32_t reportedAttributes(const ntfs_inode* ni) {
  uint32_t bits = le32_to_cpu(ni->flags) & kReportedAttributes;
  if (isDirectory(ni)) bits |= kAttrDirectory;
  return bits;
}

inline MFT_REF referenceOf(const ntfs_inode* ni) {
  return MK_MREF(ni->mft_no, le16_to_cpu(ni->mrec->sequence_number));
}

// Sets what a caller may set of an entry's attributes. Compression is not an
// attribute a caller sets; the entry keeps what it has. False with errno set.
inline bool setSettableAttributes(ntfs_inode* ni, uint32_t attributes) {
  const le32 value = cpu_to_le32((attributes & kSettableAttributes) | (le32_to_cpu(ni->flags) & 0x0800u));
  return ntfs_set_ntfs_attrib(ni, reinterpret_cast<const char*>(&value), sizeof value, 0) == 0;
}

// The library counts free clusters once at mount and keeps the count as it
// allocates and frees, so this costs nothing and matches $Bitmap.
inline FreeSpace freeSpaceOf(const ntfs_volume* vol) {
  FreeSpace space;
  const int64_t cluster = vol->cluster_size;
  space.totalBytes = vol->nr_clusters * cluster;
  space.totalFree = std::max<s64>(vol->free_clusters, 0) * cluster;
  space.availableToCaller = space.totalFree;
  return space;
}

inline uint64_t deviceBytesOf(const ntfs_volume* vol) {
  return static_cast<uint64_t>(std::max<s64>(ntfs_device_size_get(vol->dev, 1), 0));
}

class NtfsVolume;

class NtfsFillFile final : public FillFile {
 public:
  NtfsFillFile(NtfsVolume* volume, ntfs_inode* ni, ntfs_attr* data, MFT_REF directory, std::string path)
      : volume_(volume), ni_(ni), data_(data), directory_(directory), path_(std::move(path)) {}
  ~NtfsFillFile() override { close(); }

  int64_t writeAt(uint64_t offset, const void* data, size_t length) override;
  bool sync() override;
  int64_t readBack(uint64_t offset, void* data, size_t length) override;
  std::string mediumPath() const override;
  std::optional<std::vector<MediumExtent>> mediumExtents(uint64_t offset, uint64_t length) override;
  bool truncate(uint64_t size) override;
  uint64_t size() const override {
    return data_ != nullptr ? static_cast<uint64_t>(std::max<s64>(data_->data_size, 0)) : closedSize_;
  }
  bool setAttributes(uint32_t attributes) override;
  uint32_t clusterSize() const override { return clusterSize_; }
  bool close() override;

  ntfs_inode* inode() const { return ni_; }
  // The volume goes away before this file: close through it while it still can.
  void closeBeforeVolume() { close(); }

 private:
  uint64_t retryLengthAfterNoSpace(uint64_t position, uint64_t attempted) const;

  NtfsVolume* volume_;
  ntfs_inode* ni_;
  ntfs_attr* data_;
  MFT_REF directory_;
  std::string path_;
  uint32_t clusterSize_ = ni_->vol->cluster_size;
  uint64_t closedSize_ = 0;  // what size() says once the file is closed
};

class NtfsVolume final : public VolumeFiles {
 public:
  NtfsVolume(ntfs_volume* vol, std::string devicePath);
  ~NtfsVolume() override;

  bool createDirectory(const std::string& path) override;
  bool setAttributes(const std::string& path, uint32_t attributes) override;
  std::optional<uint32_t> attributes(const std::string& path) override;
  std::unique_ptr<FillFile> createFile(const std::string& path) override;
  std::optional<std::vector<DirEntry>> list(const std::string& directory) override;
  bool deleteFile(const std::string& path) override;
  bool removeDirectory(const std::string& path) override;
  std::optional<FreeSpace> freeSpace() override;
  bool flush() override;
  bool reachesUnusedAreas() const override { return true; }
  std::optional<std::vector<UnusedArea>> unusedAreas() override;
  bool eraseUnusedAreas(const uint8_t* block, size_t blockSize) override;
  DiscardResult discardFreeSpace(const std::vector<ByteRange>& overwritten) override;
  VolumeFailure lastFailure() const override { return deviceFailure(lastError_, lastErrno_, devicePath_); }
  std::string mediumChange(bool contentsToo) override;
  std::string mediumPath() const override { return devicePath_; }

  const std::string& lastError() const { return lastError_; }
  const std::string& devicePath() const { return devicePath_; }
  ntfs_volume* raw() const { return vol_; }

  // Records a failure: the message for lastError(), errno for the caller.
  bool fail(const std::string& action, const std::string& path, int err) {
    lastError_ = action + " \"" + path + "\" on " + devicePath_ + ": " + reasonOf(err);
    const std::string said = ntfs::lastLibraryMessage();
    if (err == EIO && !said.empty()) lastError_ += " (libntfs-3g: " + said + ")";
    lastErrno_ = err;
    errno = err;
    return false;
  }
  void forget(NtfsFillFile* file) { openFiles_.erase(file->inode()->mft_no); }
  // Writes the records of the volume's own files ($MFT, $Bitmap) that the
  // library keeps dirty in memory until unmount, then the device cache.
  bool syncMetadataAndDevice();

 private:
  struct Location {
    std::vector<std::string> parents;
    std::string leaf;  // empty for the root
  };

  std::optional<Location> parse(const std::string& path, bool allowRoot, const std::string& action);
  std::optional<NtfsName> validName(const std::string& leaf, const std::string& action, const std::string& path);
  // The directory named by `components`, walked from the root holding one
  // directory open at a time.
  InodeHandle openDirectory(const std::vector<std::string>& components, int* err);
  std::optional<MFT_REF> lookup(const InodeHandle& directory, const NtfsName& name, int* err);
  InodeHandle openChild(const InodeHandle& directory, MFT_REF child, int* err);
  NtfsFillFile* openFile(MFT_REF reference) const {
    auto it = openFiles_.find(MREF(reference));
    return it == openFiles_.end() ? nullptr : it->second;
  }
  // The entry at `path` with its directory and its name there; for the root
  // (when `allowRoot`), `entry` is the root and the name is empty.
  struct Opened {
    InodeHandle directory;
    InodeHandle entry;
    NtfsName name;
  };
  std::optional<Opened> openEntry(const std::string& path, const std::string& action, bool allowRoot = true);
  // Deletes the opened entry, a file or (`directory`) an empty directory; the
  // library closes both handles whatever the outcome.
  bool deleteEntry(Opened& opened, bool directory, const std::string& action, const std::string& path);
  // The directory of a new file `name`, open, with an old file of that name
  // deleted first; empty when that fails (the failure is recorded).
  InodeHandle directoryForNewFile(const Location& location, const NtfsName& name, const std::string& action,
                                  const std::string& path);

  ntfs_volume* vol_;
  std::string devicePath_;
  // The medium as at the open, and its boot sector and the copy after the
  // volume's last sector, which the library never writes.
  MediumWatch watch_;
  std::vector<ExpectedSector> bootSectors_;
  std::map<uint64_t, NtfsFillFile*> openFiles_;
  std::string lastError_;
  int lastErrno_ = 0;
};

}  // namespace nullvane::ntfs
