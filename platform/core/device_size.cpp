/*
 * Sizes an open descriptor by its file type; the one-argument form runs fstat and hands its result
 * to the other.
 */
#include "platform/core/device_size.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace nullvane {

std::optional<uint64_t> deviceSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return deviceSize(fd, st);
}

std::optional<uint64_t> deviceSize(int fd, const struct stat& st) {
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return std::nullopt;
    return bytes;
  }
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  // No call has failed on this path, so errno must be set by hand.
  errno = ENODEV;
  return std::nullopt;
}

}  // namespace nullvane
