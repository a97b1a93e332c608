#pragma once
// Read-only raw access to a volume's device or image file. Nothing here can
// write: the descriptor is opened O_RDONLY and no write call exists.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/unique_fd.h"

namespace nullvane {

class RawDisk {
 public:
  // Opens `path` read-only, shared with other readers and writers. nullptr
  // with `error` set ("Insufficient Rights" style text for EACCES/EPERM).
  static std::unique_ptr<RawDisk> open(const std::string& path, std::string* error);
  ~RawDisk();
  RawDisk(const RawDisk&) = delete;
  RawDisk& operator=(const RawDisk&) = delete;

  // BLKSSZGET for block devices, 512 for image files.
  uint32_t sectorSize() const { return sectorSize_; }
  uint64_t sizeBytes() const { return sizeBytes_; }
  // Reads exactly `length` bytes at `offset`; false (with `error`) on a short read or an error.
  bool readAt(uint64_t offset, void* buffer, size_t length, std::string* error) const;

 private:
  RawDisk(UniqueFd fd, uint32_t sectorSize, uint64_t sizeBytes);
  UniqueFd fd_;
  uint32_t sectorSize_;
  uint64_t sizeBytes_;
};

}  // namespace nullvane
