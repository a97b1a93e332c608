#include "platform/core/medium_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/core/positioned_io.h"

namespace nullvane {

namespace {

// The image file behind a loop device as sysfs names it (with " (deleted)"
// once it is gone); empty for any other device.
std::string loopBackingFile(uint64_t rdev) {
  const auto dev = static_cast<dev_t>(rdev);
  std::ifstream in("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) +
                   "/loop/backing_file");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

// The name the user knows: a held descriptor ("/proc/self/fd/7") stands
// for the file or device it was opened on.
std::string nameBehind(const std::string& path) {
  if (descriptorOfPath(path) < 0) return path;
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  return std::string(target, static_cast<size_t>(n));
}

}  // namespace

MediumWatch::MediumWatch(int fd, const std::string& path) {
  if (fd < 0) return;
  auto identity = identityOfDescriptor(fd, nameBehind(path), nullptr);
  if (!identity || identity->kind == TargetIdentity::Kind::Directory) return;
  fd_ = fd;
  start_ = std::move(*identity);
  if (start_.kind == TargetIdentity::Kind::Block) loopBacking_ = loopBackingFile(start_.device);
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
  std::string error;
  const auto now = identityOfDescriptor(fd_, start_.path, &error);
  if (!now) return error;
  if (std::string change = nullvane::identityChange(start_, *now); !change.empty()) return change;
  const bool file = start_.kind == TargetIdentity::Kind::File;
  struct stat held {};
  if (file && ::fstat(fd_, &held) == 0 && held.st_nlink == 0) return "the image file " + start_.path + " was deleted";
  // The name still leads to what the job writes to.
  struct stat named {};
  if (::stat(start_.path.c_str(), &named) != 0) return start_.path + " is gone from its place";
  if (!start_.sameObject(named)) {
    return file ? "another file is at " + start_.path + " now" : start_.path + " is a different device now";
  }
  if (!loopBacking_.empty() && loopBackingFile(start_.device) != loopBacking_) {
    return "the image file " + loopBacking_ + " behind " + start_.path + " was deleted or replaced";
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
