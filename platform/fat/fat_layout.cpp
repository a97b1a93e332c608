/*
 * Turns the raw boot sector of a FAT volume into a FatLayout, or refuses it with a message about
 * the first check that fails. parseBootSector tests size and signature, then runs the stages in a
 * fixed order: geometry, table sizes, cluster count and, for FAT32, its own fields. Later stages
 * divide by and compare with values that earlier ones have stored and checked, so the order
 * matters. The stages fill a local layout that reaches the caller only after the last check, so a
 * failure leaves the caller's layout as it was.
 */
#include "platform/fat/fat_layout.h"

#include "platform/core/le_fields.h"

namespace nullvane::fat {

namespace {

// Boot sector and BIOS parameter block, byte offsets as FAT defines them.
// Fields common to all FAT types:
constexpr size_t kBytesPerSector = 11;    // u16
constexpr size_t kSectorsPerCluster = 13; // u8
constexpr size_t kReservedSectors = 14;   // u16
constexpr size_t kFatCount = 16;          // u8
constexpr size_t kRootEntryCount = 17;    // u16, 0 on FAT32
constexpr size_t kTotalSectors16 = 19;    // u16, 0 when the count needs 32 bits
constexpr size_t kMedia = 21;             // u8
constexpr size_t kSectorsPerFat16 = 22;   // u16, 0 on FAT32
constexpr size_t kTotalSectors32 = 32;    // u32
// FAT12/16 extended fields:
constexpr size_t kFat16State = 37;        // u8, bit 0: volume dirty
constexpr size_t kFat16BootSignature = 38;
// FAT32 fields:
constexpr size_t kSectorsPerFat32 = 36;   // u32
constexpr size_t kExtFlags = 40;          // u16, bit 7: mirroring off, bits 0-3: active FAT
constexpr size_t kFsVersion = 42;         // u16, must be 0
constexpr size_t kRootCluster = 44;       // u32
constexpr size_t kFsInfoSector = 48;      // u16
constexpr size_t kFat32State = 65;        // u8, bit 0: volume dirty
constexpr size_t kFat32BootSignature = 66;
constexpr size_t kSignature = 510;        // 0x55 0xAA

// 262144 bytes: 64 sectors of 4096 bytes just reach the limit, 128 of them exceed it, and 512-byte
// sectors cannot get past 65536.
constexpr uint32_t kMaxClusterBytes = 256 * 1024;

// Returns false in every case, so a check can store its message and leave in one statement; a null
// error drops the text.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Clearing the lowest set bit of a power of two leaves nothing: 8 & 7 is 0, but 6 & 5 is 4. Zero
// would pass that test too, so it is excluded first.
bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Without one of these two values the flags byte is not used: stateByteOffset stays 0 and
// writeVolumeState leaves the boot sector alone.
bool hasExtendedFields(uint8_t signature) { return signature == 0x29 || signature == 0x28; }

std::string hex2(unsigned v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  s += digits[(v >> 4) & 0xF];
  s += digits[v & 0xF];
  return s;
}

}  // namespace

const char* fatTypeName(FatType type) {
  switch (type) {
    case FatType::Fat12: return "FAT12";
    case FatType::Fat16: return "FAT16";
    case FatType::Fat32: return "FAT32";
  }
  return "FAT";
}

namespace {

// The sizes every FAT volume gives the same way: sector, cluster, reserved
// area, tables, media and the volume's length, which must fit the device.
bool readGeometry(const uint8_t* s, uint64_t deviceBytes, FatLayout* l, std::string* error) {
  l->bytesPerSector = loadLe16(s + kBytesPerSector);
  // Checked first because readTableSizes divides by this value and the byte offsets in FatLayout
  // are multiplied by it.
  if (l->bytesPerSector != 512 && l->bytesPerSector != 1024 && l->bytesPerSector != 2048 &&
      l->bytesPerSector != 4096) {
    return fail(error, "its boot sector gives " + std::to_string(l->bytesPerSector) +
                           " bytes per sector; FAT allows 512, 1024, 2048 or 4096");
  }
  l->sectorsPerCluster = s[kSectorsPerCluster];
  if (l->sectorsPerCluster == 0) return fail(error, "its boot sector gives 0 sectors per cluster");
  if (!isPowerOfTwo(l->sectorsPerCluster)) {
    return fail(error, "its boot sector gives " + std::to_string(l->sectorsPerCluster) +
                           " sectors per cluster, which is not a power of two");
  }
  // At most 4096 * 128 = 524288, so the product fits 32 bits before the limit is tested.
  l->clusterBytes = l->bytesPerSector * l->sectorsPerCluster;
  if (l->clusterBytes > kMaxClusterBytes) {
    return fail(error, "its clusters would be " + std::to_string(l->clusterBytes) + " bytes; at most " +
                           std::to_string(kMaxClusterBytes) + " are supported");
  }
  // The boot sector is itself a reserved sector; with a count of 0 the first table would start at
  // offset 0, on top of it.
  l->reservedSectors = loadLe16(s + kReservedSectors);
  if (l->reservedSectors == 0) return fail(error, "its boot sector gives 0 reserved sectors");
  l->fatCount = s[kFatCount];
  if (l->fatCount == 0) return fail(error, "its boot sector gives 0 allocation tables");
  l->media = s[kMedia];
  if (l->media != 0xF0 && l->media < 0xF8) {
    return fail(error, "its media descriptor " + hex2(l->media) + " is not a valid FAT media byte");
  }
  uint32_t total16 = loadLe16(s + kTotalSectors16);
  l->totalSectors = total16 != 0 ? total16 : loadLe32(s + kTotalSectors32);
  if (l->totalSectors == 0) return fail(error, "its boot sector gives no total sector count");
  // A volume may be shorter than its device, but a longer one would have clusters past the
  // device's end. The product is taken in 64 bits and cannot wrap.
  if (l->volumeBytes() > deviceBytes) {
    return fail(error, "its boot sector says the volume holds " + std::to_string(l->volumeBytes()) +
                           " bytes, but the device holds only " + std::to_string(deviceBytes) + " bytes");
  }
  return true;
}

// The size of each allocation table and of the fixed root directory; where
// FAT32 keeps the table size tells which layout the boot sector has.
bool readTableSizes(const uint8_t* s, bool fat32Layout, FatLayout* l, std::string* error) {
  // Only the FAT32 layout can fail the zero test that follows, since a nonzero 16-bit size is what
  // selects the other layout.
  l->sectorsPerFat = fat32Layout ? loadLe32(s + kSectorsPerFat32) : loadLe16(s + kSectorsPerFat16);
  if (l->sectorsPerFat == 0) return fail(error, "its boot sector gives no allocation-table size");
  l->rootEntryCount = loadLe16(s + kRootEntryCount);
  if (fat32Layout && l->rootEntryCount != 0) {
    return fail(error, "its boot sector mixes FAT32 fields with a fixed root directory of " +
                           std::to_string(l->rootEntryCount) + " entries");
  }
  if (!fat32Layout && l->rootEntryCount == 0) {
    return fail(error, "its boot sector gives a fixed root directory of 0 entries");
  }
  // Rounds up to whole sectors at 32 bytes an entry: 512 entries in 512-byte sectors give (16384 +
  // 511) / 512 = 32. FAT32 gets 0, so its data starts right after the tables.
  l->rootDirSectors = (l->rootEntryCount * 32 + l->bytesPerSector - 1) / l->bytesPerSector;
  return true;
}

// The clusters left after the metadata decide the FAT type, which must agree
// with the layout and fit the tables.
bool countClusters(bool fat32Layout, FatLayout* l, std::string* error) {
  const uint64_t metaSectors = static_cast<uint64_t>(l->reservedSectors) +
                               static_cast<uint64_t>(l->fatCount) * l->sectorsPerFat + l->rootDirSectors;
  // Must come before the subtraction: the values are unsigned, and metadata larger than the volume
  // would wrap to a huge cluster count.
  if (metaSectors >= l->totalSectors) {
    return fail(error, "its reserved sectors, allocation tables and root directory (" +
                           std::to_string(metaSectors) + " sectors) leave no room for data in its " +
                           std::to_string(l->totalSectors) + " sectors");
  }
  // Sectors that do not fill a last cluster are dropped. With 2880 sectors, 1 reserved, two tables
  // of 9 and 14 root sectors, 33 are metadata, and one-sector clusters number 2847, which makes
  // FAT12.
  const uint64_t clusters = (l->totalSectors - metaSectors) / l->sectorsPerCluster;
  if (clusters == 0) return fail(error, "it has no complete data cluster");
  // The limit keeps the highest cluster number, count + 1, at 0x0FFFFFF6, just below the
  // bad-cluster mark, and lets the count fit 32 bits.
  if (clusters > kMaxFat32Clusters) {
    return fail(error, "it has " + std::to_string(clusters) + " clusters, more than FAT32 can address");
  }
  l->clusterCount = static_cast<uint32_t>(clusters);
  l->type = l->clusterCount <= kMaxFat12Clusters   ? FatType::Fat12
            : l->clusterCount <= kMaxFat16Clusters ? FatType::Fat16
                                                   : FatType::Fat32;
  // On a mismatch the entry width would follow one type while the table size and root directory
  // came from fields of the other.
  if ((l->type == FatType::Fat32) != fat32Layout) {
    return fail(error, "its " + std::to_string(l->clusterCount) + " clusters make it " + fatTypeName(l->type) +
                           ", but its boot sector has the " + (fat32Layout ? "FAT32" : "FAT12/16") +
                           " layout");
  }
  const unsigned bits = l->type == FatType::Fat12 ? 12 : l->type == FatType::Fat16 ? 16 : 32;
  // Entries 0 and 1 come before the first cluster, hence + 2, and bits round up to bytes: 2847
  // clusters need 2849 * 12 = 34188 bits, or 4274 bytes. FatTable relies on this to find an entry
  // for every valid cluster.
  const uint64_t neededFatBytes = ((static_cast<uint64_t>(l->clusterCount) + 2) * bits + 7) / 8;
  if (neededFatBytes > l->fatBytes()) {
    return fail(error, "its allocation tables (" + std::to_string(l->fatBytes()) + " bytes each) are too small for its " +
                           std::to_string(l->clusterCount) + " clusters (" + std::to_string(neededFatBytes) +
                           " bytes needed)");
  }
  return true;
}

// FAT32 keeps its root directory in clusters and has a version, an active
// table, an FSInfo sector and the dirty mark at its own offsets.
bool readFat32Fields(const uint8_t* s, FatLayout* l, std::string* error) {
  const uint16_t version = loadLe16(s + kFsVersion);
  if (version != 0) {
    return fail(error, "its FAT32 version is " + std::to_string(version >> 8) + "." +
                           std::to_string(version & 0xFF) + "; only 0.0 is defined");
  }
  l->rootCluster = loadLe32(s + kRootCluster);
  if (!l->validCluster(l->rootCluster)) {
    return fail(error, "its root directory starts at cluster " + std::to_string(l->rootCluster) +
                           ", outside the volume's clusters 2.." + std::to_string(l->maxCluster()));
  }
  const uint16_t extFlags = loadLe16(s + kExtFlags);
  // With bit 7 clear the low bits are ignored and table 0 stays active; 0x81 selects table 1,
  // which needs at least two tables.
  if (extFlags & 0x80) {
    l->activeFat = extFlags & 0x0F;
    if (l->activeFat >= l->fatCount) {
      return fail(error, "its active allocation table " + std::to_string(l->activeFat) +
                             " does not exist (it has " + std::to_string(l->fatCount) + ")");
    }
  }
  const uint16_t fsInfo = loadLe16(s + kFsInfoSector);
  // 0 and 0xFFFF both mean there is no FSInfo sector. Any other number must lie in the reserved
  // area, because flushMetadata writes to that sector and would otherwise hit a table or data.
  if (fsInfo != 0 && fsInfo != 0xFFFF) {
    if (fsInfo >= l->reservedSectors) {
      return fail(error, "its FSInfo sector " + std::to_string(fsInfo) + " lies outside its " +
                             std::to_string(l->reservedSectors) + " reserved sectors");
    }
    l->fsInfoSector = fsInfo;
  }
  if (hasExtendedFields(s[kFat32BootSignature])) l->stateByteOffset = kFat32State;
  return true;
}

}  // namespace

bool parseBootSector(const uint8_t* s, size_t length, uint64_t deviceBytes, FatLayout* out,
                     std::string* error) {
  if (length < 512 || deviceBytes < 512) {
    return fail(error, "it is too small to hold a boot sector (" + std::to_string(deviceBytes) + " bytes)");
  }
  if (s[kSignature] != 0x55 || s[kSignature + 1] != 0xAA) {
    return fail(error, "its first sector has no boot-sector signature (55 AA), so it holds no FAT file system");
  }
  FatLayout l;
  if (!readGeometry(s, deviceBytes, &l, error)) return false;
  // This is only what the fields suggest; countClusters refuses the volume if its cluster count
  // says otherwise.
  const bool fat32Layout = loadLe16(s + kSectorsPerFat16) == 0;
  if (!readTableSizes(s, fat32Layout, &l, error) || !countClusters(fat32Layout, &l, error)) return false;
  // Bytes from 36 on mean different things in the two layouts, so they are read only once the type
  // is settled.
  if (l.type == FatType::Fat32) {
    if (!readFat32Fields(s, &l, error)) return false;
  } else if (hasExtendedFields(s[kFat16BootSignature])) {
    l.stateByteOffset = kFat16State;
  }
  *out = l;
  return true;
}

}  // namespace nullvane::fat
