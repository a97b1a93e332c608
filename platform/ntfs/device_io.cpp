#include "platform/ntfs/device_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "platform/core/device_broker.h"
#include "platform/ntfs/ntfs_lib.h"

namespace nullvane::ntfs {
namespace {

struct DeviceState {
  int fd = -1;
  int backingFd = -1;  // the image behind a loop device, locked for as long as we use it
};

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
int lockBackingFile(dev_t device) {
  const std::string backing = loopBackingFile(device);
  if (backing.empty()) return -1;
  int fd = open(backing.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;  // not ours to lock (another namespace, gone): nothing to protect
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    errno = EBUSY;
    return -2;
  }
  return fd;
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
  const int fd = nullvane::openVolumeDevice(dev->d_name, openFlags);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) ||
      S_ISBLK(st.st_mode) != S_ISBLK(named.st_mode)) {
    close(fd);
    errno = ENODEV;
    return -1;
  }
  const int fileFlags = fcntl(fd, F_GETFL);
  if (fileFlags >= 0) fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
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
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int err = (errno == EACCES || errno == EAGAIN) ? EBUSY : errno;
      close(fd);
      errno = err;
      return -1;
    }
  }
  int backingFd = -1;
  if (block && writable) {
    backingFd = lockBackingFile(st.st_rdev);
    if (backingFd == -2) {
      close(fd);
      errno = EBUSY;
      return -1;
    }
  }
  auto* state = static_cast<DeviceState*>(std::malloc(sizeof(DeviceState)));
  if (state == nullptr) {
    close(fd);
    if (backingFd >= 0) close(backingFd);
    errno = ENOMEM;
    return -1;
  }
  state->fd = fd;
  state->backingFd = backingFd;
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
    rc = fdatasync(stateOf(dev)->fd);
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
  int rc = close(state->fd);
  if (state->backingFd >= 0) close(state->backingFd);
  NDevClearOpen(dev);
  std::free(state);
  dev->d_private = nullptr;
  return rc == 0 ? 0 : -1;
}

s64 seekDevice(ntfs_device* dev, s64 offset, int whence) { return lseek(stateOf(dev)->fd, offset, whence); }

s64 readDevice(ntfs_device* dev, void* buf, s64 count) {
  ssize_t n;
  do {
    n = read(stateOf(dev)->fd, buf, static_cast<size_t>(count));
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
    n = write(stateOf(dev)->fd, buf, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  return n;
}

s64 preadDevice(ntfs_device* dev, void* buf, s64 count, s64 offset) {
  ssize_t n;
  do {
    n = pread(stateOf(dev)->fd, buf, static_cast<size_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

s64 pwriteDevice(ntfs_device* dev, const void* buf, s64 count, s64 offset) {
  if (!admitWrite(dev)) return -1;
  ssize_t n;
  do {
    n = pwrite(stateOf(dev)->fd, buf, static_cast<size_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) reportDeviceWriteError();
  return n;
}

int statDevice(ntfs_device* dev, struct stat* buf) { return fstat(stateOf(dev)->fd, buf); }

// The library asks block devices for their size, sector size and geometry.
// It also sets the device's soft block size to the volume's sector size
// (BLKBSZSET, 512): our reads and writes go through pread and pwrite, which
// need no such thing, while buffered writes at a block size of 512 cost the
// kernel over twice those at the 4096 the device had, for the whole job and
// for every other user of the device. The device keeps its own.
int ioctlDevice(ntfs_device* dev, unsigned long request, void* argp) {
  if (request == BLKBSZSET) return 0;
  return ioctl(stateOf(dev)->fd, request, argp);
}

ntfs_device_operations gOperations = {
    openDevice,  closeDevice, seekDevice, readDevice, writeDevice,
    preadDevice, pwriteDevice, syncDevice, statDevice, ioctlDevice,
};

}  // namespace

ntfs_device_operations* exclusiveDeviceOperations() { return &gOperations; }

int deviceDescriptor(::ntfs_device* dev) {
  if (dev == nullptr || dev->d_ops != &gOperations || !NDevOpen(dev) || dev->d_private == nullptr) return -1;
  return stateOf(dev)->fd;
}

}  // namespace nullvane::ntfs
