#pragma once
// The device or image file under a FAT volume: whole reads and writes at
// offsets. File data goes out in large writes, either streamed through the
// page cache (writeback started at once, and at most a few megabytes left in
// flight, so memory stays bounded and progress stays honest) or around it
// with O_DIRECT where the kernel accepts that.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "platform/core/unique_fd.h"

namespace nullvane::fat {

// When a volume's file data is written with O_DIRECT.
enum class FatDirectIo {
  Never,
  // On block devices, where the device can be opened again through our own
  // descriptor: never at the cost of a second request to udisks2, which
  // could ask the user once more.
  BlockDevices,
  Always,
};

class FatDevice {
 public:
  // Direct writes are issued only for ranges whose offset, length and memory
  // are aligned to this; it suits every sector size FAT allows.
  static constexpr size_t kDirectAlignment = 4096;

  // Streamed writes keep at most this much data under writeback before they
  // wait for the oldest range: enough to keep a busy disk's queue full.
  static constexpr uint64_t kMaxInFlight = 64ull << 20;

  // Where a volume's clusters lie off the 4096-byte grid (512-byte clusters
  // after a FAT whose size is no multiple of eight sectors), no caller's
  // buffer is aligned at the same time as the device offset: such writes go
  // direct from an aligned buffer of this size, a piece at a time.
  static constexpr size_t kBounceBytes = size_t{1} << 20;

  // Opens for reading and writing, exclusively: a block device that is
  // mounted or held by someone else, or an image another process of ours
  // locked, is refused. `direct` says when data writes go O_DIRECT.
  static std::unique_ptr<FatDevice> open(const std::string& path, FatDirectIo direct, std::string* error);
  ~FatDevice();
  FatDevice(const FatDevice&) = delete;
  FatDevice& operator=(const FatDevice&) = delete;

  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  bool directActive() const { return directFd_.valid(); }
  // The descriptor ordinary reads and writes go through, for calls the
  // device takes whole (discards) and for a MediumWatch of it.
  int descriptor() const { return fd_.get(); }

  // 0, or a negative errno. Short transfers and EINTR are retried; reading
  // past the end is -EIO.
  int read(uint64_t offset, void* buffer, size_t length) const;
  int write(uint64_t offset, const void* data, size_t length);
  // read() from the medium: the cached pages of the range are dropped first
  // (they are clean once synced), so the device itself answers.
  int readFromMedium(uint64_t offset, void* buffer, size_t length) const;
  // A large write of file data. Direct: the aligned middle goes direct, head
  // and tail through the page cache, and a kernel that refuses direct I/O on
  // this file gets streamed writes from then on. Streamed: written, its
  // writeback started, and the writeback of an older range awaited.
  // Data whose memory is aligned differently from its offset goes direct
  // through an aligned copy.
  int writeData(uint64_t offset, const uint8_t* data, size_t length);
  // fdatasync: everything written so far, direct or not, reaches the medium.
  int sync();

 private:
  FatDevice() = default;
  static int writeAll(int fd, uint64_t offset, const uint8_t* data, size_t length);
  int stream(uint64_t offset, const uint8_t* data, size_t length);
  // `length` bytes at an aligned `offset`, a multiple of kDirectAlignment,
  // past the page cache; -EINVAL where the kernel takes no direct write here.
  int writeDirect(uint64_t offset, const uint8_t* data, size_t length);

  struct FreeAligned {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  std::string path_;
  UniqueFd fd_;
  UniqueFd directFd_;
  std::unique_ptr<uint8_t, FreeAligned> bounce_;  // kBounceBytes, allocated on first use
  uint64_t size_ = 0;
  bool streaming_ = true;  // false once the file system says it has no writeback ranges
  struct Range {
    uint64_t offset;
    uint64_t length;
  };
  std::deque<Range> inFlight_;
  uint64_t inFlightBytes_ = 0;
};

}  // namespace nullvane::fat
