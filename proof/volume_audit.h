#pragma once
// Reads the space of a volume that holds no live data and tells how much of
// it is uniform: one repeated byte, or one repeated block as every erasing
// pattern leaves it. The rest holds other bytes, which may be old data.
//
// Uniformity is judged per 512-byte sector (every FAT and NTFS structure is
// sector-aligned). A sector is uniform when all its bytes are equal, or when
// it is one half of the volume's repeated 1 KiB block: the 1 KiB found most
// often at the start of the free clusters followed by itself (a pass lays its
// block end to end), counted only when it is found elsewhere too, so that a
// lone leftover cannot vouch for itself.
//
// An unused MFT record is judged whole: an empty record as the volume
// formats it (its header, the end marker, and one repeated byte after it,
// update sequence applied) is uniform, since the header is structure and
// holds nothing of a file; any other record is judged by its sectors.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/unused_areas.h"

namespace nullvane {

struct AreaSummary {
  std::string kind;  // "free clusters", ...
  uint64_t ranges = 0;
  uint64_t bytes = 0;
  uint64_t uniformBytes = 0;
  uint64_t otherBytes = 0;
};

struct NonUniformRange {
  std::string kind;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> preview;  // its first bytes
};

struct AuditResult {
  std::string fileSystem;
  uint64_t volumeBytes = 0;
  std::vector<AreaSummary> areas;        // one per kind, in order of first appearance
  std::vector<NonUniformRange> ranges;   // the first few, by offset
  uint64_t nonUniformRanges = 0;         // all of them
  uint64_t bytes = 0;
  uint64_t uniformBytes = 0;
  uint64_t otherBytes = 0;
  bool readFailed = false;
  std::string error;                     // the read that failed
  bool allUniform() const { return !readFailed && otherBytes == 0; }
};

struct AuditOptions {
  size_t rangesKept = 8;
  size_t previewBytes = 32;
};

// Reads `length` bytes at `offset` of the device or image; false on failure.
using AuditReader = std::function<bool(uint64_t offset, void* buffer, size_t length, std::string* error)>;

// `areas` sorted by offset, as the platform lists them; `fileSystem` and
// `volumeBytes` are only passed on into the result.
AuditResult auditUnusedAreas(const std::vector<UnusedArea>& areas, const std::string& fileSystem, uint64_t volumeBytes,
                             const AuditReader& read, const AuditOptions& options = {});

// True when `record` (one whole MFT record) is an empty one as the volume
// formats it: "FILE", not in use, no attribute before the end marker, and
// after the update sequence is undone one repeated byte past the marker.
bool isEmptyMftRecord(const uint8_t* record, size_t length);

// "00000000  4e 56 4d 41 ...  |NVMA....|" rows of 16 bytes, offsets from `base`.
std::vector<std::string> hexPreview(const std::vector<uint8_t>& bytes, uint64_t base);

}  // namespace nullvane
