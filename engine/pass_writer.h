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
// A run's size is set by time, not bytes: one pass of a run should take about
// kPassTarget of the volume's own time, measured as the fill goes. That keeps
// a floppy-sized drive at 256 KB/s and a memory-backed one at several GB/s
// both reporting progress (after every pass) about once a second. It also
// keeps the syncs cheap: a sync costs more than the bytes it moves (a flush of
// the device's cache, and on a loop device of the backing file), and paid once
// per second of writing it is a small share of a multi-pass fill.
//
// A stop is seen after the write in progress: the rest of the run, all its
// remaining passes included, is left out. Its positions go with the fill
// files; the fill does not go on after a stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/patterns.h"
#include "engine/random_stream.h"
#include "platform/core/volume_files.h"

namespace nullvane {

struct RunResult {
  int64_t blocks = 0;      // block positions written with every pass (with pass 1 when stopped)
  bool failed = false;     // a write or a sync failed; the fill ends after this run
  bool blockFailed = false;  // a write of the block after `blocks` failed
  bool stopped = false;    // a stop was seen; the run's later passes were skipped
  int error = 0;           // errno of the failure; ENOSPC on a full volume
  uint64_t fileSize = 0;   // the file's size after the run
  std::vector<uint64_t> passBytes;  // bytes each pass wrote, in writing order
};

// What the writer asks and tells while a run is written (worker thread).
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Asked before every write and after every pass; true leaves the run at
  // once.
  virtual bool stopWanted() = 0;
  // Pass `pass` (0-based) of `passes` has covered the run's first `blocks`
  // positions. Told for every pass but a run's last, whose positions the
  // run's result brings.
  virtual void passWritten(size_t pass, size_t passes, int64_t blocks) = 0;
  // The run's last pass now covers [from, to) of `file`, whole blocks, as
  // it goes: told after its writes, in order, without gaps, from the run's
  // first block. Bytes told here keep the last pass whatever happens to the
  // rest of the run; the run's result still brings all its positions.
  virtual void lastPassWritten(FillFile& file, uint64_t from, uint64_t to) {
    (void)file;
    (void)from;
    (void)to;
  }
};

class PassWriter {
 public:
  // Writes of this size at most, and all run sizes, are multiples of 4096.
  // Writes of 1 MiB keep the source buffer in the processor's cache; 4 MiB
  // ones were slower on memory-backed volumes.
  static constexpr size_t kWriteBytes = size_t{1} << 20;
  // The first run of every fill: small enough that the slowest drive finishes
  // a pass of it in about kPassTarget, so the first progress and a stop come
  // soon there as well.
  static constexpr size_t kFirstRunBytes = size_t{256} << 10;
  // Runs are multiples of kRunStep within kMinRunBytes..kMaxRunBytes. The
  // largest keeps a run's passes within the fill file's limit of 2 GiB.
  static constexpr size_t kRunStep = size_t{64} << 10;
  static constexpr size_t kMinRunBytes = kRunStep;
  static constexpr size_t kMaxRunBytes = size_t{1} << 30;
  // One quick run says little about the next: runs grow at most this often.
  static constexpr size_t kMaxGrowth = 4;
  static constexpr std::chrono::milliseconds kPassTarget{1000};

  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

  // `passes` in writing order; each write takes the first `blockSize` bytes
  // of a pass buffer, repeated. `now` times the runs (the steady clock unless
  // given).
  PassWriter(const std::vector<PassBuffer>& passes, uint32_t blockSize, TimeSource now = {});
  ~PassWriter();
  PassWriter(const PassWriter&) = delete;
  PassWriter& operator=(const PassWriter&) = delete;

  uint32_t blockSize() const { return blockSize_; }
  size_t passes() const { return passData_.size(); }
  // Block positions of the next run: a multiple of kRunStep in bytes.
  int64_t runBlocks() const { return static_cast<int64_t>(runBytes_ / blockSize_); }

  // Writes `blocks` block positions from `offset` (a multiple of the block
  // size, the file's current end) with every pass. A run of runBlocks()
  // positions that ends well sets the size of the next one. `observer`, when
  // given, can stop the run and hears of each pass.
  RunResult writeRun(FillFile& file, uint64_t offset, int64_t blocks, RunObserver* observer = nullptr);

  // The size of the run after one of `runBytes` whose `passes` passes took
  // `elapsed`: what would take about kPassTarget per pass, at most
  // kMaxGrowth times `runBytes`, within kMinRunBytes..kMaxRunBytes.
  static size_t nextRunBytes(size_t runBytes, size_t passes, std::chrono::nanoseconds elapsed);

  // How a pass takes fresh random data (random_stream.h): from the stream
  // of pass `streamPass` of the fill file, inverted byte by byte when it is
  // the complement of that pass.
  struct FreshPass {
    bool fresh = false;
    size_t streamPass = 0;
    bool complement = false;
  };
  // The passes whose entry is fresh write `stream` instead of their
  // repeated buffer, a stream of their own per fill file and pass.
  void useFreshRandom(std::shared_ptr<const RandomStream> stream, std::vector<FreshPass> fresh);
  // The fill file written from here on, by its number (the fresh streams
  // are told apart by it).
  void beginFile(uint64_t fileNumber) { fileNumber_ = fileNumber; }

  // Overwrites the rest of the cluster in which the file ends with every
  // pass, syncs, and cuts the file back to `size`, so that no byte of the
  // last cluster keeps what was there before. False when a write or the
  // truncation failed (the file's size is restored wherever possible).
  bool overwriteSlack(FillFile& file, uint64_t size);

 private:
  struct PassData;
  // Writes pass `pass` over [from, to); returns the end it reached.
  uint64_t writePass(FillFile& file, size_t pass, uint64_t from, uint64_t to, int* error, RunObserver* observer,
                     bool* stopped);
  const uint8_t* source(size_t pass, uint64_t offset) const;

  uint32_t blockSize_;
  TimeSource now_;
  size_t runBytes_ = kFirstRunBytes;
  size_t writeBytes_ = kWriteBytes;
  std::vector<size_t> passData_;  // index into data_ per pass (equal passes share)
  std::vector<std::unique_ptr<PassData>> data_;
  std::vector<FreshPass> fresh_;               // per pass
  std::unique_ptr<StreamPrefetch> freshData_;  // the stream, a write ahead
  std::unique_ptr<PassData> complement_;       // a complement pass's write
  uint64_t fileNumber_ = 0;
};

}  // namespace nullvane
