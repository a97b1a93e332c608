/*
 * Gathers small writes to an open file into one aligned buffer and sends them out as larger ones.
 * A write that joins the pending range is copied in; any other first flushes that range, then
 * either starts a new window or, when large enough, goes out directly. Both ways end in
 * writeFileRange, which maps file offsets to places on the volume. Bytes still in the window reach
 * the volume only through flushWindow.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fat/fat_file_system.h"
#include "platform/fat/fat_file_system_internal.h"

namespace nullvane::fat {

int FatFileSystem::windowWrite(OpenFileState& f, uint64_t offset, const uint8_t* data, size_t length) {
  const uint64_t capacity = options_.writeWindowBytes;
  while (length > 0) {
    // The window takes a write that starts inside it and touches or overlaps
    // what it already holds, so one contiguous range is ever pending.
    bool fits = f.windowActive && offset >= f.windowBase && offset < f.windowBase + capacity &&
                offset <= f.validEnd;
    if (fits) {
      const uint64_t piece = std::min<uint64_t>(length, f.windowBase + capacity - offset);
      // A write starting before the pending range must reach it, or the gap would be flushed as
      // data: with 8192 to 12288 pending, 4096 bytes at 4096 fit, but 2048 bytes there do not.
      fits = offset + piece >= f.validStart;
    }
    if (!fits) {
      if (int r = flushWindow(f); r != 0) return r;
      // Null `data` means zeros. There is no caller memory to write from, so zeros go through the
      // window at any length.
      if (!f.window && !(data && length >= capacity)) {
        // Allocated on first use: a file that is never written costs nothing.
        void* memory = std::aligned_alloc(FatDevice::kDirectAlignment, options_.writeWindowBytes);
        if (!memory) {
          lastError_ = "not enough memory for a write buffer";
          return -ENOMEM;
        }
        f.window.reset(static_cast<uint8_t*>(memory));
      }
      if (data && length >= capacity) {
        // A write of a window or more goes out from the caller's memory:
        // copying it first would only cost time.
        const size_t whole = static_cast<size_t>(length / capacity * capacity);
        if (int r = writeFileRange(f, offset, data, whole); r != 0) return r;
        offset += whole;
        data += whole;
        length -= whole;
        continue;
      }
      // Rounding down gives buffer and file positions the same distance from an aligned boundary.
      // The capacity must be a multiple of the alignment, which aligned_alloc expects and which
      // leaves room for at least one byte.
      f.windowBase = offset / FatDevice::kDirectAlignment * FatDevice::kDirectAlignment;
      f.validStart = f.validEnd = offset;
      f.windowActive = true;
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, f.windowBase + capacity - offset));
    uint8_t* to = f.window.get() + (offset - f.windowBase);
    if (data) {
      std::memcpy(to, data, piece);
      data += piece;
    } else {
      std::memset(to, 0, piece);
    }
    f.validStart = std::min(f.validStart, offset);
    f.validEnd = std::max(f.validEnd, offset + piece);
    offset += piece;
    length -= piece;
  }
  return 0;
}

int FatFileSystem::flushWindow(OpenFileState& f) {
  if (!f.windowActive) return 0;
  // Cleared before the write, so a later flush does not send this range again even if the write
  // fails; writeFileRange keeps the error in `f.error`.
  f.windowActive = false;
  return writeFileRange(f, f.validStart, f.window.get() + (f.validStart - f.windowBase),
                        static_cast<size_t>(f.validEnd - f.validStart));
}

int FatFileSystem::writeFileRange(OpenFileState& f, uint64_t offset, const uint8_t* data, size_t length) {
  const uint64_t end = offset + length;
  uint64_t at = offset;
  while (at < end) {
    uint64_t physical = 0;
    uint64_t run = 0;
    // The clusters must be allocated before this call. Each pass covers one physical run, so a
    // range over two runs takes two writes, and a failure in the second leaves the first written.
    if (!fileRunAt(layout_, f, at, &physical, &run)) {
      lastError_ = "internal error: file data beyond the file's clusters";
      f.error = -EIO;
      return f.error;
    }
    const size_t n = static_cast<size_t>(std::min(run, end - at));
    if (int r = writeArea(Area::Data, physical, data + (at - offset), n); r != 0) {
      f.error = r;
      return r;
    }
    at += n;
  }
  return 0;
}

}  // namespace nullvane::fat
