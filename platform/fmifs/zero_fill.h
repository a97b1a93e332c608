#pragma once
// The zeroing pass of a full format: zeros over every byte of the volume, in
// large chunks, pushed to the device as they go and never more than a few
// chunks ahead of it, so the percentage follows the disk rather than the page
// cache and the last chunk is not followed by a long silent flush.

#include <cstdint>
#include <functional>

namespace nullvane::fmifs {

struct ZeroFillResult {
  bool completed = false;  // every byte written and flushed
  bool stopped = false;    // the progress callback asked to stop
  int error = 0;           // errno of the failure, 0 when none
  uint64_t errorOffset = 0;  // where it failed
  uint64_t bytesWritten = 0;
};

// Writes zeros over [0, size) of `fd`. `progress` receives 0..100 whenever the
// percentage changes and at least every 200 ms (so a window that repaints in
// it stays alive on a large disk); 100 comes only after the final flush.
// Returning false stops the pass.
ZeroFillResult zeroFill(int fd, uint64_t size, const std::function<bool(int percent)>& progress);

}  // namespace nullvane::fmifs
