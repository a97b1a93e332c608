#pragma once
// Reads the last pass of a fill back from the medium and compares it with
// what the pass wrote. The passes of a run leave only the last one on the
// volume, so that is the one a user can be shown to be there: a device that
// drops or alters writes behind a successful return is caught here, not by
// the writes.
//
// The fill hands over each run once its passes are written; the verifier
// gathers consecutive runs of one file and reads them back in one go (the
// sync that precedes a read-back costs more than the bytes it moves), when
// enough has gathered and when the file ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/patterns.h"
#include "platform/core/volume_files.h"

namespace nullvane {

// One range of a fill file that did not read back as the last pass.
struct VerifyProblem {
  enum class Kind { Differs, Unreadable };
  Kind kind = Kind::Differs;
  uint64_t offset = 0;  // in the fill file
  // Bytes from `offset` to the last one of the range that differs; bytes
  // that differ less than a few KiB apart make one range.
  uint64_t count = 0;
  int error = 0;        // errno of an unreadable range (EIO when the sync before it failed)
};

struct VerifyTotals {
  uint64_t verified = 0;    // bytes read back and compared (differing ones included)
  uint64_t differing = 0;   // bytes that read back other than written
  uint64_t unreadable = 0;  // bytes that could not be read back
};

class LastPassVerifier {
 public:
  // Bytes gathered before a read-back; a multiple of every block size.
  static constexpr uint64_t kBatchBytes = uint64_t{64} << 20;
  // Bytes read from the medium at once.
  static constexpr size_t kReadBytes = size_t{4} << 20;

  // `lastPass` as the fill writes it: its first `blockSize` bytes repeated
  // from offset 0 of every fill file.
  LastPassVerifier(const PassBuffer& lastPass, uint32_t blockSize);
  ~LastPassVerifier();
  LastPassVerifier(const LastPassVerifier&) = delete;
  LastPassVerifier& operator=(const LastPassVerifier&) = delete;

  // [from, to) of `file` now holds the last pass. Ranges of one file come in
  // order and without gaps; a read-back happens once kBatchBytes gathered.
  // Returns the problems that read-back found (usually none).
  std::vector<VerifyProblem> written(FillFile& file, uint64_t from, uint64_t to);
  // The file ends: what is still gathered is read back now.
  std::vector<VerifyProblem> finishFile(FillFile& file);

  const VerifyTotals& totals() const { return totals_; }

 private:
  std::vector<VerifyProblem> readBack(FillFile& file, uint64_t from, uint64_t to);
  void compare(const uint8_t* got, uint64_t offset, size_t length, std::vector<VerifyProblem>* problems);

  struct Buffer;
  uint32_t blockSize_;
  std::unique_ptr<Buffer> expected_;  // the pass repeated over kReadBytes + one block
  std::unique_ptr<Buffer> read_;
  uint64_t pendingFrom_ = 0;
  uint64_t pendingTo_ = 0;
  VerifyTotals totals_;
};

}  // namespace nullvane
