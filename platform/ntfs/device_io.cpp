#include "platform/ntfs/device_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/ntfs/ntfs_lib.h"

namespace nullvane::ntfs {
namespace {

struct DeviceState {
  int fd = -1;
};

DeviceState* stateOf(ntfs_device* dev) { return static_cast<DeviceState*>(dev->d_private); }

int openDevice(ntfs_device* dev, int flags) {
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  struct stat st {};
  if (stat(dev->d_name, &st) != 0) return -1;
  const bool writable = (flags & O_ACCMODE) == O_RDWR;
  const bool block = S_ISBLK(st.st_mode);
  if (block) NDevSetBlock(dev);

  int openFlags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  // O_EXCL on a block device asks the kernel for an exclusive claim, which
  // fails with EBUSY while anything mounts or holds the device. On a regular
  // file without O_CREAT it would mean nothing, so it is left out there.
  if (block && writable) openFlags |= O_EXCL;
  int fd;
  do {
    fd = open(dev->d_name, openFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;

  struct flock lock {};
  lock.l_type = writable ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = (errno == EACCES || errno == EAGAIN) ? EBUSY : errno;
    close(fd);
    errno = err;
    return -1;
  }
  auto* state = static_cast<DeviceState*>(std::malloc(sizeof(DeviceState)));
  if (state == nullptr) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  state->fd = fd;
  dev->d_private = state;
  if (!writable) NDevSetReadOnly(dev);
  NDevSetOpen(dev);
  return 0;
}

int syncDevice(ntfs_device* dev) {
  if (NDevReadOnly(dev)) return 0;
  int rc;
  do {
    rc = fdatasync(stateOf(dev)->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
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

s64 writeDevice(ntfs_device* dev, const void* buf, s64 count) {
  if (NDevReadOnly(dev)) {
    errno = EROFS;
    return -1;
  }
  NDevSetDirty(dev);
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
  if (NDevReadOnly(dev)) {
    errno = EROFS;
    return -1;
  }
  NDevSetDirty(dev);
  ssize_t n;
  do {
    n = pwrite(stateOf(dev)->fd, buf, static_cast<size_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

int statDevice(ntfs_device* dev, struct stat* buf) { return fstat(stateOf(dev)->fd, buf); }

// The library asks block devices for their size, sector size and geometry.
int ioctlDevice(ntfs_device* dev, unsigned long request, void* argp) {
  return ioctl(stateOf(dev)->fd, request, argp);
}

ntfs_device_operations gOperations = {
    openDevice,  closeDevice, seekDevice, readDevice, writeDevice,
    preadDevice, pwriteDevice, syncDevice, statDevice, ioctlDevice,
};

}  // namespace

ntfs_device_operations* exclusiveDeviceOperations() { return &gOperations; }

}  // namespace nullvane::ntfs
