#include "platform/posix/mounted_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/core/errno_text.h"
#include "platform/core/positioned_io.h"
#include "platform/core/unique_fd.h"

namespace nullvane {

namespace {

// Other FUSE file systems report this type too, so openMountedVolume also probes the attribute
// below before it chooses NtfsXattr.
constexpr long kFuseMagic = 0x65735546;          // ntfs-3g mounts as fuseblk
constexpr const char* kNtfsAttribXattr = "system.ntfs_attrib_be";
constexpr uint64_t kDirectAlignment = 4096;      // O_DIRECT on 512- and 4096-byte sectors alike

// How hidden/archive bits reach this file system, if at all.
enum class AttributeStore { None, FatIoctl, NtfsXattr };

bool readFatAttributes(int fd, uint32_t* attributes) {
  uint32_t value = 0;
  if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &value) != 0) return false;
  *attributes = value;
  return true;
}

// The value is four bytes, most significant first: 00 00 20 22 gives 0x2022. Any other length
// counts as a failure and leaves *attributes untouched.
bool readNtfsAttributes(int fd, uint32_t* attributes) {
  unsigned char be[4];
  if (fgetxattr(fd, kNtfsAttribXattr, be, sizeof be) != static_cast<ssize_t>(sizeof be)) return false;
  *attributes = (uint32_t{be[0]} << 24) | (uint32_t{be[1]} << 16) | (uint32_t{be[2]} << 8) | uint32_t{be[3]};
  return true;
}

// The errno of the last call on a volume or one of its files that failed,
// shared by them so the volume can say why (0: none yet).
using ErrorSlot = std::shared_ptr<std::atomic<int>>;

// Returns false so that callers can write "call == 0 || failedWith(slot, errno)", which records
// only on failure. Error 0 becomes EIO, because 0 in the slot means that nothing has failed.
bool failedWith(const ErrorSlot& slot, int error) {
  slot->store(error != 0 ? error : EIO);
  return false;
}

// O_DIRECT takes only transfers whose offset, length and memory are aligned.
bool alignedForDirect(uint64_t offset, const void* data, size_t length) {
  // Offset 8192 with length 4096 passes if the memory is aligned too; length 6000 does not, and
  // that request takes the buffered descriptor.
  return offset % kDirectAlignment == 0 && length % kDirectAlignment == 0 &&
         reinterpret_cast<uintptr_t>(data) % kDirectAlignment == 0;
}

// buffered_ decides whether the file is open: the I/O methods test it first and close() releases
// it. direct_ is optional and refers to the same file.
class MountedFillFile final : public FillFile {
 public:
  MountedFillFile(UniqueFd buffered, UniqueFd direct, uint32_t clusterSize, AttributeStore store, ErrorSlot error)
      : buffered_(std::move(buffered)),
        direct_(std::move(direct)),
        clusterSize_(clusterSize),
        store_(store),
        error_(std::move(error)) {}
  // Does not sync: a caller that needs the data on the device, or wants to hear of a late write
  // error, has to call close() itself.
  ~MountedFillFile() override = default;

  // Returns the bytes written, which may be fewer than `length`, or a negative errno. After a
  // short count the caller continues at offset plus result.
  int64_t writeAt(uint64_t offset, const void* data, size_t length) override {
    if (!buffered_.valid()) return -EBADF;
    if (direct_.valid() && alignedForDirect(offset, data, length)) {
      const int64_t result = writeOn(direct_.get(), offset, data, length);
      // A file system (or a device) that refuses direct I/O for this
      // request gets ordinary writes from now on.
      if (result != -EINVAL) return result;
      direct_.reset();
    }
    // Repeats a request that direct I/O refused, so the caller does not see that EINVAL. Unaligned
    // requests also end up here, but they leave direct_ in place for later aligned ones.
    const int64_t result = writeOn(buffered_.get(), offset, data, length);
    if (result < 0) failedWith(error_, static_cast<int>(-result));
    return result;
  }

  bool sync() override {
    if (!buffered_.valid()) return failedWith(error_, EBADF);
    // Direct writes need this as well: O_DIRECT bypasses the page cache, but the data may still
    // sit in the device's own cache.
    return fdatasync(buffered_.get()) == 0 || failedWith(error_, errno);
  }

  // Meant to fetch the data from the device, not from memory, so call sync() first: dirty pages
  // would survive the drop below and answer the read. Unlike in writeAt, an EINVAL here does not
  // give up direct_.
  int64_t readBack(uint64_t offset, void* data, size_t length) override {
    if (!buffered_.valid()) return -EBADF;
    if (direct_.valid() && alignedForDirect(offset, data, length)) {
      const int64_t result = readOn(direct_.get(), offset, data, length);
      if (result != -EINVAL) return result;
    }
    // Synced pages are clean, and clean pages are dropped: the read that
    // follows has to go to the device.
    posix_fadvise(buffered_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    return readOn(buffered_.get(), offset, data, length);
  }

  bool truncate(uint64_t size) override {
    if (!buffered_.valid()) return failedWith(error_, EBADF);
    return ftruncate(buffered_.get(), static_cast<off_t>(size)) == 0 || failedWith(error_, errno);
  }

  uint64_t size() const override {
    struct stat st {};
    // 0 also stands for a closed file or a failed query, so it does not prove that the file is
    // empty.
    if (!buffered_.valid() || fstat(buffered_.get(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

  bool setAttributes(uint32_t attributes) override {
    return buffered_.valid() && setAttributesOn(buffered_.get(), store_, attributes, false);
  }

  uint32_t clusterSize() const override { return clusterSize_; }

  bool close() override {
    if (!buffered_.valid()) return failedWith(error_, EBADF);
    // Syncs before closing, while errors from delayed writes can still be collected. A failed sync
    // does not stop the close, but it makes the result false.
    const bool synced = fdatasync(buffered_.get()) == 0 || failedWith(error_, errno);
    direct_.reset();
    // release() gives up ownership before the close, so the descriptor is not closed a second time
    // even if ::close reports an error. A second call to close() then fails with EBADF.
    const bool closed = ::close(buffered_.release()) == 0 || failedWith(error_, errno);
    return synced && closed;
  }

  // Static because MountedVolume also uses it for entries it opens by path. With
  // AttributeStore::None it reports success without storing anything.
  static bool setAttributesOn(int fd, AttributeStore store, uint32_t attributes, bool directory) {
    switch (store) {
      case AttributeStore::FatIoctl: {
        // The directory bit follows what the entry really is, not what the caller passed.
        uint32_t value = attributes & ~uint32_t{kAttrDirectory};
        if (directory) value |= kAttrDirectory;
        return ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &value) == 0;
      }
      case AttributeStore::NtfsXattr: {
        const uint32_t value = attributes & ~uint32_t{kAttrDirectory};
        // Shifts make the byte order independent of the host: 0x2022 is stored as 00 00 20 22.
        const unsigned char be[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                     static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        if (fsetxattr(fd, kNtfsAttribXattr, be, sizeof be, 0) == 0) return true;
        // Another FUSE file system: it has no such bits, nothing to set.
        return errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENODATA;
      }
      case AttributeStore::None:
        return true;
    }
    return true;
  }

 private:
  static int64_t readOn(int fd, uint64_t offset, void* data, size_t length) {
    size_t done = 0;
    const int r = preadAll(fd, offset, data, length, &done);
    // Bytes read before an error win over the error: with `done` at 4096 the result is 4096, and
    // only with `done` at 0 is it the error.
    return r != 0 && done == 0 ? r : static_cast<int64_t>(done);
  }

  static int64_t writeOn(int fd, uint64_t offset, const void* data, size_t length) {
    for (;;) {
      const ssize_t written = pwrite(fd, data, length, static_cast<off_t>(offset));
      if (written >= 0) return written;
      // EINTR means that nothing was transferred yet, so repeating the whole request is correct.
      if (errno != EINTR) return -errno;
    }
  }

  UniqueFd buffered_;
  UniqueFd direct_;
  uint32_t clusterSize_;
  AttributeStore store_;
  ErrorSlot error_;
};

class MountedVolume final : public VolumeFiles {
 public:
  MountedVolume(UniqueFd root, dev_t device, AttributeStore store, uint32_t clusterSize)
      : root_(std::move(root)), device_(device), store_(store), clusterSize_(clusterSize) {}

  bool createDirectory(const std::string& path) override {
    std::string leaf;
    UniqueFd parent = openParent(path, &leaf);
    return parent.valid() && mkdirat(parent.get(), leaf.c_str(), 0755) == 0;
  }

  bool setAttributes(const std::string& path, uint32_t attributes) override {
    std::string leaf;
    UniqueFd parent = openParent(path, &leaf);
    if (!parent.valid()) return false;
    struct stat st {};
    if (fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Symbolic links, devices, pipes and sockets are refused before anything is opened or changed.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
    if (store_ == AttributeStore::None) {
      // Of the attributes only read-only has a place here: the write bits.
      const mode_t writable = S_IWUSR | S_IWGRP | S_IWOTH;
      const bool readOnly = (attributes & kAttrReadOnly) != 0;
      if (readOnly == ((st.st_mode & S_IWUSR) == 0)) return true;
      // Setting read-only clears all three write bits, but clearing it gives back only the
      // owner's: 0664 becomes 0444 and then 0644.
      const mode_t mode = readOnly ? (st.st_mode & ~writable) : (st.st_mode | S_IWUSR);
      return fchmodat(parent.get(), leaf.c_str(), mode & 07777, 0) == 0;
    }
    // O_NONBLOCK keeps the open from hanging if the name has become a pipe since the check above.
    UniqueFd entry(openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return entry.valid() && MountedFillFile::setAttributesOn(entry.get(), store_, attributes, S_ISDIR(st.st_mode));
  }

  std::optional<uint32_t> attributes(const std::string& path) override {
    std::string leaf;
    UniqueFd parent = openParent(path, &leaf);
    if (!parent.valid()) return std::nullopt;
    return attributesAt(parent.get(), leaf, nullptr);
  }

  std::unique_ptr<FillFile> createFile(const std::string& path) override {
    std::string leaf;
    UniqueFd parent = openParent(path, &leaf);
    // Has to come before the open, since O_TRUNC would already have emptied the old file, and a
    // privileged process is not stopped by mode bits. For a read-only entry readOnlyAt leaves
    // EACCES in errno.
    if (!parent.valid() || readOnlyAt(parent.get(), leaf)) {  // never replaced
      failedWith(error_, errno);
      return nullptr;
    }
    // An existing file is emptied and keeps its mode; 0600 applies only to a new one. Read access
    // is needed for readBack.
    UniqueFd file(openat(parent.get(), leaf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
      failedWith(error_, errno);
      return nullptr;
    }
    struct stat st {};
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // Not shared: other cooperating openers see the lock.
    flock(file.get(), LOCK_EX | LOCK_NB);
    UniqueFd direct;
    if (directAllowed_) {
      // Without O_CREAT, a name that has vanished in the meantime is not created again.
      direct = UniqueFd(openat(parent.get(), leaf.c_str(), O_RDWR | O_DIRECT | O_NOFOLLOW | O_CLOEXEC));
      struct stat other {};
      if (!direct.valid()) {
        // Only EINVAL turns direct I/O off for later files; after any other error just this file
        // goes without it.
        if (errno == EINVAL) directAllowed_ = false;  // the file system takes no O_DIRECT
      } else if (fstat(direct.get(), &other) != 0 || other.st_ino != st.st_ino || other.st_dev != st.st_dev) {
        direct.reset();  // the name was replaced in between; write only the file we created
      }
    }
    return std::make_unique<MountedFillFile>(std::move(file), std::move(direct), clusterSize_, store_, error_);
  }

  std::optional<std::vector<DirEntry>> list(const std::string& directory) override {
    UniqueFd dir = openDirectory(directory);
    if (!dir.valid()) return std::nullopt;
    // The stream owns the descriptor only on success; on null, `dir` still holds it and closes it.
    DIR* stream = fdopendir(dir.get());
    if (!stream) return std::nullopt;
    dir.release();  // closedir closes it
    std::vector<DirEntry> entries;
    while (dirent* e = readdir(stream)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = name;
      uint64_t size = 0;
      // An entry that disappears between readdir and this query is still listed, with attributes 0
      // and size 0.
      entry.attributes = attributesAt(dirfd(stream), name, &size).value_or(0);
      entry.size = size;
      entries.push_back(std::move(entry));
    }
    closedir(stream);
    return entries;
  }

  // A read-only entry stays, as on the offline volumes: unlinkat alone
  // would remove it whatever its mode.
  bool deleteFile(const std::string& path) override {
    std::string leaf;
    UniqueFd parent = openParent(path, &leaf);
    // With flags 0 unlinkat refuses directories, and it removes a symbolic link itself, not its
    // target.
    return parent.valid() && !readOnlyAt(parent.get(), leaf) && unlinkat(parent.get(), leaf.c_str(), 0) == 0;
  }

  bool removeDirectory(const std::string& path) override {
    std::string leaf;
    UniqueFd parent = openParent(path, &leaf);
    return parent.valid() && !readOnlyAt(parent.get(), leaf) && unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) == 0;
  }

  std::optional<FreeSpace> freeSpace() override {
    struct statvfs st {};
    if (fstatvfs(root_.get(), &st) != 0) return std::nullopt;
    // Block counts are in units of f_frsize. With 4096-byte units, f_bavail 90 and f_bfree 100
    // give 368640 bytes available to the caller and 409600 free; the difference is reserved for
    // privileged users.
    const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    FreeSpace space;
    space.availableToCaller = static_cast<int64_t>(st.f_bavail) * unit;
    space.totalBytes = static_cast<int64_t>(st.f_blocks) * unit;
    space.totalFree = static_cast<int64_t>(st.f_bfree) * unit;
    return space;
  }

  bool flush() override { return syncfs(root_.get()) == 0 || failedWith(error_, errno); }
  DiscardResult discardFreeSpace(const std::vector<ByteRange>& overwritten) override {
    (void)overwritten;  // the file system places its files; it trims what it has free
    return trimFreeSpace(root_.get());
  }

  VolumeFailure lastFailure() const override {
    // Successful calls do not reset the slot, so an earlier failure stays visible until another
    // one replaces it.
    const int error = error_->load();
    if (error == 0) return {};
    return {failureReasonOfErrno(error), errnoText(error)};
  }

 private:
  // Splits "a/b/c" into the opened directory "a/b" and the leaf "c". Every
  // step stays on this volume and follows no symbolic link, so nothing planted
  // on the volume can send a write elsewhere.
  UniqueFd openParent(const std::string& path, std::string* leaf) {
    // A path without a slash has the root as its parent. A trailing slash leaves an empty leaf,
    // which validName refuses.
    const size_t slash = path.rfind('/');
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!validName(*leaf)) return UniqueFd();
    return openDirectory(slash == std::string::npos ? std::string() : path.substr(0, slash));
  }

  UniqueFd openDirectory(const std::string& path) {
    // The walk starts on a duplicate, so moving on from a directory can close it without closing
    // root_. An empty path yields the root itself.
    UniqueFd current(dup(root_.get()));
    if (!current.valid()) return UniqueFd();
    size_t start = 0;
    // For "a/b" the steps are "a" (0 to 1) and "b" (2 to 3), and then start is 4 and the loop
    // ends. A leading or doubled slash gives an empty name and fails.
    while (start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string name = path.substr(start, end - start);
      start = end + 1;
      if (!validName(name)) return UniqueFd();
      UniqueFd next(openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      // A different device number means that another file system is mounted on this directory, so
      // the walk stops there.
      if (!next.valid() || fstat(next.get(), &st) != 0 || st.st_dev != device_) return UniqueFd();
      current = std::move(next);
    }
    return current;
  }

  // ".." could climb above the root, and a NUL would cut the name short in c_str(), so that the
  // name used would differ from the one checked.
  static bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
  }

  bool readOnlyAt(int dir, const std::string& name) {
    const auto attributes = attributesAt(dir, name, nullptr);
    // An entry that is missing or cannot be queried counts as not read-only; the caller's next
    // system call then meets the real error.
    if (!attributes || (*attributes & kAttrReadOnly) == 0) return false;
    errno = EACCES;
    return true;
  }

  // What the platform can tell of an entry's attributes; `size` if asked.
  std::optional<uint32_t> attributesAt(int dir, const std::string& name, uint64_t* size) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
    if (store_ != AttributeStore::None && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      UniqueFd entry(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      uint32_t stored = 0;
      if (entry.valid() && (store_ == AttributeStore::FatIoctl ? readFatAttributes(entry.get(), &stored)
                                                             : readNtfsAttributes(entry.get(), &stored))) {
        // Stored bits replace the read-only bit derived from the mode; only the directory bit is
        // kept from stat. If the entry cannot be opened or read, the mode-derived value stands.
        attributes = stored | (attributes & kAttrDirectory);
      }
    }
    return attributes;
  }

  UniqueFd root_;
  dev_t device_;
  AttributeStore store_;
  uint32_t clusterSize_;
  bool directAllowed_ = true;
  // Shared ownership keeps the slot valid for a file that outlives the volume.
  ErrorSlot error_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

// Returns null on failure, with the reason in *error if the caller passed a pointer.
std::unique_ptr<VolumeFiles> openMountedVolume(const std::string& mountPoint, std::string* error) {
  auto fail = [&](const std::string& text) -> std::unique_ptr<VolumeFiles> {
    if (error) *error = text;
    return nullptr;
  };
  // The mount point itself may be reached through symbolic links; only the walk below it refuses
  // them.
  UniqueFd root(open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return fail("cannot open " + mountPoint + ": " + errnoText(errno));
  struct stat st {};
  struct statfs fs {};
  struct statvfs vfs {};
  if (fstat(root.get(), &st) != 0 || fstatfs(root.get(), &fs) != 0 || fstatvfs(root.get(), &vfs) != 0) {
    return fail("cannot query " + mountPoint + ": " + errnoText(errno));
  }
  AttributeStore store = AttributeStore::None;
  if (fs.f_type == MSDOS_SUPER_MAGIC) {
    store = AttributeStore::FatIoctl;
  } else if (fs.f_type == kFuseMagic) {
    unsigned char probe[4];
    // A FUSE file system whose root does not return exactly four bytes here keeps
    // AttributeStore::None, which leaves only read-only, through the mode bits.
    if (fgetxattr(root.get(), kNtfsAttribXattr, probe, sizeof probe) == static_cast<ssize_t>(sizeof probe)) {
      store = AttributeStore::NtfsXattr;
    }
  }
  const auto cluster = static_cast<uint32_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
  return std::make_unique<MountedVolume>(std::move(root), st.st_dev, store, cluster);
}

}  // namespace nullvane
