#include "platform/fat/fat_device.h"

#include "platform/core/brief_holder.h"
#include "platform/core/device_broker.h"
#include "platform/core/device_size.h"
#include "platform/core/errno_text.h"
#include "platform/core/positioned_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nullvane::fat {

std::unique_ptr<FatDevice> FatDevice::open(const std::string& path, FatDirectIo directIo, std::string* error) {
  auto fail = [&](const std::string& text) -> std::unique_ptr<FatDevice> {
    if (error) *error = text;
    return nullptr;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("cannot find " + path + ": " + errnoText(errno));
  const bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISREG(st.st_mode)) return fail(path + " is neither a block device nor an image file");

  std::unique_ptr<FatDevice> dev(new FatDevice());
  dev->path_ = path;
  // O_EXCL on a block device fails while the kernel or another program
  // holds it (a mounted file system above all).
  // Non-blocking, so a path that has come to name a FIFO meanwhile cannot
  // hang us; what was opened is checked below before it is used.
  // A device someone probes just now is waited for (brief_holder.h); an
  // image is held only by another job, which is no brief holder.
  bool brokered = false;
  const auto tryOpen = [&] {
    dev->fd_.reset(openVolumeDevice(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (block ? O_EXCL : 0), &brokered));
    return dev->fd_ ? 0 : errno;
  };
  const int openError = block ? retryWhileHeldBriefly(tryOpen) : tryOpen();
  if (openError != 0) {
    const int err = openError;
    if (auto refused = lastBrokerFailure()) return fail(refused->message);
    if (err == EBUSY) return fail(path + " is in use (mounted, or opened by another program)");
    if (err == EACCES || err == EPERM) return fail("no permission to write to " + path);
    if (err == EROFS) return fail(path + " is read-only");
    return fail("cannot open " + path + ": " + errnoText(err));
  }
  struct stat what {};
  if (::fstat(dev->fd_.get(), &what) != 0 || S_ISBLK(what.st_mode) != block || (!block && !S_ISREG(what.st_mode))) {
    return fail(path + " changed while it was being opened; it is neither the block device nor the image file it was");
  }
  if (const int fileFlags = ::fcntl(dev->fd_.get(), F_GETFL); fileFlags >= 0) ::fcntl(dev->fd_.get(), F_SETFL, fileFlags & ~O_NONBLOCK);
  // udev takes a shared flock on a device while it probes it.
  const auto tryLock = [&] { return ::flock(dev->fd_.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
  if ((block ? retryWhileHeldBriefly(tryLock) : tryLock()) != 0) {
    return fail(path + " is in use by another program");
  }
  const auto size = deviceSize(dev->fd_.get());
  if (!size) return fail("cannot read the size of " + path + ": " + errnoText(errno));
  dev->size_ = *size;
  if (directIo == FatDirectIo::Always || (directIo == FatDirectIo::BlockDevices && block)) {
    // Reopening through our own descriptor reaches the very file we locked,
    // whatever happens to the path meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(dev->fd_.get());
    dev->directFd_.reset(::open(self.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT));
    // A device udisks2 opened for us can only be opened through it again
    // (the broker checks it is the same device).
    if (!dev->directFd_ && brokered && directIo == FatDirectIo::Always) {
      dev->directFd_.reset(openVolumeDevice(path, O_RDWR | O_DIRECT));
    }
  }
  return dev;
}

namespace {

// The volume's own allocation decides when the file system is full. A
// device (or the disk under an image file) that has no room for a block the
// volume still counts as free has failed that write: telling the caller
// "no space" would end a fill quietly with free space left unerased.
int deviceWriteError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG ? EIO : error;
}

}  // namespace

FatDevice::~FatDevice() = default;

int FatDevice::read(uint64_t offset, void* buffer, size_t length) const {
  if (offset > size_ || length > size_ - offset) return -EIO;
  size_t got = 0;
  if (const int r = preadAll(fd_.get(), offset, buffer, length, &got); r != 0) return r;
  return got == length ? 0 : -EIO;
}

int FatDevice::readFromMedium(uint64_t offset, void* buffer, size_t length) const {
  if (offset > size_ || length > size_ - offset) return -EIO;
  posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  return read(offset, buffer, length);
}

int FatDevice::writeAll(int fd, uint64_t offset, const uint8_t* data, size_t length) {
  size_t done = 0;
  if (const int r = pwriteAll(fd, offset, data, length, &done); r != 0) return -deviceWriteError(-r);
  return done == length ? 0 : -EIO;
}

int FatDevice::write(uint64_t offset, const void* data, size_t length) {
  if (offset > size_ || length > size_ - offset) return -EIO;
  return writeAll(fd_.get(), offset, static_cast<const uint8_t*>(data), length);
}

int FatDevice::stream(uint64_t offset, const uint8_t* data, size_t length) {
  if (int r = writeAll(fd_.get(), offset, data, length); r != 0) return r;
  if (!streaming_) return 0;
  const auto off = static_cast<off64_t>(offset);
  const auto len = static_cast<off64_t>(length);
  if (::sync_file_range(fd_.get(), off, len, SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno == EIO || errno == ENOSPC) return -deviceWriteError(errno);
    streaming_ = false;  // no writeback ranges here (ESPIPE, EINVAL): plain writes
    inFlight_.clear();
    inFlightBytes_ = 0;
    return 0;
  }
  inFlight_.push_back({offset, length});
  inFlightBytes_ += length;
  while (inFlightBytes_ > kMaxInFlight && inFlight_.size() > 1) {
    const Range old = inFlight_.front();
    inFlight_.pop_front();
    inFlightBytes_ -= old.length;
    const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd_.get(), static_cast<off64_t>(old.offset), static_cast<off64_t>(old.length), flags) != 0 &&
        (errno == EIO || errno == ENOSPC)) {
      return -deviceWriteError(errno);
    }
  }
  return 0;
}

int FatDevice::writeDirect(uint64_t offset, const uint8_t* data, size_t length) {
  const bool aligned = reinterpret_cast<uintptr_t>(data) % kDirectAlignment == 0;
  if (!aligned && !bounce_) {
    bounce_.reset(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlignment, kBounceBytes)));
    // Without the memory for it, the page cache takes the data as it would
    // on a medium without direct I/O.
    if (!bounce_) return stream(offset, data, length);
  }
  for (size_t done = 0; done < length;) {
    const size_t n = aligned ? length - done : std::min(kBounceBytes, length - done);
    if (!aligned) std::memcpy(bounce_.get(), data + done, n);
    const int r = writeAll(directFd_.get(), offset + done, aligned ? data + done : bounce_.get(), n);
    if (r == -EINVAL) {
      // This file system takes no direct I/O (or not at this alignment):
      // streamed writes from here on, starting with the rest of this one.
      directFd_.reset();
      return stream(offset + done, data + done, length - done);
    }
    if (r != 0) return r;
    done += n;
  }
  return 0;
}

int FatDevice::writeData(uint64_t offset, const uint8_t* data, size_t length) {
  if (offset > size_ || length > size_ - offset) return -EIO;
  if (!directFd_) return stream(offset, data, length);
  const size_t a = kDirectAlignment;
  size_t head = static_cast<size_t>((a - offset % a) % a);
  if (head > length) head = length;
  const size_t middle = (length - head) / a * a;
  if (middle == 0) return stream(offset, data, length);
  if (head != 0) {
    if (int r = writeAll(fd_.get(), offset, data, head); r != 0) return r;
  }
  if (int r = writeDirect(offset + head, data + head, middle); r != 0) return r;
  const size_t tail = length - head - middle;
  if (tail != 0) return writeAll(fd_.get(), offset + head + middle, data + head + middle, tail);
  return 0;
}

int FatDevice::sync() {
  inFlight_.clear();
  inFlightBytes_ = 0;
  while (::fdatasync(fd_.get()) != 0) {
    if (errno != EINTR) return -deviceWriteError(errno);
  }
  return 0;
}

}  // namespace nullvane::fat
