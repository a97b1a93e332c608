#pragma once
// What the parts of FatFileSystem share among themselves: the state of an
// open file and the small rules of paths, sizes and on-disk fields. Only the
// sources of this folder that implement FatFileSystem include it.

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

// FAT caps a directory at 65536 entries (2 MiB).
constexpr uint32_t kMaxDirectorySlots = 65536;

constexpr uint8_t kFileAttributeMask = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr uint8_t kVisibleAttributeMask = kFileAttributeMask | kAttrDirectory;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

inline bool splitPath(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts->push_back(std::move(part));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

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

}  // namespace nullvane::fat
