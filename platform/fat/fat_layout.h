#pragma once
// Where everything of a FAT volume lies, derived from its boot sector once
// and validated before anything else reads or writes the volume.

#include <cstddef>
#include <cstdint>
#include <string>

namespace nullvane::fat {

enum class FatType { Fat12, Fat16, Fat32 };

const char* fatTypeName(FatType type);

// FAT12/16 end at these cluster counts (the FAT type is decided by the
// number of data clusters alone, never by the label text in the boot sector).
inline constexpr uint32_t kMaxFat12Clusters = 4084;
inline constexpr uint32_t kMaxFat16Clusters = 65524;
// FAT32 entries have 28 bits; 0x0FFFFFF7 and up are reserved values.
inline constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFF5;

struct FatLayout {
  FatType type = FatType::Fat12;
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t clusterBytes = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootEntryCount = 0;  // FAT12/16: entries of the fixed root directory
  uint32_t rootDirSectors = 0;
  uint64_t totalSectors = 0;
  uint32_t clusterCount = 0;    // valid cluster numbers are 2 .. clusterCount + 1
  uint32_t rootCluster = 0;     // FAT32 only
  uint32_t fsInfoSector = 0;    // FAT32 only; 0 when the volume has none
  uint32_t activeFat = 0;       // the copy read at open (FAT32 may disable mirroring)
  uint8_t media = 0;
  // Offset in the boot sector of the flags byte whose bit 0 marks the volume
  // dirty; 0 when the boot sector has no extended fields.
  uint32_t stateByteOffset = 0;

  uint64_t fatOffset(uint32_t copy) const {
    return (static_cast<uint64_t>(reservedSectors) + static_cast<uint64_t>(copy) * sectorsPerFat) * bytesPerSector;
  }
  uint64_t fatBytes() const { return static_cast<uint64_t>(sectorsPerFat) * bytesPerSector; }
  uint64_t rootDirOffset() const { return fatOffset(fatCount); }
  uint64_t rootDirBytes() const { return static_cast<uint64_t>(rootEntryCount) * 32; }
  uint64_t dataOffset() const {
    return rootDirOffset() + static_cast<uint64_t>(rootDirSectors) * bytesPerSector;
  }
  uint64_t clusterOffset(uint32_t cluster) const {
    return dataOffset() + static_cast<uint64_t>(cluster - 2) * clusterBytes;
  }
  uint64_t dataEnd() const { return clusterOffset(clusterCount + 2); }
  uint64_t volumeBytes() const { return totalSectors * bytesPerSector; }
  uint32_t maxCluster() const { return clusterCount + 1; }
  bool validCluster(uint32_t c) const { return c >= 2 && c <= maxCluster(); }
  bool fixedRoot() const { return type != FatType::Fat32; }
};

// Parses and validates the first sector of a volume (at least 512 bytes of
// it) for a device of `deviceBytes`. On failure returns false and says in
// `error` what is wrong, in words a user can act on.
bool parseBootSector(const uint8_t* sector, size_t length, uint64_t deviceBytes, FatLayout* layout,
                     std::string* error);

}  // namespace nullvane::fat
