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
//
// Where the backend can say where the file lies on its device, the batch is
// read from the device with a reader of its own, on a thread of its own,
// while the fill writes the next batch: the read-back then costs little more
// than the time the disk needs for the reads. There the fill also hands over
// the last pass while it is being written, so that a run's first batches are
// read back while the run goes on, and only the file's last batch is read
// after its last write. Otherwise (a mounted volume) the file reads its own
// bytes back, in the fill's time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/patterns.h"
#include "engine/random_stream.h"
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
  // Where the range starts on the device, when the backend said where the
  // file lies; a range never runs over two pieces of the file on the device.
  std::optional<uint64_t> deviceOffset;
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
  static constexpr size_t kReadBytes = size_t{16} << 20;

  // `lastPass` as the fill writes it: its first `blockSize` bytes repeated
  // from offset 0 of every fill file. `batchBytes`: what gathers before a
  // read-back, a multiple of kAlignment and of `blockSize`.
  LastPassVerifier(const PassBuffer& lastPass, uint32_t blockSize, uint64_t batchBytes = kBatchBytes);
  ~LastPassVerifier();
  LastPassVerifier(const LastPassVerifier&) = delete;
  LastPassVerifier& operator=(const LastPassVerifier&) = delete;

  // [from, to) of `file` now holds the last pass. Ranges of one file come in
  // order and without gaps; a read-back starts once a batch gathered.
  // Returns the problems that earlier read-backs found (usually none).
  // A range that was handed over before (by writing()) is not read again.
  std::vector<VerifyProblem> written(FillFile& file, uint64_t from, uint64_t to);
  // [from, to) of `file` holds the last pass while the run that writes it
  // goes on; the same rules as written(). Taken only where the file is read
  // back from its device; elsewhere the run's written() brings it.
  std::vector<VerifyProblem> writing(FillFile& file, uint64_t from, uint64_t to);
  // The file ends: what is still gathered is read back now, and every
  // read-back of the file has ended when this returns.
  std::vector<VerifyProblem> finishFile(FillFile& file);

  // The last pass is pass `pass` written from `stream` (random_stream.h),
  // not a repeated block: what each range should hold is generated anew.
  void useFreshRandom(std::shared_ptr<const RandomStream> stream, size_t pass);
  // The fill file handed over from here on, by its number.
  void beginFile(uint64_t fileNumber) { fileNumber_ = fileNumber; }

  // Complete once finishFile() of the last file has returned.
  const VerifyTotals& totals() const { return totals_; }

 private:
  struct Buffer;
  struct DeviceBatch;
  class DeviceReader;

  std::vector<VerifyProblem> readBack(FillFile& file, uint64_t from, uint64_t to);
  // Hands [from, to) to the device reader; false when the file cannot say
  // where it lies (it is then read back through the file).
  bool startDeviceRead(FillFile& file, uint64_t from, uint64_t to, std::vector<VerifyProblem>* problems);
  // Waits for the read-back in progress and takes over what it found.
  void collect(std::vector<VerifyProblem>* problems);
  std::vector<VerifyProblem> flushPending(FillFile& file);

  uint32_t blockSize_;
  uint64_t batchBytes_;
  std::shared_ptr<const Buffer> expected_;  // the pass repeated over kReadBytes + one block
  std::unique_ptr<Buffer> read_;
  std::unique_ptr<DeviceReader> device_;
  uint64_t pendingFrom_ = 0;
  uint64_t pendingTo_ = 0;
  uint64_t handedTo_ = 0;  // the end of what the file has handed over so far
  const FillFile* deviceFile_ = nullptr;  // the file whose medium was looked at
  bool deviceBacked_ = false;             // ... and whether it lies on a device of its own
  VerifyTotals totals_;
  std::shared_ptr<const RandomStream> stream_;
  size_t streamPass_ = 0;
  uint64_t fileNumber_ = 0;
  std::unique_ptr<Buffer> expectedRead_;  // the stream's bytes for readBack()
};

}  // namespace nullvane
