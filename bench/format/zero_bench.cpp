// Times the zeroing pass of a full format on one image file or block device
// and prints "<seconds> <bytes>". Used by zeroing_vs_dd.sh, which runs dd
// over the same kind of target beside it.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/core/device_size.h"
#include "platform/core/unique_fd.h"
#include "platform/fmifs/zero_fill.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE-OR-DEVICE\n", argv[0]);
    return 2;
  }
  struct stat st {};
  if (stat(argv[1], &st) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "%s is neither an image file nor a block device\n", argv[1]);
    return 1;
  }
  // The same open as the format library's.
  const nullvane::UniqueFd fd(open(argv[1], O_WRONLY | O_CLOEXEC | O_NOCTTY | (block ? O_EXCL : 0)));
  const auto size = fd ? nullvane::deviceSize(fd.get()) : std::nullopt;
  if (!size) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto result = nullvane::fmifs::zeroFill(fd.get(), *size, [](int) { return true; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.completed) {
    std::fprintf(stderr, "zeroing failed at byte %" PRIu64 ": %s\n", result.errorOffset, std::strerror(result.error));
    return 1;
  }
  std::printf("%.3f %" PRIu64 "\n", seconds, *size);
  return 0;
}
