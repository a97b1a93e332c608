#include "engine/pass_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace nullvane {

namespace {

constexpr size_t kAlignment = 4096;    // satisfies O_DIRECT on 512- and 4096-byte sectors
constexpr size_t kBufferBudget = size_t{32} << 20;  // all pass data of one job together
constexpr size_t kMinWriteBytes = size_t{1} << 20;

size_t roundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

bool isFullVolume(int64_t result) {
  return result == 0 || result == -ENOSPC || result == -EDQUOT || result == -EFBIG;
}

}  // namespace

// One pass's bytes, repeated block after block over a write's length plus one
// block, so a write at any file offset finds its bytes at (offset mod B).
struct PassWriter::PassData {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes;
};

PassWriter::PassWriter(const std::vector<PassBuffer>& passes, uint32_t blockSize, TimeSource now)
    : blockSize_(std::clamp<uint32_t>(blockSize, 1, kPassBufferSize)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  // Equal passes (pattern 5 repeats four constants, pattern 6 three triplets)
  // share one repeated buffer.
  std::vector<size_t> firstOfKind;
  for (size_t k = 0; k < passes.size(); ++k) {
    size_t same = firstOfKind.size();
    for (size_t d = 0; d < firstOfKind.size(); ++d) {
      if (std::memcmp(passes[firstOfKind[d]].data(), passes[k].data(), blockSize_) == 0) {
        same = d;
        break;
      }
    }
    if (same == firstOfKind.size()) firstOfKind.push_back(k);
    passData_.push_back(same);
  }
  size_t perBuffer = kWriteBytes;
  while (perBuffer > kMinWriteBytes && perBuffer * std::max<size_t>(firstOfKind.size(), 1) > kBufferBudget) {
    perBuffer /= 2;
  }
  writeBytes_ = perBuffer / blockSize_ * blockSize_;
  const size_t length = roundUp(writeBytes_ + blockSize_, kAlignment);
  for (size_t index : firstOfKind) {
    auto data = std::make_unique<PassData>();
    data->bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, length)));
    if (!data->bytes) throw std::bad_alloc();
    for (size_t at = 0; at < length; at += blockSize_) {
      std::memcpy(data->bytes.get() + at, passes[index].data(), std::min<size_t>(blockSize_, length - at));
    }
    data_.push_back(std::move(data));
  }
}

PassWriter::~PassWriter() = default;

void PassWriter::useFreshRandom(std::shared_ptr<const RandomStream> stream, std::vector<FreshPass> fresh) {
  fresh_ = std::move(fresh);
  fresh_.resize(passData_.size());
  if (!stream) return;
  freshData_ = std::make_unique<StreamPrefetch>(std::move(stream), writeBytes_);
  complement_ = std::make_unique<PassData>();
  complement_->bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, roundUp(writeBytes_, kAlignment))));
  if (!complement_->bytes) throw std::bad_alloc();
}

const uint8_t* PassWriter::source(size_t pass, uint64_t offset) const {
  return data_[passData_[pass]]->bytes.get() + offset % blockSize_;
}

uint64_t PassWriter::writePass(FillFile& file, size_t pass, uint64_t from, uint64_t to, int* error,
                               RunObserver* observer, bool* stopped) {
  *error = 0;
  uint64_t at = from;
  size_t limit = writeBytes_;
  const bool last = pass + 1 == passData_.size();
  uint64_t told = from;  // of the last pass, whole blocks told to the observer
  while (at < to) {
    if (observer && observer->stopWanted()) {
      *stopped = true;
      return at;
    }
    // Writes end on multiples of the write size in the file, whatever
    // offset a run starts at: runs grow in smaller steps, and a backend that
    // gathers writes into buffers of that size (or sends them with O_DIRECT)
    // then takes all but a run's first and last straight from our memory.
    const uint64_t boundary = (at / writeBytes_ + 1) * writeBytes_;
    const size_t length = static_cast<size_t>(std::min<uint64_t>({limit, to - at, boundary - at}));
    const uint8_t* data = source(pass, at);
    if (freshData_ && fresh_[pass].fresh) {
      data = freshData_->get(RandomStream::streamId(fileNumber_, fresh_[pass].streamPass), at, length);
      if (data == nullptr) {
        *error = EIO;
        return at;
      }
      if (fresh_[pass].complement) {
        uint8_t* inverted = complement_->bytes.get();
        for (size_t i = 0; i < length; ++i) inverted[i] = static_cast<uint8_t>(~data[i]);
        data = inverted;
      }
    }
    const int64_t result = file.writeAt(at, data, length);
    if (result > 0) {
      at += static_cast<uint64_t>(result);
      if (last && observer) {
        const uint64_t whole = from + (at - from) / blockSize_ * blockSize_;
        if (whole > told) {
          observer->lastPassWritten(file, told, whole);
          told = whole;
        }
      }
      continue;
    }
    if (result == -EINTR) continue;
    if (isFullVolume(result)) {
      // Near the end a large write is refused while smaller ones still fit:
      // halve down to one block before calling the volume full.
      if (length > blockSize_) {
        limit = std::max<size_t>(blockSize_, length / 2 / blockSize_ * blockSize_);
        continue;
      }
      *error = result == -EDQUOT || result == -EFBIG ? static_cast<int>(-result) : ENOSPC;
      return at;
    }
    *error = result < 0 ? static_cast<int>(-result) : EIO;
    return at;
  }
  return at;
}

RunResult PassWriter::writeRun(FillFile& file, uint64_t offset, int64_t blocks, RunObserver* observer) {
  const auto started = now_();
  RunResult run;
  const size_t passes = passData_.size();
  const uint64_t block = blockSize_;
  const uint64_t wanted = offset + static_cast<uint64_t>(blocks) * block;
  int error = 0;
  bool stopped = false;
  const uint64_t firstEnd = writePass(file, 0, offset, wanted, &error, observer, &stopped);
  int64_t complete = static_cast<int64_t>((firstEnd - offset) / block);
  run.passBytes.assign(passes, 0);
  run.passBytes[0] = firstEnd - offset;
  if (error != 0) {
    run.failed = true;
    run.error = error;
  }
  bool blockFailed = error != 0;
  for (size_t pass = 1; pass < passes && complete > 0 && !stopped; ++pass) {
    if (observer) {
      observer->passWritten(pass - 1, passes, complete);
      // A stop seen at the pass's last write or at its progress update.
      if (observer->stopWanted()) {
        stopped = true;
        break;
      }
    }
    // The pass before must be on the medium before this one covers it. When
    // that is not sure, no position of the run has all its passes: the run's
    // first block is where the fill ends. A failure here lies before any
    // earlier one (a later pass covers only what the passes before it
    // completed), so its error is the one to tell.
    if (!file.sync()) {
      complete = 0;
      blockFailed = true;
      run.failed = true;
      run.error = EIO;
      break;
    }
    const uint64_t end = offset + static_cast<uint64_t>(complete) * block;
    const uint64_t reached = writePass(file, pass, offset, end, &error, observer, &stopped);
    run.passBytes[pass] = reached - offset;
    if (error != 0) {
      complete = static_cast<int64_t>((reached - offset) / block);
      blockFailed = true;
      run.failed = true;
      run.error = error;
    }
  }
  run.stopped = stopped;
  run.blocks = complete;
  run.blockFailed = blockFailed;
  if (blockFailed) {
    // The first block position that lacks a pass is where the fill ends. It
    // keeps what pass 1 wrote of it; anything pass 1 wrote beyond it goes.
    const uint64_t failedStart = offset + static_cast<uint64_t>(complete) * block;
    const uint64_t logicalEnd = failedStart + std::min<uint64_t>(block, firstEnd - failedStart);
    // A cut that fails leaves the file as long as pass 1 made it.
    const bool cut = firstEnd <= logicalEnd || file.truncate(logicalEnd);
    run.fileSize = cut ? std::min(firstEnd, logicalEnd) : firstEnd;
  } else {
    run.fileSize = stopped ? firstEnd : wanted;
  }
  if (run.failed || stopped) return run;

  // The run is complete: each of its positions holds every pass, each pass
  // but the last synced before the next covered it.

  // Only a whole run tells how the volume keeps up; a file's last block or a
  // full volume's last writes do not.
  if (blocks == runBlocks()) {
    runBytes_ = nextRunBytes(runBytes_, passes, now_() - started);
  }
  return run;
}

size_t PassWriter::nextRunBytes(size_t runBytes, size_t passes, std::chrono::nanoseconds elapsed) {
  const size_t grown = std::min(runBytes * kMaxGrowth, kMaxRunBytes);
  size_t next = grown;
  if (elapsed.count() > 0) {
    const double target = static_cast<double>(std::chrono::nanoseconds(kPassTarget).count());
    const double perPass = static_cast<double>(elapsed.count()) / static_cast<double>(std::max<size_t>(passes, 1));
    const double fit = static_cast<double>(runBytes) * target / perPass;
    if (fit < static_cast<double>(grown)) next = static_cast<size_t>(fit);
  }
  next = next / kRunStep * kRunStep;
  return std::clamp(next, kMinRunBytes, kMaxRunBytes);
}

bool PassWriter::overwriteSlack(FillFile& file, uint64_t size) {
  const uint64_t cluster = file.clusterSize();
  if (cluster == 0 || size % cluster == 0) return true;
  const uint64_t end = size - size % cluster + cluster;
  bool ok = true;
  for (size_t pass = 0; pass < passData_.size() && ok; ++pass) {
    int error = 0;
    bool stopped = false;
    writePass(file, pass, size, end, &error, nullptr, &stopped);
    ok = error == 0 && file.sync();
  }
  if (!file.truncate(size)) ok = false;
  return ok;
}

}  // namespace nullvane
