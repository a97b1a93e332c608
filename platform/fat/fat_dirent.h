#pragma once
// Directory entries: 32-byte short entries and the VFAT long-name entries
// in front of them, read into records and written back.

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/fat/fat_names.h"

namespace nullvane::fat {

inline constexpr size_t kEntrySize = 32;

// Short entry fields.
inline constexpr size_t kEntName = 0;          // 11 bytes
inline constexpr size_t kEntAttr = 11;
inline constexpr size_t kEntCase = 12;         // NT case bits
inline constexpr size_t kEntCreateTenths = 13;
inline constexpr size_t kEntCreateTime = 14;
inline constexpr size_t kEntCreateDate = 16;
inline constexpr size_t kEntAccessDate = 18;
inline constexpr size_t kEntClusterHigh = 20;  // FAT32 only
inline constexpr size_t kEntWriteTime = 22;
inline constexpr size_t kEntWriteDate = 24;
inline constexpr size_t kEntClusterLow = 26;
inline constexpr size_t kEntSize = 28;

inline constexpr uint8_t kEntryFree = 0xE5;   // first name byte of a deleted entry
inline constexpr uint8_t kEntryEnd = 0x00;    // this and every later entry are free
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kAttrVolumeId = 0x08;
inline constexpr uint8_t kAttrDir = 0x10;

using RawEntry = std::array<uint8_t, kEntrySize>;

struct DirRecord {
  std::string name;          // the long name when a valid one precedes the entry, else the short name
  ShortName shortName{};
  uint32_t firstSlot = 0;    // first slot of the record (its first long-name entry, or the short entry)
  uint32_t shortSlot = 0;    // slot of the short entry
  uint8_t attributes = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
  bool isDirectory() const { return (attributes & kAttrDir) != 0; }
};

struct ParsedDirectory {
  std::vector<DirRecord> records;  // without ".", ".." and the volume label
  uint32_t endSlot = 0;            // the first end-marker slot, or the slot count
};

// Reads every slot of a directory. `fat32` says whether the high half of a
// cluster number is meaningful.
ParsedDirectory parseDirectory(const uint8_t* bytes, size_t slotCount, bool fat32);

struct FatTimestamp {
  uint16_t date = 0;
  uint16_t time = 0;
  uint8_t tenths = 0;  // 10 ms units, 0..199
};
FatTimestamp fatTimestamp(std::time_t when);

// The slots of a new entry: long-name entries (none when `longName` is
// empty), then the short entry.
std::vector<RawEntry> buildEntry(const std::u16string& longName, const ShortName& shortName, uint8_t caseFlags,
                                 uint8_t attributes, uint32_t firstCluster, uint32_t size, const FatTimestamp& now);

uint32_t entryCluster(const uint8_t* entry, bool fat32);
void setEntryCluster(uint8_t* entry, uint32_t cluster);
void setEntryWriteTime(uint8_t* entry, const FatTimestamp& now);

}  // namespace nullvane::fat
