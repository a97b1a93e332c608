#include "engine/verify_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nullvane {

namespace {

constexpr size_t kAlignment = 4096;  // lets a backend read with O_DIRECT

// Differing ranges closer than this are one range: bytes of altered data
// that happen to match the pass would otherwise split it into many.
constexpr uint64_t kJoinGap = 4096;

void addProblem(std::vector<VerifyProblem>* problems, VerifyProblem::Kind kind, uint64_t offset, uint64_t count,
                int error) {
  // A range that goes on where the one before ended is one range.
  if (!problems->empty()) {
    VerifyProblem& last = problems->back();
    const uint64_t lastEnd = last.offset + last.count;
    const uint64_t gap = kind == VerifyProblem::Kind::Differs ? kJoinGap : 0;
    if (last.kind == kind && last.error == error && offset >= lastEnd && offset - lastEnd <= gap) {
      last.count = offset + count - last.offset;
      return;
    }
  }
  problems->push_back({kind, offset, count, error});
}

}  // namespace

struct LastPassVerifier::Buffer {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  explicit Buffer(size_t length) : bytes(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, length))) {
    if (!bytes) throw std::bad_alloc();
  }
  std::unique_ptr<uint8_t, Free> bytes;
};

LastPassVerifier::LastPassVerifier(const PassBuffer& lastPass, uint32_t blockSize)
    : blockSize_(std::clamp<uint32_t>(blockSize, 1, kPassBufferSize)) {
  const size_t length = (kReadBytes + blockSize_ + kAlignment - 1) / kAlignment * kAlignment;
  expected_ = std::make_unique<Buffer>(length);
  for (size_t at = 0; at < length; at += blockSize_) {
    std::memcpy(expected_->bytes.get() + at, lastPass.data(), std::min<size_t>(blockSize_, length - at));
  }
  read_ = std::make_unique<Buffer>(kReadBytes);
}

LastPassVerifier::~LastPassVerifier() = default;

std::vector<VerifyProblem> LastPassVerifier::written(FillFile& file, uint64_t from, uint64_t to) {
  if (to <= from) return {};
  std::vector<VerifyProblem> problems;
  if (pendingTo_ != pendingFrom_ && from != pendingTo_) problems = finishFile(file);
  if (pendingTo_ == pendingFrom_) pendingFrom_ = pendingTo_ = from;
  pendingTo_ = to;
  if (pendingTo_ - pendingFrom_ >= kBatchBytes) {
    auto found = finishFile(file);
    problems.insert(problems.end(), found.begin(), found.end());
  }
  return problems;
}

std::vector<VerifyProblem> LastPassVerifier::finishFile(FillFile& file) {
  const uint64_t from = pendingFrom_;
  const uint64_t to = pendingTo_;
  pendingFrom_ = pendingTo_ = 0;
  if (to <= from) return {};
  return readBack(file, from, to);
}

std::vector<VerifyProblem> LastPassVerifier::readBack(FillFile& file, uint64_t from, uint64_t to) {
  std::vector<VerifyProblem> problems;
  // Only synced data can be read back from the medium.
  if (!file.sync()) {
    totals_.unreadable += to - from;
    addProblem(&problems, VerifyProblem::Kind::Unreadable, from, to - from, EIO);
    return problems;
  }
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
      addProblem(&problems, VerifyProblem::Kind::Unreadable, at, skip, got < 0 ? static_cast<int>(-got) : EIO);
      at += skip;
      continue;
    }
    compare(read_->bytes.get(), at, static_cast<size_t>(got), &problems);
    totals_.verified += static_cast<uint64_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return problems;
}

void LastPassVerifier::compare(const uint8_t* got, uint64_t offset, size_t length,
                               std::vector<VerifyProblem>* problems) {
  const uint8_t* expected = expected_->bytes.get() + offset % blockSize_;
  if (std::memcmp(got, expected, length) == 0) return;
  size_t j = 0;
  while (j < length) {
    if (got[j] == expected[j]) {
      ++j;
      continue;
    }
    const size_t start = j;
    while (j < length && got[j] != expected[j]) ++j;
    totals_.differing += j - start;
    addProblem(problems, VerifyProblem::Kind::Differs, offset + start, j - start, 0);
  }
}

}  // namespace nullvane
