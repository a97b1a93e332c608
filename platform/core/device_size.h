#pragma once
// The size of what a descriptor was opened on, the one way every layer asks:
// a block device answers BLKGETSIZE64, an image file its length. A size that
// cannot be told is an error for the caller to report, never a size of 0: a
// volume taken to be empty would have its tail left unerased, and one taken
// to end at 0 could not be checked against its own boot sector.

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace nullvane {

// nullopt with errno set: fstat's or the ioctl's, or ENODEV for something
// that is neither a block device nor a regular file (a FIFO, a directory).
std::optional<uint64_t> deviceSize(int fd);
// The same for a descriptor the caller has examined already.
std::optional<uint64_t> deviceSize(int fd, const struct stat& st);

}  // namespace nullvane
