#include "platform/ntfs/device_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/core/brief_holder.h"
#include "platform/core/device_broker.h"
#include "platform/core/unique_fd.h"
#include "platform/ntfs/ntfs_lib.h"

namespace nullvane::ntfs {
namespace {

struct DeviceState {
  UniqueFd fd;
  UniqueFd backingFd;  // the image behind a loop device, locked for as long as we use it
  UniqueFd directFd;   // O_DIRECT writes of large aligned ranges, on a block device we hold exclusively
};

// File data goes to a block device past the page cache: through the cache
// the kernel spends half the fill allocating and writing back pages, and a
// fill would push everything else out of memory. Only large aligned writes
// (the library's writes of whole runs of fill data) qualify; the records
// and bitmaps it rewrites in small pieces stay buffered, where a read soon
// after finds them. A direct write writes back and drops the cached pages
// of its range first, so the two paths never disagree about a byte.
constexpr uint64_t kDirectAlignment = 4096;  // suits every logical sector size a disk reports
constexpr uint64_t kDirectMinimum = 64 * 1024;

// A loop device's backing file, from sysfs; empty for any other device.
std::string loopBackingFile(dev_t device) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(device), minor(device));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return {};
  char line[4096];
  std::string backing;
  if (std::fgets(line, sizeof line, file) != nullptr) {
    backing = line;
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
  }
  std::fclose(file);
  return backing;
}

// The same volume may be reached through an image file and through a loop
// device backed by it. Each path locks its own inode, so a read lock on the
// backing file makes the two paths exclude each other as well.
// False (errno EBUSY) when another holder's lock is on the image; `held` is
// left empty where there is nothing to lock.
bool lockBackingFile(dev_t device, UniqueFd* held) {
  const std::string backing = loopBackingFile(device);
  if (backing.empty()) return true;
  UniqueFd file(open(backing.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return true;  // not ours to lock (another namespace, gone): nothing to protect
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(file.get(), F_OFD_SETLK, &lock) != 0) {
    errno = EBUSY;
    return false;
  }
  *held = std::move(file);
  return true;
}

DeviceState* stateOf(ntfs_device* dev) { return static_cast<DeviceState*>(dev->d_private); }

int openDevice(ntfs_device* dev, int flags) {
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  const bool writable = (flags & O_ACCMODE) == O_RDWR;

  struct stat named {};
  if (stat(dev->d_name, &named) != 0) return -1;
  // Non-blocking, so a path that has come to name a FIFO cannot hang us, and
  // judged by what was opened (fstat), not by what the name said a moment before.
  int openFlags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_EXCL on a block device asks the kernel for an exclusive claim, which
  // fails with EBUSY while anything mounts or holds the device. On a regular
  // file without O_CREAT it would mean nothing, so it is left out there.
  if (S_ISBLK(named.st_mode) && writable) openFlags |= O_EXCL;
  // A device the user may not open comes from udisks2, when it is there.
  // A device someone probes just now is waited for (brief_holder.h).
  UniqueFd fd;
  const auto tryOpen = [&] {
    fd.reset(nullvane::openVolumeDevice(dev->d_name, openFlags));
    return fd ? 0 : errno;
  };
  if (const int err = (openFlags & O_EXCL) ? retryWhileHeldBriefly(tryOpen) : tryOpen(); err != 0) {
    errno = err;
    return -1;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) ||
      S_ISBLK(st.st_mode) != S_ISBLK(named.st_mode)) {
    errno = ENODEV;
    return -1;
  }
  const int fileFlags = fcntl(fd.get(), F_GETFL);
  if (fileFlags >= 0) fcntl(fd.get(), F_SETFL, fileFlags & ~O_NONBLOCK);
  const bool block = S_ISBLK(st.st_mode);
  if (block) NDevSetBlock(dev);

  // A reader takes no lock: a read-only look (a free-space query) must never
  // keep a job from opening the volume for writing.
  if (writable) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
      const int err = (errno == EACCES || errno == EAGAIN) ? EBUSY : errno;
      fd.reset();
      errno = err;
      return -1;
    }
  }
  UniqueFd backingFd;
  if (block && writable && !lockBackingFile(st.st_rdev, &backingFd)) return -1;
  auto* state = new (std::nothrow) DeviceState{std::move(fd), std::move(backingFd), UniqueFd()};
  if (state == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // Only a writer holding a block device exclusively (nothing mounts it)
  // writes past the cache. Reopened through our own descriptor: the very
  // device we locked, whatever happens to the path meanwhile. A device that
  // refuses O_DIRECT keeps every write buffered.
  if (block && writable) {
    const std::string self = "/proc/self/fd/" + std::to_string(state->fd.get());
    state->directFd.reset(open(self.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT));
  }
  dev->d_private = state;
  if (!writable) NDevSetReadOnly(dev);
  NDevSetOpen(dev);
  return 0;
}

// The volume's own allocation decides when NTFS is full. A device (or the
// disk under an image file) without room for a cluster the volume counts as
// free has failed that write; passing "no space" up would end a fill quietly
// with free space left unerased.
void reportDeviceWriteError() {
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) errno = EIO;
}

int syncDevice(ntfs_device* dev) {
  if (NDevReadOnly(dev)) return 0;
  int rc;
  do {
    rc = fdatasync(stateOf(dev)->fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    reportDeviceWriteError();
    return -1;
  }
  NDevClearDirty(dev);
  return 0;
}

int closeDevice(ntfs_device* dev) {
  if (!NDevOpen(dev)) {
    errno = EBADF;
    return -1;
  }
  if (NDevDirty(dev) && syncDevice(dev) != 0) return -1;
  DeviceState* state = stateOf(dev);
  // Closing the descriptor drops the lock with it.
  const bool closed = state->fd.closeChecked();
  const int closeErrno = errno;
  NDevClearOpen(dev);
  delete state;
  dev->d_private = nullptr;
  errno = closeErrno;
  return closed ? 0 : -1;
}

s64 seekDevice(ntfs_device* dev, s64 offset, int whence) { return lseek(stateOf(dev)->fd.get(), offset, whence); }

s64 readDevice(ntfs_device* dev, void* buf, s64 count) {
  ssize_t n;
  do {
    n = read(stateOf(dev)->fd.get(), buf, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  return n;
}

// A read-only device refuses every write with EROFS; any other is marked
// dirty before the first byte goes out.
bool admitWrite(ntfs_device* dev) {
  if (NDevReadOnly(dev)) {
    errno = EROFS;
    return false;
  }
  NDevSetDirty(dev);
  return true;
}

s64 writeDevice(ntfs_device* dev, const void* buf, s64 count) {
  if (!admitWrite(dev)) return -1;
  ssize_t n;
  do {
    n = write(stateOf(dev)->fd.get(), buf, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  return n;
}

s64 preadDevice(ntfs_device* dev, void* buf, s64 count, s64 offset) {
  ssize_t n;
  do {
    n = pread(stateOf(dev)->fd.get(), buf, static_cast<size_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool directWritable(const DeviceState* state, const void* buf, s64 count, s64 offset) {
  return state->directFd && count >= static_cast<s64>(kDirectMinimum) && offset >= 0 &&
         static_cast<uint64_t>(offset) % kDirectAlignment == 0 && static_cast<uint64_t>(count) % kDirectAlignment == 0 &&
         reinterpret_cast<uintptr_t>(buf) % kDirectAlignment == 0;
}

s64 pwriteDevice(ntfs_device* dev, const void* buf, s64 count, s64 offset) {
  if (!admitWrite(dev)) return -1;
  DeviceState* state = stateOf(dev);
  ssize_t n;
  if (directWritable(state, buf, count, offset)) {
    do {
      n = pwrite(state->directFd.get(), buf, static_cast<size_t>(count), offset);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || errno != EINVAL) {
      if (n < 0) reportDeviceWriteError();
      return n;
    }
    // The device takes no direct writes (or not at this alignment): every
    // write buffered from here on.
    state->directFd.reset();
  }
  do {
    n = pwrite(state->fd.get(), buf, static_cast<size_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) reportDeviceWriteError();
  return n;
}

int statDevice(ntfs_device* dev, struct stat* buf) { return fstat(stateOf(dev)->fd.get(), buf); }

// The library asks block devices for their size, sector size and geometry.
// It also sets the device's soft block size to the volume's sector size
// (BLKBSZSET, 512): our reads and writes go through pread and pwrite, which
// need no such thing, while buffered writes at a block size of 512 cost the
// kernel over twice those at the 4096 the device had, for the whole job and
// for every other user of the device. The device keeps its own.
int ioctlDevice(ntfs_device* dev, unsigned long request, void* argp) {
  if (request == BLKBSZSET) return 0;
  return ioctl(stateOf(dev)->fd.get(), request, argp);
}

ntfs_device_operations gOperations = {
    openDevice,  closeDevice, seekDevice, readDevice, writeDevice,
    preadDevice, pwriteDevice, syncDevice, statDevice, ioctlDevice,
};

}  // namespace

ntfs_device_operations* exclusiveDeviceOperations() { return &gOperations; }

bool writesDirect(::ntfs_device* dev) {
  if (dev == nullptr || dev->d_ops != &gOperations || !NDevOpen(dev) || dev->d_private == nullptr) return false;
  return static_cast<bool>(stateOf(dev)->directFd);
}

int deviceDescriptor(::ntfs_device* dev) {
  if (dev == nullptr || dev->d_ops != &gOperations || !NDevOpen(dev) || dev->d_private == nullptr) return -1;
  return stateOf(dev)->fd.get();
}

}  // namespace nullvane::ntfs
