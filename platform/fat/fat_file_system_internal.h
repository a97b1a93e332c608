#pragma once
// What the parts of FatFileSystem share among themselves: the state of an
// open file and the small rules of paths, sizes and on-disk fields. Only the
// sources of this folder that implement FatFileSystem include it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/fat/fat_file_system.h"

namespace nullvane::fat {

// FSInfo sector fields.
constexpr size_t kFsiLeadSig = 0;      // 0x41615252
constexpr size_t kFsiStructSig = 484;  // 0x61417272
constexpr size_t kFsiFreeCount = 488;
constexpr size_t kFsiNextFree = 492;
constexpr size_t kFsiTrailSig = 508;   // 0xAA550000

// FAT32 boot-sector field: the reserved sector that holds the boot sector's
// copy (u16; 0 or 0xFFFF for none).
constexpr size_t kBackupBootSector = 50;

// FAT caps a directory at 65536 entries (2 MiB).
constexpr uint32_t kMaxDirectorySlots = 65536;

constexpr uint8_t kFileAttributeMask = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr uint8_t kVisibleAttributeMask = kFileAttributeMask | kAttrDirectory;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

inline uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

inline std::string quoted(const std::string& path) { return "\"" + path + "\""; }

struct OpenFileState {
  uint32_t dirKey = 0;
  bool touched = false;  // written or resized since its entry's time was last set
  uint32_t slot = 0;
  uint32_t firstCluster = 0;
  std::vector<Extent> extents;
  std::vector<uint32_t> extentStart;  // file cluster index at which each extent begins
  uint32_t clusters = 0;
  uint64_t size = 0;
  std::unique_ptr<uint8_t, AlignedFree> window;
  uint64_t windowBase = 0;
  uint64_t validStart = 0;
  uint64_t validEnd = 0;
  bool windowActive = false;
  int error = 0;  // a device error that lost buffered data; every later call reports it
  bool closed = false;
};

// Where byte `at` of an open file lies on the device, and how many bytes from
// there on stay in the same run of clusters; false past the file's clusters.
inline bool fileRunAt(const FatLayout& layout, const OpenFileState& f, uint64_t at, uint64_t* physical,
                      uint64_t* run) {
  const uint64_t cs = layout.clusterBytes;
  const uint32_t index = static_cast<uint32_t>(at / cs);
  const auto it = std::upper_bound(f.extentStart.begin(), f.extentStart.end(), index);
  if (it == f.extentStart.begin() || index >= f.clusters) return false;
  const size_t k = static_cast<size_t>(it - f.extentStart.begin()) - 1;
  const Extent& e = f.extents[k];
  const uint32_t within = index - f.extentStart[k];
  *physical = layout.clusterOffset(e.first + within) + at % cs;
  *run = static_cast<uint64_t>(e.count - within) * cs - at % cs;
  return true;
}

}  // namespace nullvane::fat
