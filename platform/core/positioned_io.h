#pragma once
// The one pair of loops that read or write a whole range at a position:
// pread and pwrite may move less than asked (a signal, a device that takes
// pieces), so they are asked again for the rest until the range is done, an
// error comes, or nothing more moves (the end of a device, a full one).

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace nullvane {

// 0 when the read ended without an error (`*got` < `length` then means the
// end was reached first), otherwise the negative errno; `*got` is what came
// in either way.
inline int preadAll(int fd, uint64_t offset, void* buffer, size_t length, size_t* got) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  int result = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = -errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return result;
}

// 0 when the writes ended without an error (`*done` < `length` then means a
// write moved nothing: a full or ended device, the caller's to name),
// otherwise the negative errno; `*done` is what was written either way.
inline int pwriteAll(int fd, uint64_t offset, const void* data, size_t length, size_t* done) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t written = 0;
  int result = 0;
  while (written < length) {
    const ssize_t n = ::pwrite(fd, in + written, length - written, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = -errno;
      break;
    }
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  *done = written;
  return result;
}

}  // namespace nullvane
