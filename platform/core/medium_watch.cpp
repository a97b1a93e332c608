#include "platform/core/medium_watch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/core/positioned_io.h"

namespace nullvane {

namespace {

bool mediumSize(int fd, const struct stat& st, uint64_t* size) {
  if (S_ISBLK(st.st_mode)) return ::ioctl(fd, BLKGETSIZE64, size) == 0;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The image file behind a loop device as sysfs names it (with " (deleted)"
// once it is gone); empty for any other device.
std::string loopBackingFile(dev_t rdev) {
  std::ifstream in("/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)) +
                   "/loop/backing_file");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

std::string bytesText(uint64_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

MediumWatch::MediumWatch(int fd, std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return;
  uint64_t size = 0;
  if (!mediumSize(fd, st, &size)) return;
  fd_ = fd;
  blockDevice_ = S_ISBLK(st.st_mode);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  rdev_ = st.st_rdev;
  size_ = size;
  if (blockDevice_) loopBacking_ = loopBackingFile(rdev_);
}

std::vector<uint8_t> MediumWatch::readSector(uint64_t offset, size_t length) const {
  if (fd_ < 0) return {};
  // What the volume wrote is synced; the cached copy goes, so the device
  // (or the file system under the image) answers.
  ::fdatasync(fd_);
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  std::vector<uint8_t> bytes(length);
  size_t got = 0;
  if (preadAll(fd_, offset, bytes.data(), length, &got) != 0 || got != length) return {};
  return bytes;
}

std::string MediumWatch::identityChange() const {
  struct stat now {};
  if (::fstat(fd_, &now) != 0) return "it can no longer be asked for its state (" + std::string(std::strerror(errno)) + ")";
  const std::string what = blockDevice_ ? "the device " + path_ : "the image file " + path_;
  uint64_t size = 0;
  if (!mediumSize(fd_, now, &size)) return what + " no longer tells its size";
  if (!blockDevice_ && now.st_nlink == 0) return what + " was deleted";
  if (size != size_) return what + " changed its size from " + bytesText(size_) + " to " + bytesText(size);
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return what + " is gone from its place";
  const bool same = blockDevice_ ? S_ISBLK(named.st_mode) && named.st_rdev == rdev_
                                 : S_ISREG(named.st_mode) && named.st_dev == dev_ && named.st_ino == ino_;
  if (!same) return "the name " + path_ + " now stands for another " + (blockDevice_ ? "device" : "file");
  if (blockDevice_ && !loopBacking_.empty()) {
    const std::string backing = loopBackingFile(rdev_);
    if (backing != loopBacking_) return "the image file " + loopBacking_ + " behind " + path_ + " was deleted or replaced";
  }
  return {};
}

std::string MediumWatch::changes(const std::vector<ExpectedSector>& sectors) const {
  if (fd_ < 0) return {};
  if (std::string change = identityChange(); !change.empty()) return change;
  for (const ExpectedSector& sector : sectors) {
    if (sector.bytes.empty()) continue;
    const std::vector<uint8_t> now = readSector(sector.offset, sector.bytes.size());
    if (now.empty()) return sector.name + " at byte " + std::to_string(sector.offset) + " can no longer be read";
    if (now != sector.bytes) return sector.name + " at byte " + std::to_string(sector.offset) + " no longer reads back as written";
  }
  return {};
}

}  // namespace nullvane
