#include "platform/ntfs/ntfs_volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ntfs/device_io.h"
#include "platform/ntfs/mount_guard.h"
#include "platform/ntfs/ntfs_log.h"
#include "platform/ntfs/ntfs_unused_areas.h"
#include "platform/ntfs/ntfs_volume_impl.h"
// Last: it defines macros that must not reach the standard headers.
#include "platform/ntfs/ntfs_lib.h"
#include "platform/core/errno_text.h"

namespace nullvane {
namespace {

using NtfsName = std::vector<ntfschar>;

// What SetFileAttributes may change; the directory, compressed, sparse,
// encrypted and reparse bits belong to the file system.
constexpr uint32_t kSettableAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive |
                                         0x0100 /* temporary */ | 0x1000 /* offline */ |
                                         0x2000 /* not content indexed */;
// The bits a caller sees: everything below the internal index flags, without
// "normal", which Windows reports only for files that have no other bit.
constexpr uint32_t kReportedAttributes = 0xFFFF & ~0x0080u;

std::string reasonOf(int err) {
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
int libraryErrno() { return errno != 0 ? errno : EIO; }

std::optional<NtfsName> toNtfsName(const std::string& utf8) {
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

std::string fromNtfsName(const ntfschar* name, int length) {
  char* converted = nullptr;
  if (ntfs_ucstombs(name, length, &converted, 0) < 0) {
    free(converted);
    return {};
  }
  std::string result(converted);
  free(converted);
  return result;
}

bool isDirectory(const ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

uint32_t reportedAttributes(const ntfs_inode* ni) {
  uint32_t bits = le32_to_cpu(ni->flags) & kReportedAttributes;
  if (isDirectory(ni)) bits |= kAttrDirectory;
  return bits;
}

MFT_REF referenceOf(const ntfs_inode* ni) {
  return MK_MREF(ni->mft_no, le16_to_cpu(ni->mrec->sequence_number));
}

// An inode opened for one call, with the rule for closing it. A child is
// closed through its directory (ntfs_inode_close_in_dir), so a changed size or
// attribute reaches the directory's index without the library opening that
// directory a second time behind our back. An inode that an open fill file
// owns is only borrowed and never closed here.
class InodeHandle {
 public:
  InodeHandle() = default;
  InodeHandle(ntfs_inode* ni, bool owned, ntfs_inode* directory = nullptr)
      : ni_(ni), directory_(directory), owned_(owned) {}
  ~InodeHandle() { close(); }
  InodeHandle(InodeHandle&& other) noexcept
      : ni_(std::exchange(other.ni_, nullptr)), directory_(other.directory_), owned_(other.owned_) {}
  InodeHandle& operator=(InodeHandle&& other) noexcept {
    if (this != &other) {
      close();
      ni_ = std::exchange(other.ni_, nullptr);
      directory_ = other.directory_;
      owned_ = other.owned_;
    }
    return *this;
  }
  InodeHandle(const InodeHandle&) = delete;
  InodeHandle& operator=(const InodeHandle&) = delete;

  ntfs_inode* get() const { return ni_; }
  ntfs_inode* operator->() const { return ni_; }
  explicit operator bool() const { return ni_ != nullptr; }
  bool owned() const { return owned_; }

  // For a library call that closes the inode itself (ntfs_delete).
  ntfs_inode* release() { return std::exchange(ni_, nullptr); }

  // Closes now; false with errno set when the record could not be written.
  // A failed close leaves the inode with the library (it keeps it open), so
  // no second handle is ever created to retry.
  bool close() {
    ntfs_inode* ni = std::exchange(ni_, nullptr);
    if (ni == nullptr || !owned_) return true;
    int rc = directory_ != nullptr ? ntfs_inode_close_in_dir(ni, directory_) : ntfs_inode_close(ni);
    return rc == 0;
  }

 private:
  ntfs_inode* ni_ = nullptr;
  ntfs_inode* directory_ = nullptr;
  bool owned_ = false;
};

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
  NtfsVolume(ntfs_volume* vol, std::string devicePath) : vol_(vol), devicePath_(std::move(devicePath)) {}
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
  VolumeFailure lastFailure() const override {
    if (lastError_.empty()) return {};
    FailureReason reason = lastErrno_ != 0 ? failureReasonOfErrno(lastErrno_) : FailureReason::Other;
    if (reason == FailureReason::IoError && hostOfDeviceIsFull(devicePath_)) reason = FailureReason::HostFull;
    return {reason, lastError_};
  }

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
  // The entry at `path` with its directory; for the root, `entry` is the root.
  struct Opened {
    InodeHandle directory;
    InodeHandle entry;
  };
  std::optional<Opened> openEntry(const std::string& path, const std::string& action);

  ntfs_volume* vol_;
  std::string devicePath_;
  std::map<uint64_t, NtfsFillFile*> openFiles_;
  std::string lastError_;
  int lastErrno_ = 0;
};

// ---------------------------------------------------------------- fill file

uint64_t NtfsFillFile::retryLengthAfterNoSpace(uint64_t position, uint64_t attempted) const {
  const uint64_t cluster = clusterSize_;
  const uint64_t allocated = static_cast<uint64_t>(std::max<s64>(data_->allocated_size, 0));
  const uint64_t slack = position < allocated ? allocated - position : 0;
  const uint64_t freeBytes = static_cast<uint64_t>(std::max<s64>(ni_->vol->free_clusters, 0)) * cluster;
  if (attempted > cluster) {
    // Halve, in whole clusters, and never ask for more than the free clusters
    // plus what the file already owns could take.
    uint64_t next = std::max<uint64_t>(cluster, (attempted / 2) / cluster * cluster);
    const uint64_t room = slack + freeBytes;
    if (room < next) next = std::max<uint64_t>(cluster, room / cluster * cluster);
    return std::min(next, attempted - 1);
  }
  // Less than a cluster: only the part inside clusters the file already owns
  // can still be written.
  if (slack > 0 && slack < attempted) return slack;
  return 0;
}

int64_t NtfsFillFile::writeAt(uint64_t offset, const void* data, size_t length) {
  if (volume_ == nullptr) return -EBADF;
  if (length == 0) return 0;
  const uint64_t maxSize = static_cast<uint64_t>(std::numeric_limits<s64>::max());
  if (offset > maxSize || length > maxSize - offset) {
    volume_->fail("Cannot write to", path_, EFBIG);
    return -EFBIG;
  }
  ntfs::clearLibraryMessage();
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  uint64_t piece = length;
  while (done < length) {
    const uint64_t want = std::min<uint64_t>(piece, length - done);
    const uint64_t position = offset + done;
    errno = 0;
    s64 written = ntfs_attr_pwrite(data_, static_cast<s64>(position), static_cast<s64>(want), bytes + done);
    if (written > 0) {
      done += static_cast<uint64_t>(written);
      continue;
    }
    const int err = written < 0 ? libraryErrno() : EIO;
    if (err == EINTR) continue;
    // The library allocates the clusters of a whole write at once and fails
    // it entirely when they are not all free; smaller pieces still fit, and
    // a fill must use the volume to its last cluster.
    if (err == ENOSPC) {
      const uint64_t next = retryLengthAfterNoSpace(position, want);
      if (next > 0) {
        piece = next;
        continue;
      }
    }
    if (done > 0) break;  // report what was written; the next call reports the error
    volume_->fail("Cannot write to", path_, err);
    return -err;
  }
  return static_cast<int64_t>(done);
}

bool NtfsFillFile::sync() {
  if (volume_ == nullptr) {
    errno = EBADF;
    return false;
  }
  ntfs::clearLibraryMessage();
  // No directory of ours is open between calls, so the library may open this
  // file's directory to bring its index entry (size, attributes) up to date.
  if (ntfs_inode_sync(ni_) != 0) return volume_->fail("Cannot flush", path_, libraryErrno());
  if (!volume_->syncMetadataAndDevice()) return volume_->fail("Cannot flush", path_, libraryErrno());
  return true;
}

int64_t NtfsFillFile::readBack(uint64_t offset, void* data, size_t length) {
  if (volume_ == nullptr) return -EBADF;
  const uint64_t size = static_cast<uint64_t>(std::max<s64>(data_->data_size, 0));
  if (offset >= size || length == 0) return 0;
  const uint64_t end = offset + std::min<uint64_t>(length, size - offset);
  ntfs::clearLibraryMessage();
  // The library keeps no file data of its own; the kernel's pages of the
  // clusters behind the range are dropped, so the reads reach the device.
  if (NAttrNonResident(data_)) {
    if (ntfs_attr_map_whole_runlist(data_) != 0) return -libraryErrno();
    const int fd = ntfs::deviceDescriptor(ni_->vol->dev);
    const uint64_t cs = clusterSize_;
    for (const runlist_element* rl = data_->rl; fd >= 0 && rl != nullptr && rl->length != 0; ++rl) {
      if (rl->lcn < 0) continue;
      const uint64_t runStart = static_cast<uint64_t>(rl->vcn) * cs;
      const uint64_t runEnd = runStart + static_cast<uint64_t>(rl->length) * cs;
      const uint64_t from = std::max(runStart, offset);
      const uint64_t to = std::min(runEnd, end);
      if (from >= to) continue;
      posix_fadvise(fd, static_cast<off_t>(static_cast<uint64_t>(rl->lcn) * cs + (from - runStart)),
                    static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
    }
  }
  auto* out = static_cast<uint8_t*>(data);
  uint64_t at = offset;
  while (at < end) {
    errno = 0;
    const s64 got = ntfs_attr_pread(data_, static_cast<s64>(at), static_cast<s64>(end - at), out + (at - offset));
    if (got > 0) {
      at += static_cast<uint64_t>(got);
      continue;
    }
    const int err = got < 0 ? libraryErrno() : EIO;
    if (err == EINTR) continue;
    if (at > offset) break;
    volume_->fail("Cannot read back", path_, err);
    return -err;
  }
  return static_cast<int64_t>(at - offset);
}

std::string NtfsFillFile::mediumPath() const { return volume_ != nullptr ? volume_->devicePath() : std::string(); }

std::optional<std::vector<MediumExtent>> NtfsFillFile::mediumExtents(uint64_t offset, uint64_t length) {
  // Data the library writes goes straight to the device: nothing to hand
  // over, only the runlist to read. Data held in the record has no clusters.
  if (volume_ == nullptr || !NAttrNonResident(data_)) return std::nullopt;
  ntfs::clearLibraryMessage();
  if (ntfs_attr_map_whole_runlist(data_) != 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(std::max<s64>(data_->data_size, 0));
  const uint64_t end = offset + std::min<uint64_t>(length, size > offset ? size - offset : 0);
  const uint64_t cs = clusterSize_;
  std::vector<MediumExtent> extents;
  uint64_t at = offset;
  for (const runlist_element* rl = data_->rl; rl != nullptr && rl->length != 0 && at < end; ++rl) {
    const uint64_t runStart = static_cast<uint64_t>(rl->vcn) * cs;
    const uint64_t runEnd = runStart + static_cast<uint64_t>(rl->length) * cs;
    if (runEnd <= at) continue;
    // A hole in the range has no clusters to read back.
    if (rl->lcn < 0 || runStart > at) return std::nullopt;
    const uint64_t to = std::min(runEnd, end);
    extents.push_back({at, static_cast<uint64_t>(rl->lcn) * cs + (at - runStart), to - at});
    at = to;
  }
  if (at < end) return std::nullopt;
  return extents;
}

bool NtfsFillFile::truncate(uint64_t size) {
  if (volume_ == nullptr) {
    errno = EBADF;
    return false;
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<s64>::max())) {
    return volume_->fail("Cannot set the size of", path_, EFBIG);
  }
  const s64 target = static_cast<s64>(size);
  if (target == data_->data_size) return true;
  ntfs::clearLibraryMessage();
  // Growing allocates real clusters: a sparse tail would cover no free space
  // and would make the file look larger on the volume than it is.
  int rc = target < data_->data_size ? ntfs_attr_truncate(data_, target) : ntfs_attr_truncate_solid(data_, target);
  if (rc != 0) return volume_->fail("Cannot set the size of", path_, libraryErrno());
  return true;
}

bool NtfsFillFile::setAttributes(uint32_t attributes) {
  if (volume_ == nullptr) {
    errno = EBADF;
    return false;
  }
  const le32 value = cpu_to_le32((attributes & kSettableAttributes) | (le32_to_cpu(ni_->flags) & 0x0800u));
  if (ntfs_set_ntfs_attrib(ni_, reinterpret_cast<const char*>(&value), sizeof value, 0) != 0) {
    return volume_->fail("Cannot set the attributes of", path_, libraryErrno());
  }
  return true;
}

bool NtfsFillFile::close() {
  if (volume_ == nullptr) {
    errno = EBADF;
    return false;
  }
  NtfsVolume* volume = std::exchange(volume_, nullptr);
  ntfs::clearLibraryMessage();
  volume->forget(this);
  closedSize_ = size();
  ntfs_attr_close(std::exchange(data_, nullptr));
  ntfs_inode* ni = std::exchange(ni_, nullptr);
  int rc;
  // Close through the directory we opened ourselves; it is not open anywhere
  // else now, because no call of ours keeps a directory open between calls.
  if (ntfs_inode* directory = ntfs_inode_open(volume->raw(), directory_)) {
    rc = ntfs_inode_close_in_dir(ni, directory);
    int err = errno;
    if (ntfs_inode_close(directory) != 0 && rc == 0) {
      rc = -1;
      err = errno;
    }
    errno = err;
  } else {
    rc = ntfs_inode_close(ni);
  }
  if (rc != 0) return volume->fail("Cannot close", path_, libraryErrno());
  if (!volume->syncMetadataAndDevice()) return volume->fail("Cannot close", path_, libraryErrno());
  return true;
}

// ------------------------------------------------------------------- volume

NtfsVolume::~NtfsVolume() {
  // Fill files still open are closed first, so their sizes reach the
  // directory and the volume is consistent when the library unmounts it.
  while (!openFiles_.empty()) openFiles_.begin()->second->closeBeforeVolume();
  ntfs_umount(vol_, FALSE);
}

bool NtfsVolume::syncMetadataAndDevice() {
  bool ok = true;
  for (ntfs_inode* system : {vol_->mft_ni, vol_->mftmirr_ni, vol_->lcnbmp_ni}) {
    if (system != nullptr && NInoDirty(system) && ntfs_inode_sync(system) != 0) ok = false;
  }
  if (ntfs_device_sync(vol_->dev) != 0) ok = false;
  return ok;
}

std::optional<NtfsVolume::Location> NtfsVolume::parse(const std::string& path, bool allowRoot,
                                                      const std::string& action) {
  Location location;
  if (path.empty()) {
    if (allowRoot) return location;
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  std::vector<std::string> components;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (component.empty() || component == "." || component == "..") {
      fail(action, path, EINVAL);
      return std::nullopt;
    }
    components.push_back(std::move(component));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  location.leaf = std::move(components.back());
  components.pop_back();
  location.parents = std::move(components);
  return location;
}

std::optional<NtfsName> NtfsVolume::validName(const std::string& leaf, const std::string& action,
                                              const std::string& path) {
  auto name = toNtfsName(leaf);
  if (!name || name->empty()) {
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  if (name->size() > 255) {
    fail(action, path, ENAMETOOLONG);
    return std::nullopt;
  }
  // Names Windows cannot open (reserved characters, CON, NUL, a trailing dot
  // or space) would leave entries behind that no one can delete there.
  if (ntfs_forbidden_chars(name->data(), static_cast<int>(name->size()), TRUE) ||
      ntfs_forbidden_names(vol_, name->data(), static_cast<int>(name->size()), TRUE)) {
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  return name;
}

InodeHandle NtfsVolume::openDirectory(const std::vector<std::string>& components, int* err) {
  InodeHandle current(ntfs_inode_open(vol_, FILE_root), true);
  if (!current) {
    *err = libraryErrno();
    return {};
  }
  for (const std::string& component : components) {
    auto name = toNtfsName(component);
    if (!name || name->empty()) {
      *err = EINVAL;
      return {};
    }
    auto reference = lookup(current, *name, err);
    if (!reference) return {};
    // Unchanged directories are closed plainly: there is nothing to sync.
    InodeHandle next(ntfs_inode_open(vol_, *reference), true);
    if (!next) {
      *err = libraryErrno();
      return {};
    }
    if (!isDirectory(next.get())) {
      *err = ENOTDIR;
      return {};
    }
    current = std::move(next);
  }
  return current;
}

std::optional<MFT_REF> NtfsVolume::lookup(const InodeHandle& directory, const NtfsName& name, int* err) {
  // Windows finds names regardless of case. The library does that only when
  // the volume is not case sensitive, and then it also lowercases every name
  // it lists, so it is switched off for the lookup alone.
  const bool caseSensitive = NVolCaseSensitive(vol_) != 0;
  NVolClearCaseSensitive(vol_);
  errno = 0;
  u64 reference = ntfs_inode_lookup_by_name(directory.get(), name.data(), static_cast<int>(name.size()));
  const int lookupErrno = errno;
  if (caseSensitive) NVolSetCaseSensitive(vol_);
  if (reference == static_cast<u64>(-1)) {
    *err = lookupErrno != 0 ? lookupErrno : ENOENT;
    return std::nullopt;
  }
  return reference;
}

InodeHandle NtfsVolume::openChild(const InodeHandle& directory, MFT_REF child, int* err) {
  if (NtfsFillFile* file = openFile(child)) return InodeHandle(file->inode(), false);
  InodeHandle handle(ntfs_inode_open(vol_, child), true, directory.get());
  if (!handle) *err = libraryErrno();
  return handle;
}

std::optional<NtfsVolume::Opened> NtfsVolume::openEntry(const std::string& path, const std::string& action) {
  auto location = parse(path, true, action);
  if (!location) return std::nullopt;
  int err = 0;
  Opened opened;
  if (location->leaf.empty()) {
    opened.entry = openDirectory({}, &err);
    if (!opened.entry) {
      fail(action, path, err);
      return std::nullopt;
    }
    return opened;
  }
  opened.directory = openDirectory(location->parents, &err);
  if (!opened.directory) {
    fail(action, path, err);
    return std::nullopt;
  }
  auto name = toNtfsName(location->leaf);
  if (!name || name->empty()) {
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  auto reference = lookup(opened.directory, *name, &err);
  if (!reference) {
    fail(action, path, err);
    return std::nullopt;
  }
  opened.entry = openChild(opened.directory, *reference, &err);
  if (!opened.entry) {
    fail(action, path, err);
    return std::nullopt;
  }
  return opened;
}

bool NtfsVolume::createDirectory(const std::string& path) {
  const std::string action = "Cannot create the directory";
  ntfs::clearLibraryMessage();
  auto location = parse(path, false, action);
  if (!location) return false;
  auto name = validName(location->leaf, action, path);
  if (!name) return false;
  int err = 0;
  InodeHandle directory = openDirectory(location->parents, &err);
  if (!directory) return fail(action, path, err);
  if (lookup(directory, *name, &err)) return fail(action, path, EEXIST);
  if (err != ENOENT) return fail(action, path, err);
  errno = 0;
  InodeHandle created(ntfs_create(directory.get(), const_cpu_to_le32(0), name->data(),
                                  static_cast<u8>(name->size()), S_IFDIR),
                      true, directory.get());
  if (!created) return fail(action, path, libraryErrno());
  if (!created.close()) return fail(action, path, libraryErrno());
  if (!directory.close()) return fail(action, path, libraryErrno());
  return true;
}

bool NtfsVolume::setAttributes(const std::string& path, uint32_t attributes) {
  const std::string action = "Cannot set the attributes of";
  ntfs::clearLibraryMessage();
  if (auto opened = openEntry(path, action)) {
    // Compression is not an attribute a caller sets; keep what the entry has.
    const uint32_t kept = le32_to_cpu(opened->entry->flags) & 0x0800u;
    const le32 value = cpu_to_le32((attributes & kSettableAttributes) | kept);
    if (ntfs_set_ntfs_attrib(opened->entry.get(), reinterpret_cast<const char*>(&value), sizeof value, 0) != 0) {
      return fail(action, path, libraryErrno());
    }
    if (!opened->entry.close()) return fail(action, path, libraryErrno());
    if (!opened->directory.close()) return fail(action, path, libraryErrno());
    return true;
  }
  return false;
}

std::optional<uint32_t> NtfsVolume::attributes(const std::string& path) {
  ntfs::clearLibraryMessage();
  auto opened = openEntry(path, "Cannot read the attributes of");
  if (!opened) return std::nullopt;
  return reportedAttributes(opened->entry.get());
}

std::unique_ptr<FillFile> NtfsVolume::createFile(const std::string& path) {
  const std::string action = "Cannot create";
  ntfs::clearLibraryMessage();
  auto location = parse(path, false, action);
  if (!location) return nullptr;
  auto name = validName(location->leaf, action, path);
  if (!name) return nullptr;
  int err = 0;
  InodeHandle directory = openDirectory(location->parents, &err);
  if (!directory) {
    fail(action, path, err);
    return nullptr;
  }

  if (auto existing = lookup(directory, *name, &err)) {
    // A file that is open, read-only or a directory is not replaced, by the
    // Windows file-semantics convention this backend keeps.
    if (openFile(*existing) != nullptr) {
      fail(action, path, EBUSY);
      return nullptr;
    }
    InodeHandle old = openChild(directory, *existing, &err);
    if (!old) {
      fail(action, path, err);
      return nullptr;
    }
    if (isDirectory(old.get())) {
      fail(action, path, EISDIR);
      return nullptr;
    }
    if (old->flags & FILE_ATTR_READONLY) {
      fail(action, path, EACCES);
      return nullptr;
    }
    // ntfs_delete closes both inodes, whatever the outcome.
    errno = 0;
    if (ntfs_delete(vol_, nullptr, old.release(), directory.release(), name->data(),
                    static_cast<u8>(name->size())) != 0) {
      fail(action, path, libraryErrno());
      return nullptr;
    }
    directory = openDirectory(location->parents, &err);
    if (!directory) {
      fail(action, path, err);
      return nullptr;
    }
  } else if (err != ENOENT) {
    fail(action, path, err);
    return nullptr;
  }

  errno = 0;
  ntfs_inode* ni = ntfs_create(directory.get(), const_cpu_to_le32(0), name->data(), static_cast<u8>(name->size()),
                               S_IFREG);
  if (ni == nullptr) {
    fail(action, path, libraryErrno());
    return nullptr;
  }
  InodeHandle created(ni, true, directory.get());
  // A fill file must occupy as many clusters as it holds bytes. In a
  // compressed directory the library would compress it (a pass of zeros would
  // then cover almost nothing), so the new file drops that bit before its
  // data stream is first opened, which is when the library decides.
  if (ni->flags & FILE_ATTR_COMPRESSED) {
    ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags & ~FILE_ATTR_COMPRESSED);
    ntfs_inode_mark_dirty(ni);
    NInoFileNameSetDirty(ni);
  }
  ntfs_attr* data = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (data == nullptr) {
    fail(action, path, libraryErrno());
    return nullptr;
  }
  if (data->data_flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
    ntfs_attr_close(data);
    ntfs_delete(vol_, nullptr, created.release(), directory.release(), name->data(), static_cast<u8>(name->size()));
    fail(action, path, EINVAL);
    lastError_ = "Cannot create \"" + path + "\" on " + devicePath_ +
                 ": the volume would store it compressed, encrypted or sparse";
    return nullptr;
  }
  // From here on the file outlives its directory handle: it is closed later
  // through a fresh one (NtfsFillFile::close).
  const MFT_REF directoryReference = referenceOf(directory.get());
  ntfs_inode* fileInode = created.release();
  if (!directory.close()) {
    const int closeErr = libraryErrno();
    ntfs_attr_close(data);
    ntfs_inode_close(fileInode);
    fail(action, path, closeErr);
    return nullptr;
  }
  auto file = std::make_unique<NtfsFillFile>(this, fileInode, data, directoryReference, path);
  openFiles_[file->inode()->mft_no] = file.get();
  return file;
}

std::optional<std::vector<DirEntry>> NtfsVolume::list(const std::string& directoryPath) {
  const std::string action = "Cannot list";
  ntfs::clearLibraryMessage();
  auto location = parse(directoryPath, true, action);
  if (!location) return std::nullopt;
  std::vector<std::string> components = location->parents;
  if (!location->leaf.empty()) components.push_back(location->leaf);
  int err = 0;
  InodeHandle directory = openDirectory(components, &err);
  if (!directory) {
    fail(action, directoryPath, err);
    return std::nullopt;
  }

  struct Found {
    std::string name;
    MFT_REF reference;
  };
  std::vector<Found> found;
  auto collect = [](void* context, const ntfschar* name, const int nameLength, const int nameType, const s64,
                    const MFT_REF reference, const unsigned) -> int {
    // The short 8.3 alias of a long name is the same entry again.
    if (nameType == FILE_NAME_DOS) return 0;
    auto* entries = static_cast<std::vector<Found>*>(context);
    std::string text = fromNtfsName(name, nameLength);
    if (text.empty() || text == "." || text == "..") return 0;
    entries->push_back({std::move(text), reference});
    return 0;
  };
  s64 position = 0;
  errno = 0;
  if (ntfs_readdir(directory.get(), &position, &found, collect) != 0) {
    fail(action, directoryPath, libraryErrno());
    return std::nullopt;
  }

  std::vector<DirEntry> entries;
  entries.reserve(found.size());
  for (const Found& item : found) {
    DirEntry entry;
    entry.name = item.name;
    if (NtfsFillFile* file = openFile(item.reference)) {
      entry.attributes = reportedAttributes(file->inode());
      entry.size = file->size();
      entries.push_back(std::move(entry));
      continue;
    }
    InodeHandle child(ntfs_inode_open(vol_, item.reference), true);
    if (!child) {
      fail(action, directoryPath, libraryErrno());
      return std::nullopt;
    }
    entry.attributes = reportedAttributes(child.get());
    if (!isDirectory(child.get())) {
      if (ntfs_attr* data = ntfs_attr_open(child.get(), AT_DATA, AT_UNNAMED, 0)) {
        entry.size = static_cast<uint64_t>(std::max<s64>(data->data_size, 0));
        ntfs_attr_close(data);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool NtfsVolume::deleteFile(const std::string& path) {
  const std::string action = "Cannot delete";
  ntfs::clearLibraryMessage();
  auto location = parse(path, false, action);
  if (!location) return false;
  auto name = toNtfsName(location->leaf);
  if (!name || name->empty()) return fail(action, path, EINVAL);
  int err = 0;
  InodeHandle directory = openDirectory(location->parents, &err);
  if (!directory) return fail(action, path, err);
  auto reference = lookup(directory, *name, &err);
  if (!reference) return fail(action, path, err);
  if (openFile(*reference) != nullptr) return fail(action, path, EBUSY);
  InodeHandle file = openChild(directory, *reference, &err);
  if (!file) return fail(action, path, err);
  if (isDirectory(file.get())) return fail(action, path, EISDIR);
  // Windows refuses to delete a read-only file; a wipe must leave such a
  // file where it is rather than override the owner's choice.
  if (file->flags & FILE_ATTR_READONLY) return fail(action, path, EACCES);
  errno = 0;
  if (ntfs_delete(vol_, nullptr, file.release(), directory.release(), name->data(), static_cast<u8>(name->size())) !=
      0) {
    return fail(action, path, libraryErrno());
  }
  return true;
}

bool NtfsVolume::removeDirectory(const std::string& path) {
  const std::string action = "Cannot remove the directory";
  ntfs::clearLibraryMessage();
  auto location = parse(path, false, action);
  if (!location) return false;
  auto name = toNtfsName(location->leaf);
  if (!name || name->empty()) return fail(action, path, EINVAL);
  int err = 0;
  InodeHandle directory = openDirectory(location->parents, &err);
  if (!directory) return fail(action, path, err);
  auto reference = lookup(directory, *name, &err);
  if (!reference) return fail(action, path, err);
  InodeHandle target = openChild(directory, *reference, &err);
  if (!target) return fail(action, path, err);
  if (!isDirectory(target.get())) return fail(action, path, ENOTDIR);
  if (target->flags & FILE_ATTR_READONLY) return fail(action, path, EACCES);
  // ntfs_delete refuses a directory that still has entries (ENOTEMPTY).
  errno = 0;
  if (ntfs_delete(vol_, nullptr, target.release(), directory.release(), name->data(),
                  static_cast<u8>(name->size())) != 0) {
    return fail(action, path, libraryErrno());
  }
  return true;
}

std::optional<FreeSpace> NtfsVolume::freeSpace() {
  // The library counts free clusters once at open and keeps the count as it
  // allocates and frees, so this costs nothing and matches $Bitmap.
  FreeSpace space;
  const int64_t cluster = vol_->cluster_size;
  space.totalBytes = vol_->nr_clusters * cluster;
  space.totalFree = std::max<s64>(vol_->free_clusters, 0) * cluster;
  space.availableToCaller = space.totalFree;
  return space;
}

bool NtfsVolume::flush() {
  ntfs::clearLibraryMessage();
  bool ok = true;
  for (const auto& [record, file] : openFiles_) {
    if (ntfs_inode_sync(file->inode()) != 0) ok = false;
  }
  if (!syncMetadataAndDevice()) ok = false;
  if (!ok) return fail("Cannot flush", "", libraryErrno());
  return true;
}

std::optional<std::vector<UnusedArea>> NtfsVolume::unusedAreas() {
  if (!syncMetadataAndDevice()) {
    fail("Cannot flush", devicePath_, libraryErrno());
    return std::nullopt;
  }
  std::string why;
  auto areas = ntfs::listNtfsUnusedAreas(vol_, static_cast<uint64_t>(std::max<s64>(ntfs_device_size_get(vol_->dev, 1), 0)), &why);
  if (!areas) {
    const int err = libraryErrno();
    lastError_ = "Cannot read the allocation of " + devicePath_ + ": " + why;
    lastErrno_ = err;
  }
  return areas;
}

bool NtfsVolume::eraseUnusedAreas(const uint8_t* block, size_t blockSize) {
  if (!openFiles_.empty()) return fail("Cannot erase the unused areas of", devicePath_, EBUSY);
  if (!syncMetadataAndDevice()) return fail("Cannot flush", devicePath_, libraryErrno());
  std::string why;
  int err = 0;
  const uint64_t size = static_cast<uint64_t>(std::max<s64>(ntfs_device_size_get(vol_->dev, 1), 0));
  if (!ntfs::eraseNtfsUnusedAreas(vol_, size, block, blockSize, &why, &err)) {
    lastError_ = "Cannot erase the unused areas of " + devicePath_ + ": " + why;
    lastErrno_ = err != 0 ? err : EIO;
    return false;
  }
  return true;
}

std::string mountErrorReason(int err) {
  switch (err) {
    case EINVAL:
      return "it does not hold a valid NTFS file system";
    case EIO:
      return "its NTFS structures could not be read or are damaged";
    case EOPNOTSUPP:
      return "it was not shut down cleanly (Windows Fast Startup, hibernation or an unsafe removal); "
             "let Windows or chkdsk repair it first";
    case EPERM:
      return "Windows is hibernated on it; resume and shut down Windows first";
    case EBUSY:
      return "it is in use by a mount or another program";
    case EACCES:
      return "Insufficient rights to open it";
    case EROFS:
      return "it is read-only";
    case ENOMEM:
      return "there is not enough memory";
    default:
      return errnoText(err);
  }
}

}  // namespace

std::unique_ptr<VolumeFiles> openNtfsVolume(const std::string& devicePath, std::string* error) {
  std::string scratch;
  std::string& message = error != nullptr ? *error : scratch;
  message.clear();
  ntfs::installQuietLog();
  ntfs::clearLibraryMessage();
  if (devicePath.empty()) {
    message = "No device or image file was given for the NTFS volume.";
    return nullptr;
  }
  struct stat st {};
  if (stat(devicePath.c_str(), &st) != 0) {
    const int err = errno;
    message = err == EACCES ? "Insufficient rights to open " + devicePath + "."
                            : "Cannot open " + devicePath + ": " + errnoText(err) + ".";
    return nullptr;
  }
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    message = devicePath + " is neither a block device nor an image file.";
    return nullptr;
  }
  if (auto use = ntfs::findMountedUse(devicePath)) {
    message = "Refusing to write to " + devicePath + ": " + *use + ". Unmount it first.";
    return nullptr;
  }
  unsigned long mountFlags = 0;
  if (ntfs_check_if_mounted(devicePath.c_str(), &mountFlags) != 0) {
    message = "Cannot find out whether " + devicePath + " is mounted: " + errnoText(libraryErrno()) + ".";
    return nullptr;
  }
  if (mountFlags & NTFS_MF_MOUNTED) {
    message = "Refusing to write to " + devicePath + ": it is mounted. Unmount it first.";
    return nullptr;
  }

  ntfs_device* device = ntfs_device_alloc(devicePath.c_str(), 0, ntfs::exclusiveDeviceOperations(), nullptr);
  if (device == nullptr) {
    message = "Cannot open " + devicePath + ": there is not enough memory.";
    return nullptr;
  }
  errno = 0;
  ntfs_volume* vol = ntfs_device_mount(device, NTFS_MNT_EXCLUSIVE);
  if (vol == nullptr) {
    const int err = libraryErrno();
    ntfs_device_free(device);
    message = "Cannot open the NTFS volume " + devicePath + ": " + mountErrorReason(err) + ".";
    const std::string said = ntfs::lastLibraryMessage();
    if (!said.empty()) message += " (libntfs-3g: " + said + ")";
    return nullptr;
  }
  auto refuse = [&](const std::string& why) -> std::unique_ptr<VolumeFiles> {
    ntfs_umount(vol, FALSE);
    message = "Cannot open the NTFS volume " + devicePath + ": " + why + ".";
    return nullptr;
  };
  if (NVolReadOnly(vol)) return refuse("it could only be opened read-only");
  // Windows marks a volume dirty when it needs chkdsk; ntfs-3g refuses such a
  // volume for writing, and so do we.
  if (vol->flags & VOLUME_IS_DIRTY) return refuse("it is marked as needing a check; run chkdsk on it first");

  ntfs_create_lru_caches(vol);
  // Hidden entries must be listed (the scratch directory and its files are
  // hidden); the volume's own metafiles ($MFT, $Bitmap ...) must not.
  ntfs_set_shown_files(vol, FALSE, TRUE, FALSE);
  NVolClearCompression(vol);
  if (ntfs_volume_get_free_space(vol) != 0) return refuse("its cluster bitmap could not be read");
  return std::make_unique<NtfsVolume>(vol, devicePath);
}

std::optional<FreeSpace> readNtfsFreeSpace(const std::string& devicePath) {
  ntfs::installQuietLog();
  ntfs::clearLibraryMessage();
  if (devicePath.empty()) return std::nullopt;
  unsigned long mountFlags = 0;
  // A mounted volume is reached through its mount; its device may be stale.
  if (ntfs_check_if_mounted(devicePath.c_str(), &mountFlags) != 0 || (mountFlags & NTFS_MF_MOUNTED)) {
    return std::nullopt;
  }
  ntfs_device* device = ntfs_device_alloc(devicePath.c_str(), 0, ntfs::exclusiveDeviceOperations(), nullptr);
  if (device == nullptr) return std::nullopt;
  // Read-only: the device operations open it without O_EXCL and without a lock.
  ntfs_volume* vol = ntfs_device_mount(device, NTFS_MNT_RDONLY);
  if (vol == nullptr) {
    ntfs_device_free(device);
    return std::nullopt;
  }
  std::optional<FreeSpace> space;
  if (ntfs_volume_get_free_space(vol) == 0) {
    FreeSpace counted;
    const int64_t cluster = vol->cluster_size;
    counted.totalBytes = vol->nr_clusters * cluster;
    counted.totalFree = std::max<s64>(vol->free_clusters, 0) * cluster;
    counted.availableToCaller = counted.totalFree;
    space = counted;
  }
  ntfs_umount(vol, FALSE);
  return space;
}

std::string lastNtfsError(const VolumeFiles& files) {
  if (const auto* volume = dynamic_cast<const NtfsVolume*>(&files)) return volume->lastError();
  return {};
}

}  // namespace nullvane
