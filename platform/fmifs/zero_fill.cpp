#include "platform/fmifs/zero_fill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/core/positioned_io.h"

namespace nullvane::fmifs {

namespace {

// 8 MiB writes with at most 8 of them in flight: measured on an ext4 image
// and a loop device, this keeps the device busy and runs ahead of dd bs=1M
// conv=fsync, while bounding dirty memory to 64 MiB (see bench/format/).
constexpr size_t kChunk = 8u << 20;
constexpr uint64_t kWindow = 8;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

int percentOf(uint64_t done, uint64_t size) {
  if (size == 0) return 100;
  return static_cast<int>(done * 100 / size);
}

}  // namespace

ZeroFillResult zeroFill(int fd, uint64_t size, const std::function<bool(int)>& progress) {
  ZeroFillResult result;
  void* raw = nullptr;
  if (posix_memalign(&raw, 4096, kChunk) != 0) {
    result.error = ENOMEM;
    return result;
  }
  std::unique_ptr<void, FreeDeleter> buffer(raw);
  std::memset(raw, 0, kChunk);

  using Clock = std::chrono::steady_clock;
  auto lastReport = Clock::now();
  int lastPercent = -1;
  auto report = [&](uint64_t done, bool force) {
    int p = std::min(percentOf(done, size), done < size ? 99 : 100);
    auto now = Clock::now();
    if (!force && p == lastPercent && now - lastReport < std::chrono::milliseconds(200)) return true;
    lastPercent = p;
    lastReport = now;
    return progress(p);
  };
  auto fail = [&](int err, uint64_t at) {
    result.error = err;
    result.errorOffset = at;
    return result;
  };

  if (!report(0, true)) {
    result.stopped = true;
    return result;
  }
  uint64_t offset = 0;
  uint64_t chunkIndex = 0;
  while (offset < size) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset));
    size_t done = 0;
    if (const int r = pwriteAll(fd, offset, raw, length, &done); r != 0 || done < length) {
      return fail(r != 0 ? -r : ENOSPC, offset + done);
    }
    // Start writing this chunk back at once; wait for the one kWindow behind,
    // so no more than kWindow chunks are ever ahead of the device.
    if (sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0 &&
        errno != ESPIPE && errno != EINVAL) {
      return fail(errno, offset);
    }
    offset += length;
    result.bytesWritten = offset;
    ++chunkIndex;
    if (chunkIndex > kWindow) {
      const uint64_t waitOffset = (chunkIndex - kWindow - 1) * kChunk;
      if (sync_file_range(fd, static_cast<off_t>(waitOffset), static_cast<off_t>(kChunk),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
          errno != ESPIPE && errno != EINVAL) {
        return fail(errno, waitOffset);
      }
    }
    // 100 only once the final flush is through.
    if (!report(std::min<uint64_t>(offset, size - 1), false)) {
      result.stopped = true;
      return result;
    }
  }
  if (fdatasync(fd) != 0) return fail(errno, size);
  result.completed = true;
  if (!report(size, true)) result.stopped = true;
  return result;
}

}  // namespace nullvane::fmifs
