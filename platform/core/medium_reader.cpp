#include "platform/core/medium_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/device_broker.h"
#include "platform/core/positioned_io.h"

namespace nullvane {

std::unique_ptr<MediumReader> MediumReader::open(const std::string& path, int* error) {
  std::unique_ptr<MediumReader> reader(new MediumReader());
  reader->path_ = path;
  // The job's held descriptor when `path` names it (as a user the device
  // itself can only be opened through udisks2).
  reader->fd_.reset(openVolumeDevice(path, O_RDONLY | O_CLOEXEC));
  if (!reader->fd_) {
    if (error) *error = errno;
    return nullptr;
  }
  // A file system without direct I/O (tmpfs, some FUSE ones) refuses the
  // flag here or at the first read; the cached reads then do.
  reader->direct_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
  return reader;
}

MediumReader::~MediumReader() = default;

int MediumReader::sync() {
  while (::fdatasync(fd_.get()) != 0) {
    // A descriptor that cannot be synced (a pipe, some FUSE file systems)
    // has nothing cached to sync.
    if (errno == EINVAL || errno == EROFS) return 0;
    if (errno != EINTR) return -errno;
  }
  return 0;
}

int MediumReader::syncRange(uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(fd_.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length), flags) != 0) {
    if (errno == EINTR) continue;
    if (errno == EIO || errno == ENOSPC) return -errno;
    return sync();  // no writeback ranges here (ESPIPE, EINVAL)
  }
  return 0;
}

void MediumReader::startWriteback(uint64_t offset, uint64_t length) {
  // A failure shows in the syncRange() that follows.
  if (length != 0) {
    ::sync_file_range(fd_.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
  }
}

int64_t MediumReader::read(uint64_t offset, size_t length, uint8_t* buffer) {
  if (length == 0) return 0;
  if (direct_) {
    const uint64_t start = offset / kAlignment * kAlignment;
    const uint64_t end = (offset + length + kAlignment - 1) / kAlignment * kAlignment;
    const size_t head = static_cast<size_t>(offset - start);
    size_t got = 0;
    const int r = preadAll(direct_.get(), start, buffer, static_cast<size_t>(end - start), &got);
    if (r == 0 || got >= head + length) {
      // The aligned end may lie past the medium's last byte.
      if (got >= head + length) return static_cast<int64_t>(head);
      return -EIO;
    }
    if (r != -EINVAL) return r;
    direct_.reset();  // no direct reads here (or not at this alignment)
  }
  return readCached(offset, length, buffer);
}

int64_t MediumReader::readCached(uint64_t offset, size_t length, uint8_t* buffer) {
  // Only clean pages can be dropped: the caller has synced the range.
  posix_fadvise(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  size_t got = 0;
  if (int r = preadAll(fd_.get(), offset, buffer, length, &got); r != 0) return r;
  return got == length ? 0 : -EIO;
}

}  // namespace nullvane
