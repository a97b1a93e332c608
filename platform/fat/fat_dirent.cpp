/*
 * Translates between the 32-byte slots of a FAT directory and records with UTF-8 names.
 * parseDirectory gathers the long-name entries in front of a short entry and accepts them only if
 * order, checksum and position agree; otherwise the short name is shown. buildEntry produces the
 * same layout, last name part first. The functions work on bytes handed in and keep no state
 * between calls.
 */
#include "platform/fat/fat_dirent.h"

#include <algorithm>
#include <cstring>

#include "platform/core/le_fields.h"

namespace nullvane::fat {

namespace {

// Long-name entry fields.
constexpr size_t kLfnOrder = 0;
constexpr size_t kLfnName1 = 1;   // 5 units
constexpr size_t kLfnType = 12;   // 0
constexpr size_t kLfnChecksum = 13;
constexpr size_t kLfnName2 = 14;  // 6 units
constexpr size_t kLfnCluster = 26;
constexpr size_t kLfnName3 = 28;  // 2 units
constexpr uint8_t kLfnLast = 0x40;
constexpr size_t kUnitsPerLfn = 13;
// 20 entries hold 260 units, enough for 255, and set the size of the buffer in parseDirectory.
constexpr size_t kMaxLfnEntries = 20;  // 255 units

// Where the 13 UTF-16 units of one long-name entry lie: 5, then 6, then 2.
constexpr size_t kUnitOffsets[kUnitsPerLfn] = {
    kLfnName1, kLfnName1 + 2, kLfnName1 + 4, kLfnName1 + 6, kLfnName1 + 8,
    kLfnName2, kLfnName2 + 2, kLfnName2 + 4, kLfnName2 + 6, kLfnName2 + 8, kLfnName2 + 10,
    kLfnName3, kLfnName3 + 2};

bool isDotEntry(const uint8_t* e) {
  static const uint8_t dot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  static const uint8_t dotdot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  return std::memcmp(e, dot, 11) == 0 || std::memcmp(e, dotdot, 11) == 0;
}

}  // namespace

// With high half 0x0001 and low half 0x0203 the result is 0x00010203; without `fat32` it is
// 0x0203, whatever the high field holds.
uint32_t entryCluster(const uint8_t* entry, bool fat32) {
  uint32_t c = loadLe16(entry + kEntClusterLow);
  if (fat32) c |= static_cast<uint32_t>(loadLe16(entry + kEntClusterHigh)) << 16;
  return c;
}

void setEntryCluster(uint8_t* entry, uint32_t cluster) {
  storeLe16(entry + kEntClusterLow, static_cast<uint16_t>(cluster));
  storeLe16(entry + kEntClusterHigh, static_cast<uint16_t>(cluster >> 16));
}

// Leaves the creation fields alone, so it also suits an entry that already exists.
void setEntryWriteTime(uint8_t* entry, const FatTimestamp& now) {
  storeLe16(entry + kEntWriteTime, now.time);
  storeLe16(entry + kEntWriteDate, now.date);
  storeLe16(entry + kEntAccessDate, now.date);
}

// A 15-unit name may lie in slot 4 (order 0x42), slot 5 (order 0x01) and short slot 6: lfnStart is
// 4, parts is 2, and 4 + 2 == 6 shows nothing lies between.
ParsedDirectory parseDirectory(const uint8_t* bytes, size_t slotCount, bool fat32) {
  ParsedDirectory out;
  out.endSlot = static_cast<uint32_t>(slotCount);
  // The long name being assembled: entries come last part first.
  char16_t units[kMaxLfnEntries * kUnitsPerLfn];
  size_t parts = 0;
  size_t expected = 0;  // order number the next long-name entry must carry; 0 = none pending
  uint8_t checksum = 0;
  uint32_t lfnStart = 0;
  bool lfnComplete = false;

  auto reset = [&] {
    expected = 0;
    parts = 0;
    lfnComplete = false;
  };

  for (size_t i = 0; i < slotCount; ++i) {
    const uint8_t* e = bytes + i * kEntrySize;
    if (e[0] == kEntryEnd) {
      out.endSlot = static_cast<uint32_t>(i);
      break;
    }
    if (e[0] == kEntryFree) {
      reset();
      continue;
    }
    const uint8_t attr = e[kEntAttr];
    if ((attr & 0x3F) == kAttrLongName) {
      const uint8_t order = e[kLfnOrder];
      const size_t seq = order & 0x1F;
      // `seq` can reach 31, so this check keeps the writes below within `units`: the highest index
      // is 19 * 13 + 12 = 259.
      const bool valid = seq >= 1 && seq <= kMaxLfnEntries && e[kLfnType] == 0 && loadLe16(e + kLfnCluster) == 0;
      if (!valid) {
        reset();
        continue;
      }
      if (order & kLfnLast) {
        reset();
        parts = seq;
        checksum = e[kLfnChecksum];
        lfnStart = static_cast<uint32_t>(i);
      } else if (expected == 0 || seq != expected || e[kLfnChecksum] != checksum) {
        reset();
        continue;
      }
      for (size_t k = 0; k < kUnitsPerLfn; ++k) {
        units[(seq - 1) * kUnitsPerLfn + k] = static_cast<char16_t>(loadLe16(e + kUnitOffsets[k]));
      }
      expected = seq - 1;
      lfnComplete = expected == 0;  // then the short entry must follow at once
      continue;
    }
    // Must follow the long-name test, because kAttrLongName contains the volume bit.
    if (isDotEntry(e) || (attr & kAttrVolumeId)) {
      reset();
      continue;
    }
    DirRecord r;
    std::copy(e, e + 11, r.shortName.begin());
    r.shortSlot = static_cast<uint32_t>(i);
    r.firstSlot = r.shortSlot;
    r.attributes = attr;
    r.firstCluster = entryCluster(e, fat32);
    r.size = loadLe32(e + kEntSize);
    // The checksum ties the long name to this short entry; a name left behind by another entry is
    // ignored and the short one used.
    if (lfnComplete && parts > 0 && checksum == shortNameChecksum(r.shortName) &&
        lfnStart + parts == r.shortSlot) {
      size_t len = 0;
      while (len < parts * kUnitsPerLfn && units[len] != 0) ++len;
      if (len > 0) {
        r.name = utf16ToUtf8(units, len);
        r.firstSlot = lfnStart;
      }
    }
    if (r.name.empty()) r.name = shortNameToText(r.shortName, e[kEntCase]);
    out.records.push_back(std::move(r));
    reset();
  }
  return out;
}

// Years are clamped to 1980..2107, which is what 7 bits hold. 2024-03-15 14:30:45 gives date (44
// << 9) | (3 << 5) | 15 = 22639, time (14 << 11) | (30 << 5) | 22 = 29654 and tenths 100 for the
// odd second.
FatTimestamp fatTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  FatTimestamp t;
  int year = local.tm_year + 1900;
  if (year < 1980) {
    year = 1980;
    local.tm_mon = 0;
    local.tm_mday = 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
  } else if (year > 2107) {
    year = 2107;
    local.tm_mon = 11;
    local.tm_mday = 31;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 58;
  }
  // A leap second of 60 would be stored as 30, past the field's highest value of 29.
  const int seconds = std::min(local.tm_sec, 59);
  t.date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  t.time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (seconds / 2));
  t.tenths = static_cast<uint8_t>((seconds % 2) * 100);
  return t;
}

std::vector<RawEntry> buildEntry(const std::u16string& longName, const ShortName& shortName, uint8_t caseFlags,
                                 uint8_t attributes, uint32_t firstCluster, uint32_t size, const FatTimestamp& now) {
  std::vector<RawEntry> slots;
  const uint8_t sum = shortNameChecksum(shortName);
  const size_t parts = (longName.size() + kUnitsPerLfn - 1) / kUnitsPerLfn;
  // Counts down so the last part comes first: 15 units make 2 entries, orders 0x42 and 0x01. An
  // empty name makes none.
  for (size_t p = parts; p >= 1; --p) {
    RawEntry e{};
    e[kLfnOrder] = static_cast<uint8_t>(p | (p == parts ? kLfnLast : 0));
    e[kEntAttr] = kAttrLongName;
    e[kLfnChecksum] = sum;
    for (size_t k = 0; k < kUnitsPerLfn; ++k) {
      const size_t at = (p - 1) * kUnitsPerLfn + k;
      // The name ends with one 0x0000 unit, then 0xFFFF fills the entry.
      const uint16_t unit = at < longName.size() ? static_cast<uint16_t>(longName[at])
                            : at == longName.size() ? 0x0000
                                                    : 0xFFFF;
      // For 15 units, position 15 gets 0x0000 and 16 to 25 get 0xFFFF. A name of exactly 13 units
      // fills its entry and has no terminator, which parseDirectory allows for.
      storeLe16(e.data() + kUnitOffsets[k], unit);
    }
    slots.push_back(e);
  }
  RawEntry s{};
  std::copy(shortName.begin(), shortName.end(), s.begin());
  s[kEntAttr] = attributes;
  // A long name already carries its own case, so the flags are stored only without one.
  s[kEntCase] = longName.empty() ? caseFlags : 0;
  s[kEntCreateTenths] = now.tenths;
  storeLe16(s.data() + kEntCreateTime, now.time);
  storeLe16(s.data() + kEntCreateDate, now.date);
  setEntryWriteTime(s.data(), now);
  setEntryCluster(s.data(), firstCluster);
  storeLe32(s.data() + kEntSize, size);
  slots.push_back(s);
  return slots;
}

}  // namespace nullvane::fat
