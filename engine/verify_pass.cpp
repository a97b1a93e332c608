#include "engine/verify_pass.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/core/medium_reader.h"

namespace nullvane {

namespace {

constexpr size_t kAlignment = MediumReader::kAlignment;  // lets a backend read with O_DIRECT

// Differing ranges closer than this are one range: bytes of altered data
// that happen to match the pass would otherwise split it into many.
constexpr uint64_t kJoinGap = 4096;

void addProblem(std::vector<VerifyProblem>* problems, VerifyProblem::Kind kind, uint64_t offset, uint64_t count,
                int error, std::optional<uint64_t> deviceOffset) {
  // A range that goes on where the one before ended is one range, as long
  // as it goes on at the same place of the device too.
  if (!problems->empty()) {
    VerifyProblem& last = problems->back();
    const uint64_t lastEnd = last.offset + last.count;
    const uint64_t gap = kind == VerifyProblem::Kind::Differs ? kJoinGap : 0;
    const bool sameDevicePiece = last.deviceOffset.has_value() == deviceOffset.has_value() &&
                                 (!deviceOffset || *last.deviceOffset + (offset - last.offset) == *deviceOffset);
    if (last.kind == kind && last.error == error && offset >= lastEnd && offset - lastEnd <= gap && sameDevicePiece) {
      last.count = offset + count - last.offset;
      return;
    }
  }
  problems->push_back({kind, offset, count, error, deviceOffset});
}

// Compares `length` bytes read at `offset` of a fill file with `expected`
// (the pass from the block that holds `offset`); returns the bytes that
// differ. `deviceOffset`: where `got` was read on the device, if known.
uint64_t compareWithPass(const uint8_t* got, const uint8_t* expected, uint64_t offset, size_t length,
                         std::optional<uint64_t> deviceOffset, std::vector<VerifyProblem>* problems) {
  if (std::memcmp(got, expected, length) == 0) return 0;
  uint64_t differing = 0;
  size_t j = 0;
  while (j < length) {
    if (got[j] == expected[j]) {
      ++j;
      continue;
    }
    const size_t start = j;
    while (j < length && got[j] != expected[j]) ++j;
    differing += j - start;
    std::optional<uint64_t> at;
    if (deviceOffset) at = *deviceOffset + start;
    addProblem(problems, VerifyProblem::Kind::Differs, offset + start, j - start, 0, at);
  }
  return differing;
}

}  // namespace

struct LastPassVerifier::Buffer {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  explicit Buffer(size_t length)
      : bytes(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, (length + kAlignment - 1) / kAlignment * kAlignment))) {
    if (!bytes) throw std::bad_alloc();
  }
  std::unique_ptr<uint8_t, Free> bytes;
};

struct LastPassVerifier::DeviceBatch {
  std::vector<MediumExtent> extents;
  uint64_t streamId = 0;  // of the fresh stream the batch should hold
  std::vector<VerifyProblem> problems;
  VerifyTotals totals;
};

// The thread that reads batches from the device and compares them, one
// batch at a time, while the fill goes on.
class LastPassVerifier::DeviceReader {
 public:
  DeviceReader(std::unique_ptr<MediumReader> medium, std::shared_ptr<const Buffer> expected, uint32_t blockSize,
               std::shared_ptr<const RandomStream> stream)
      : medium_(std::move(medium)),
        expected_(std::move(expected)),
        blockSize_(blockSize),
        buffer_(kReadBytes + 2 * kAlignment),
        stream_(std::move(stream)),
        streamBytes_(stream_ ? kReadBytes : 1),
        thread_([this] { run(); }) {}
  ~DeviceReader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  const std::string& path() const { return medium_->path(); }
  // Any thread: the reader's own descriptor serves both.
  void startWriteback(const std::vector<MediumExtent>& extents) {
    for (const MediumExtent& e : extents) medium_->startWriteback(e.deviceOffset, e.length);
  }

  // Starts reading `extents`; a batch still in progress is waited for and
  // returned first.
  std::optional<DeviceBatch> start(std::vector<MediumExtent> extents, uint64_t streamId) {
    std::optional<DeviceBatch> before = wait();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch_ = DeviceBatch{std::move(extents), streamId, {}, {}};
      busy_ = true;
    }
    wake_.notify_all();
    return before;
  }

  // The batch in progress once it has been read; nullopt when none was.
  std::optional<DeviceBatch> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
    if (!batch_) return std::nullopt;
    std::optional<DeviceBatch> finished = std::move(batch_);
    batch_.reset();
    return finished;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || busy_; });
      if (quit_) return;
      DeviceBatch& batch = *batch_;
      lock.unlock();
      read(batch);
      lock.lock();
      busy_ = false;
      done_.notify_all();
    }
  }

  void read(DeviceBatch& batch) {
    for (const MediumExtent& e : batch.extents) {
      for (uint64_t done = 0; done < e.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadBytes, e.length - done));
        const uint64_t file = e.fileOffset + done;
        const uint64_t device = e.deviceOffset + done;
        done += n;
        // The batch was handed to the kernel and its writeback started;
        // once this piece is written back the device holds it, and it is
        // read while the rest is still being written. A whole sync per batch
        // (a journal commit and a cache flush) would add nothing a read could
        // tell apart and cost more than the reads; the fill syncs each file
        // when it closes it.
        int64_t at = medium_->syncRange(device, n);
        if (at == 0) at = medium_->read(device, n, buffer_.bytes.get());
        if (at < 0) {
          // A range that cannot be read is skipped, so a bad spot does not
          // end the check of what lies after it.
          batch.totals.unreadable += n;
          addProblem(&batch.problems, VerifyProblem::Kind::Unreadable, file, n, static_cast<int>(-at), device);
          continue;
        }
        const uint8_t* expected = expected_->bytes.get() + file % blockSize_;
        if (stream_) {
          expected = streamBytes_.bytes.get();
          if (!stream_->fill(batch.streamId, file, streamBytes_.bytes.get(), n)) {
            batch.totals.unreadable += n;
            addProblem(&batch.problems, VerifyProblem::Kind::Unreadable, file, n, EIO, device);
            continue;
          }
        }
        batch.totals.differing += compareWithPass(buffer_.bytes.get() + at, expected, file, n, device, &batch.problems);
        batch.totals.verified += n;
      }
    }
  }

  std::unique_ptr<MediumReader> medium_;
  std::shared_ptr<const Buffer> expected_;
  uint32_t blockSize_;
  Buffer buffer_;
  std::shared_ptr<const RandomStream> stream_;
  Buffer streamBytes_;  // what a piece should hold, when the pass is a fresh stream
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<DeviceBatch> batch_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

LastPassVerifier::LastPassVerifier(const PassBuffer& lastPass, uint32_t blockSize, uint64_t batchBytes)
    : blockSize_(std::clamp<uint32_t>(blockSize, 1, kPassBufferSize)), batchBytes_(std::max<uint64_t>(batchBytes, 1)) {
  const size_t length = kReadBytes + blockSize_;
  auto expected = std::make_shared<Buffer>(length);
  for (size_t at = 0; at < length; at += blockSize_) {
    std::memcpy(expected->bytes.get() + at, lastPass.data(), std::min<size_t>(blockSize_, length - at));
  }
  expected_ = std::move(expected);
}

LastPassVerifier::~LastPassVerifier() = default;

void LastPassVerifier::useFreshRandom(std::shared_ptr<const RandomStream> stream, size_t pass) {
  // A reader made before keeps comparing with the repeated block.
  device_.reset();
  stream_ = std::move(stream);
  streamPass_ = pass;
}

std::vector<VerifyProblem> LastPassVerifier::written(FillFile& file, uint64_t from, uint64_t to) {
  // The run brings its whole range; what writing() had of it is taken.
  if (from < handedTo_) from = std::min(handedTo_, to);
  if (to <= from) return {};
  handedTo_ = to;
  std::vector<VerifyProblem> problems;
  if (pendingTo_ != pendingFrom_ && from != pendingTo_) problems = flushPending(file);
  if (pendingTo_ == pendingFrom_) pendingFrom_ = pendingTo_ = from;
  pendingTo_ = to;
  if (pendingTo_ - pendingFrom_ >= batchBytes_) {
    auto found = flushPending(file);
    problems.insert(problems.end(), found.begin(), found.end());
  }
  return problems;
}

std::vector<VerifyProblem> LastPassVerifier::writing(FillFile& file, uint64_t from, uint64_t to) {
  if (deviceFile_ != &file) {
    deviceFile_ = &file;
    deviceBacked_ = !file.mediumPath().empty();
  }
  // Read back through the file, a batch costs a sync of the whole file: a
  // run's end gathers more for it.
  if (!deviceBacked_) return {};
  return written(file, from, to);
}

std::vector<VerifyProblem> LastPassVerifier::finishFile(FillFile& file) {
  std::vector<VerifyProblem> problems = flushPending(file);
  // The file is cut back and closed next: nothing of it may still be read.
  collect(&problems);
  handedTo_ = 0;
  deviceFile_ = nullptr;
  return problems;
}

std::vector<VerifyProblem> LastPassVerifier::flushPending(FillFile& file) {
  const uint64_t from = pendingFrom_;
  const uint64_t to = pendingTo_;
  pendingFrom_ = pendingTo_ = 0;
  std::vector<VerifyProblem> problems;
  if (to <= from) return problems;
  if (startDeviceRead(file, from, to, &problems)) return problems;
  // Problems come in the order of the file.
  collect(&problems);
  auto found = readBack(file, from, to);
  problems.insert(problems.end(), found.begin(), found.end());
  return problems;
}

bool LastPassVerifier::startDeviceRead(FillFile& file, uint64_t from, uint64_t to,
                                       std::vector<VerifyProblem>* problems) {
  const std::string path = file.mediumPath();
  if (path.empty()) return false;
  if (!device_ || device_->path() != path) {
    collect(problems);
    device_.reset();
    std::unique_ptr<MediumReader> medium = MediumReader::open(path, nullptr);
    if (!medium) return false;
    device_ = std::make_unique<DeviceReader>(std::move(medium), expected_, blockSize_, stream_);
  }
  std::optional<std::vector<MediumExtent>> extents = file.mediumExtents(from, to - from);
  if (!extents) return false;
  // The device writes this batch while the reader reads the one before.
  device_->startWriteback(*extents);
  std::optional<DeviceBatch> before =
      device_->start(std::move(*extents), RandomStream::streamId(fileNumber_, streamPass_));
  if (before) {
    problems->insert(problems->end(), before->problems.begin(), before->problems.end());
    totals_.verified += before->totals.verified;
    totals_.differing += before->totals.differing;
    totals_.unreadable += before->totals.unreadable;
  }
  return true;
}

void LastPassVerifier::collect(std::vector<VerifyProblem>* problems) {
  if (!device_) return;
  std::optional<DeviceBatch> batch = device_->wait();
  if (!batch) return;
  problems->insert(problems->end(), batch->problems.begin(), batch->problems.end());
  totals_.verified += batch->totals.verified;
  totals_.differing += batch->totals.differing;
  totals_.unreadable += batch->totals.unreadable;
}

std::vector<VerifyProblem> LastPassVerifier::readBack(FillFile& file, uint64_t from, uint64_t to) {
  std::vector<VerifyProblem> problems;
  // Only synced data can be read back from the medium.
  if (!file.sync()) {
    totals_.unreadable += to - from;
    addProblem(&problems, VerifyProblem::Kind::Unreadable, from, to - from, EIO, std::nullopt);
    return problems;
  }
  if (!read_) read_ = std::make_unique<Buffer>(kReadBytes);
  uint64_t at = from;
  while (at < to) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kReadBytes, to - at));
    const int64_t got = file.readBack(at, read_->bytes.get(), length);
    if (got == -EINTR) continue;
    if (got <= 0) {
      // One range that cannot be read is skipped by whole blocks, so a bad
      // spot does not end the check of what lies after it.
      const uint64_t skip = std::min<uint64_t>(to - at, length);
      totals_.unreadable += skip;
      addProblem(&problems, VerifyProblem::Kind::Unreadable, at, skip, got < 0 ? static_cast<int>(-got) : EIO,
                 std::nullopt);
      at += skip;
      continue;
    }
    const uint8_t* expected = expected_->bytes.get() + at % blockSize_;
    if (stream_) {
      if (!expectedRead_) expectedRead_ = std::make_unique<Buffer>(kReadBytes);
      expected = expectedRead_->bytes.get();
      if (!stream_->fill(RandomStream::streamId(fileNumber_, streamPass_), at, expectedRead_->bytes.get(),
                         static_cast<size_t>(got))) {
        totals_.unreadable += static_cast<uint64_t>(got);
        addProblem(&problems, VerifyProblem::Kind::Unreadable, at, static_cast<uint64_t>(got), EIO, std::nullopt);
        at += static_cast<uint64_t>(got);
        continue;
      }
    }
    totals_.differing += compareWithPass(read_->bytes.get(), expected, at, static_cast<size_t>(got), std::nullopt,
                                         &problems);
    totals_.verified += static_cast<uint64_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return problems;
}

}  // namespace nullvane
