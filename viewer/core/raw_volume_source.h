#pragma once
// What the raw disk access component needs from the machine: which volume a
// letter names, what the system reports about it, and a read-only way into
// its bytes. The system implementation sits on the drive table; tests hand
// in images of their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/drive_types.h"

namespace nullvane {

// One open, read-only view of a volume's device or image.
class RawReader {
 public:
  virtual ~RawReader() = default;
  RawReader() = default;
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  virtual uint32_t sectorSize() const = 0;
  virtual uint64_t sizeBytes() const = 0;
  // Exactly `length` bytes at `offset`; false with `error` on a short read or an error.
  virtual bool readAt(uint64_t offset, void* buffer, size_t length, std::string* error) const = 0;
};

struct RawVolume {
  char letter = 0;
  std::string source;      // device or image path
  std::string mountPoint;  // empty when not mounted
};

// Cluster geometry of a mounted file system as statvfs reports it.
struct MountedGeometry {
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
};

class RawVolumeSource {
 public:
  virtual ~RawVolumeSource() = default;
  RawVolumeSource() = default;
  RawVolumeSource(const RawVolumeSource&) = delete;
  RawVolumeSource& operator=(const RawVolumeSource&) = delete;

  // The volume behind drive `letter` ('A'..'Z'), asked anew on every call;
  // nullopt when the letter names no drive.
  virtual std::optional<RawVolume> findVolume(char letter) = 0;
  // What the system reports about the volume (label, serial, file-system
  // name), probed anew; nullopt when it reports nothing (no medium).
  virtual std::optional<VolumeInformation> volumeInformation(const RawVolume& volume) = 0;
  // nullptr with `error` set when the volume cannot be opened.
  virtual std::unique_ptr<RawReader> openVolume(const RawVolume& volume, std::string* error) = 0;
  virtual std::optional<MountedGeometry> mountedGeometry(const RawVolume& volume) = 0;
};

}  // namespace nullvane
