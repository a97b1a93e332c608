#pragma once
// The one loop that reads a whole range at a position: pread may return
// less than asked (a signal, a device that hands out pieces), so it is asked
// again for the rest until the range is in, an error comes or the end of the
// file or device is reached.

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

}  // namespace nullvane
