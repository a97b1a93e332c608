#pragma once
// Writes the passes of a pattern into a fill file, a run of block positions at
// a time: pass 1 over the whole run, then (when more passes follow) a sync so
// that it reaches the medium, pass 2 over the same run, and so on; the last
// pass stays. Written block by block through a cache, every pass but the last
// would be overwritten before it ever reached the device.
//
// Writes are large and aligned (the backend may send them with O_DIRECT); on
// a full volume they shrink step by step down to one block, so the volume
// fills to its last block.
//
// Every sync costs more than the bytes it moves: a flush of the device's
// cache, and on a loop device a flush of the backing file, during which the
// writes queued behind it wait (so a sync on a helper thread would not
// overlap them either). Paid once per pass of a run, that cost took a large
// share of a multi-pass fill with runs of a few MiB. So the runs of a
// multi-pass pattern grow while the volume keeps up, until a run with all its
// passes takes about kRunTarget: long enough that the syncs cost little, short
// enough that a stop, seen after the pending run, still comes soon.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/patterns.h"
#include "platform/core/volume_files.h"

namespace nullvane {

struct RunResult {
  int64_t blocks = 0;      // block positions written with every pass
  bool failed = false;     // a write or a sync failed; the fill ends after this run
  bool blockFailed = false;  // a write of the block after `blocks` failed
  int error = 0;           // errno of the failure; ENOSPC on a full volume
  uint64_t fileSize = 0;   // the file's size after the run
};

class PassWriter {
 public:
  // Writes of this size at most, and all run sizes, are multiples of 4096.
  // Writes of 1 MiB keep the source buffer in the processor's cache; 4 MiB
  // ones were slower on memory-backed volumes.
  static constexpr size_t kWriteBytes = size_t{1} << 20;
  // The first run of every fill, every run of a single pass (which needs no
  // sync, so its runs only set how often progress is counted), and the least
  // a slow volume's runs shrink to.
  static constexpr size_t kRunBytes = size_t{8} << 20;
  // Multi-pass runs grow up to this, in steps of kRunStep.
  static constexpr size_t kMaxRunBytes = size_t{256} << 20;
  static constexpr size_t kRunStep = size_t{1} << 20;
  static constexpr std::chrono::milliseconds kRunTarget{4000};

  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

  // `passes` in writing order; each write takes the first `blockSize` bytes
  // of a pass buffer, repeated. `now` times the runs (the steady clock unless
  // given).
  PassWriter(const std::vector<PassBuffer>& passes, uint32_t blockSize, TimeSource now = {});
  ~PassWriter();
  PassWriter(const PassWriter&) = delete;
  PassWriter& operator=(const PassWriter&) = delete;

  uint32_t blockSize() const { return blockSize_; }
  // Block positions of the next run: a multiple of kRunStep in bytes.
  int64_t runBlocks() const { return static_cast<int64_t>(runBytes_ / blockSize_); }

  // Writes `blocks` block positions from `offset` (a multiple of the block
  // size, the file's current end) with every pass. A run of runBlocks()
  // positions that ends well sets the size of the next one.
  RunResult writeRun(FillFile& file, uint64_t offset, int64_t blocks);

  // The size of the run after one of `runBytes` whose `passes` passes took
  // `elapsed`: what would take about kRunTarget, at most four times
  // `runBytes` (one quick run says little), within kRunBytes..kMaxRunBytes;
  // kRunBytes for a single pass.
  static size_t nextRunBytes(size_t runBytes, size_t passes, std::chrono::nanoseconds elapsed);

  // Overwrites the rest of the cluster in which the file ends with every
  // pass, syncs, and cuts the file back to `size`, so that no byte of the
  // last cluster keeps what was there before. False when a write or the
  // truncation failed (the file's size is restored wherever possible).
  bool overwriteSlack(FillFile& file, uint64_t size);

 private:
  struct PassData;
  // Writes pass `pass` over [from, to); returns the end it reached.
  uint64_t writePass(FillFile& file, size_t pass, uint64_t from, uint64_t to, int* error);
  const uint8_t* source(size_t pass, uint64_t offset) const;

  uint32_t blockSize_;
  TimeSource now_;
  size_t runBytes_ = kRunBytes;
  size_t writeBytes_ = kWriteBytes;
  std::vector<size_t> passData_;  // index into data_ per pass (equal passes share)
  std::vector<std::unique_ptr<PassData>> data_;
};

}  // namespace nullvane
