#include "platform/system/raw_disk.h"

#include "platform/core/device_broker.h"
#include "platform/core/device_size.h"
#include "platform/core/errno_text.h"
#include "platform/core/positioned_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nullvane {

namespace {

// The one set of flags this class ever opens with. No exclusive flag, so a
// mounted volume stays usable by everyone else while we look at it.
// O_NONBLOCK: a path that has come to name a FIFO must not hang the reader;
// fstat below refuses it. Reads of block devices and files ignore the flag.
constexpr int kRawOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
static_assert((kRawOpenFlags & O_ACCMODE) == O_RDONLY, "the raw reader must never open for writing");

std::string openFailure(const std::string& path, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "Insufficient Rights: " + path + " can only be read with administrator (root) rights or as a member of its group.";
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return "There is no disk at " + path + " (it may have been removed).";
    case ENOMEDIUM:
      return "No disk present in " + path + ".";
    default:
      return "Could not open " + path + " for reading: " + errnoText(error) + ".";
  }
}

}  // namespace

RawDisk::RawDisk(UniqueFd fd, uint32_t sectorSize, uint64_t sizeBytes)
    : fd_(std::move(fd)), sectorSize_(sectorSize), sizeBytes_(sizeBytes) {}

RawDisk::~RawDisk() = default;

std::unique_ptr<RawDisk> RawDisk::open(const std::string& path, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  if (path.empty()) {
    message = "No device or image was given to read from.";
    return nullptr;
  }
  UniqueFd fd(openVolumeDevice(path, kRawOpenFlags));
  if (!fd) {
    const auto refused = lastBrokerFailure();
    message = refused ? refused->message + "." : openFailure(path, errno);
    return nullptr;
  }
  // Belt and braces: whatever the flags above become in future, a descriptor
  // that could write never leaves this function.
  const int mode = fcntl(fd.get(), F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) != O_RDONLY) {
    message = "Refusing to read " + path + ": it was not opened read-only.";
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    message = "Could not examine " + path + ": " + errnoText(errno) + ".";
    return nullptr;
  }
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    message = path + " is neither a block device nor an image file.";
    return nullptr;
  }
  uint32_t sectorSize = 512;
  if (S_ISBLK(st.st_mode)) {
    int logical = 0;
    if (ioctl(fd.get(), BLKSSZGET, &logical) != 0 || logical <= 0) {
      message = "Could not ask " + path + " for its sector size: " + errnoText(errno) + ".";
      return nullptr;
    }
    sectorSize = static_cast<uint32_t>(logical);
  }
  const auto size = deviceSize(fd.get(), st);
  if (!size) {
    message = "Could not ask " + path + " for its size: " + errnoText(errno) + ".";
    return nullptr;
  }
  return std::unique_ptr<RawDisk>(new RawDisk(std::move(fd), sectorSize, *size));
}

bool RawDisk::readAt(uint64_t offset, void* buffer, size_t length, std::string* error) const {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  if (length == 0) return true;
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
    message = "The range to read lies beyond any disk.";
    return false;
  }
  size_t done = 0;
  if (const int r = preadAll(fd_.get(), offset, buffer, length, &done); r != 0) {
    message = "Read error at byte " + std::to_string(offset + done) + ": " + errnoText(-r) + ".";
    return false;
  }
  if (done < length) {
    message = "Only " + std::to_string(done) + " of " + std::to_string(length) + " bytes could be read at byte " +
              std::to_string(offset) + ": the end of the disk was reached.";
    return false;
  }
  return true;
}

}  // namespace nullvane
