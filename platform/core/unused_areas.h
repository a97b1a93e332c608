#pragma once
// Byte ranges of a volume that hold no live data, as a volume's own
// allocation describes them, read without writing anything.

#include <cstdint>
#include <string>
#include <vector>

namespace nullvane {

struct UnusedArea {
  // What kind of space this is, in words for a report: "free clusters",
  // "reserved sectors", "root directory slack".
  std::string kind;
  uint64_t offset = 0;  // from the start of the device or image
  uint64_t length = 0;
};

struct UnusedAreas {
  std::string fileSystem;  // "FAT12", "FAT16", "FAT32", "NTFS"
  uint32_t clusterBytes = 0;
  uint64_t volumeBytes = 0;
  std::vector<UnusedArea> areas;  // ascending by offset, not overlapping
};

}  // namespace nullvane
