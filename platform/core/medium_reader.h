#pragma once
// Reads a device or image file as the medium holds it, past the page cache:
// with O_DIRECT where the kernel takes it, otherwise by syncing and dropping
// the cached pages of a range before reading it. Its own read-only
// descriptor, so a thread may read a device while another one writes to it
// through the file system that owns it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/unique_fd.h"

namespace nullvane {

class MediumReader {
 public:
  // Offsets, lengths and buffers of direct reads are multiples of this; it
  // suits every logical sector size a disk reports.
  static constexpr size_t kAlignment = 4096;

  // nullptr (and *error set to the errno) when the path cannot be opened for reading.
  static std::unique_ptr<MediumReader> open(const std::string& path, int* error);
  ~MediumReader();
  MediumReader(const MediumReader&) = delete;
  MediumReader& operator=(const MediumReader&) = delete;

  const std::string& path() const { return path_; }
  bool direct() const { return direct_.valid(); }

  // fdatasync through this descriptor: the data any writer of the device or
  // file has handed to the kernel reaches the medium. 0 or a negative errno.
  int sync();
  // Writes back what a writer left dirty of [offset, offset + length) and
  // waits until the device has it, without the journal commit and cache
  // flush of a whole sync: enough for a read of the range to come from the
  // device. Falls back to sync() where ranges cannot be written back.
  int syncRange(uint64_t offset, uint64_t length);
  // Starts the writeback of what is dirty of the range and returns without
  // waiting for it: the device writes it while older ranges are read.
  void startWriteback(uint64_t offset, uint64_t length);
  // Reads [offset, offset + length), synced before, into `buffer`, which is kAlignment
  // aligned and holds length + 2 * kAlignment bytes: the read may start up
  // to kAlignment - 1 bytes early. Returns the position of the first asked
  // byte in `buffer` (0 .. kAlignment - 1) once all `length` bytes are in,
  // or a negative errno; past the end of the medium is -EIO.
  int64_t read(uint64_t offset, size_t length, uint8_t* buffer);

 private:
  MediumReader() = default;
  int64_t readCached(uint64_t offset, size_t length, uint8_t* buffer);

  std::string path_;
  UniqueFd fd_;      // plain reads, and the sync
  UniqueFd direct_;  // O_DIRECT, while the kernel accepts it here
};

}  // namespace nullvane
