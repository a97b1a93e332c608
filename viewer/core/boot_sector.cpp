/*
 * Turns the raw bytes of sector 0 into two separate things: caption/value rows for display, and a
 * checked cluster geometry. The row builders print fields as they stand, requiring only that the
 * sector is long enough, and derive a navigation bound from the sector count;
 * volumeInformationRows picks among them by file-system name. The geometry functions trust no
 * field until it passes range checks, and detectBootGeometry picks among them by the sector's own
 * marks, not by a name passed in. The functions share no mutable state, so calls can come in any
 * order.
 */
#include "viewer/core/boot_sector.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/core/ascii_case.h"
#include "platform/core/le_fields.h"

namespace nullvane::viewer {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }
std::string sdec(int64_t v) { return std::to_string(v); }

// Writes at most three bytes, which is enough because the callers' code points come from single
// bytes or the table below, whose largest entry is 0x2122. Byte 0x80, for instance, maps to 0x20AC
// and comes out as E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; the five bytes it
// leaves undefined map to the C1 controls, as Windows' own conversion does.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Zero is excluded explicitly because v & (v - 1) is 0 for it too. The geometry functions rely on
// this to reject a zero sectors-per-cluster value before they divide by it.
bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

constexpr uint32_t kMaxClusterSize = 32u * 1024 * 1024;  // exFAT's limit; FAT and NTFS stay far below

}  // namespace

// Eight digits is a minimum, not a cut: 0x1A2B gives "00001A2B", while a 64-bit NTFS serial may
// take all 16 digits, which the buffer holds along with the terminator.
std::string formatHex8(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08llX", static_cast<unsigned long long>(value));
  return buffer;
}

bool containsIgnoreCase(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (text.size() < needle.size()) return false;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && asciiLower(text[i + j]) == asciiLower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

// The name occupies bytes 3 to 10. A sector shorter than that yields whatever part of the name it
// holds rather than an out-of-range read.
std::string oemName(std::span<const uint8_t> sector) {
  std::string out;
  for (size_t i = 3; i < 11 && i < sector.size(); ++i) {
    uint8_t b = sector[i];
    if (b == 0) break;
    uint32_t cp = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b;
    appendUtf8(out, cp);
  }
  return out;
}

// Works from the floor, so the fraction is never negative. On an exact half the even neighbour
// wins: 125.5 becomes 126, and 126.5 becomes 126 as well.
double roundHalfToEven(double value) {
  double floorValue = std::floor(value);
  double fraction = value - floorValue;
  if (fraction > 0.5) return floorValue + 1;
  if (fraction < 0.5) return floorValue;
  return std::fmod(floorValue, 2.0) == 0.0 ? floorValue : floorValue + 1;
}

std::optional<int32_t> navigationBound(double totalSectors, uint8_t sectorsPerCluster) {
  if (sectorsPerCluster == 0) return std::nullopt;
  double rounded = roundHalfToEven(totalSectors / sectorsPerCluster);
  // Written as a negated comparison so that a NaN would be refused along with negative quotients.
  if (!(rounded >= 0)) return std::nullopt;
  constexpr double kTop = std::numeric_limits<int32_t>::max();
  // Must come before the cast, since converting a double outside the int32_t range is undefined
  // behaviour.
  if (rounded > kTop) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

// Rows appear in the order they are pushed. The size check covers every offset read below, so the
// field reads need no checks of their own; a short sector returns no rows and no bound.
RowsWithBound fatBootRows(std::span<const uint8_t> s) {
  RowsWithBound out;
  if (s.size() < kBootFieldsSize) return out;
  const LeFields f(s);
  out.rows = {
      {"OEM Name:", oemName(s)},
      {"Bytes/Sector:", dec(f.u16(11))},
      {"Sectors/Cluster:", dec(f.u8(13))},
      {"Reserved Sectors:", dec(f.u16(14))},
      {"# of FAT Copies:", dec(f.u8(16))},
      {"Root Entry Count Limit:", dec(f.u16(17))},
      {"Old Sectors:", dec(f.u16(19))},
      {"Media Descriptor:", dec(f.u8(21))},
      {"Old Sectors/FAT:", dec(f.u16(22))},
      {"Sectors/Track:", dec(f.u16(24))},
      {"Heads: ", dec(f.u16(26))},
      {"Hidden Sectors:", dec(f.u32(28))},
      {"Sector Count:", dec(f.u32(32))},
  };
  // A FAT12 or FAT16 boot sector keeps its FAT size in the 16-bit field and
  // has none of the FAT32 fields: from offset 36 on it holds the drive
  // number, the signature, the serial and the label. Only the rows it has
  // are shown, read from where it keeps them.
  const bool fat32Layout = f.u16(22) == 0;
  if (fat32Layout) {
    for (InfoRow row : {InfoRow{"Flags:", dec(f.u16(40))}, InfoRow{"Version:", dec(f.u16(42))},
                        InfoRow{"Root Directory Start Cluster:", dec(f.u32(44))},
                        InfoRow{"Filesystem Info Sector:", dec(f.u16(48))},
                        InfoRow{"FAT Backup Sector:", dec(f.u16(50))}})
      out.rows.push_back(std::move(row));
  }
  // The same three trailing fields sit at 64 in the FAT32 layout and at 36 in the older one, so
  // one base offset serves both rows.
  const size_t extended = fat32Layout ? 64 : 36;
  // The drive-number byte and the reserved byte after it, read as one word.
  out.rows.push_back({"Drive Number:", dec(f.u16(extended))});
  out.rows.push_back({"Extra Signature:", dec(f.u8(extended + 2))});
  // Only the 32-bit count: volumes that keep their size in the 16-bit field get 0.
  out.bound = navigationBound(static_cast<double>(f.u32(32)), f.u8(13));
  return out;
}

// The last field read, the checksum at offset 80, ends exactly at byte 84, which is what
// kBootFieldsSize guarantees. Adding a row from a later offset means raising that constant.
RowsWithBound ntfsBootRows(std::span<const uint8_t> s) {
  RowsWithBound out;
  if (s.size() < kBootFieldsSize) return out;
  const LeFields f(s);
  out.rows = {
      {"OEM Name:", oemName(s)},
      {"Bytes/Sector:", dec(f.u16(11))},
      {"Sectors/Cluster:", dec(f.u8(13))},
      {"Reserved Sectors:", dec(f.u16(14))},
      {"Media Descriptor:", dec(f.u8(21))},
      {"Sectors/Track:", dec(f.u16(24))},
      {"Heads:", dec(f.u16(26))},
      {"Hidden Sectors:", dec(f.u32(28))},
      {"Total Sector Count:", sdec(f.s64(40))},
      {"Drive Ext. Serial Number:", formatHex8(f.u64(72))},
      {"Boot Block Checksum:", formatHex8(f.u32(80))},
      {"Master File Table Info", ""},
      {"Starting Cluster:", sdec(f.s64(48))},
      {"Mirror Starting Cluster:", sdec(f.s64(56))},
      // Whole 32-bit words, though only their first bytes carry the counts.
      {"File Record Size (Clusters):", dec(f.u32(64))},
      {"Clusters/Index Block:", dec(f.u32(68))},
  };
  // The sector count is signed here, so a count with its top bit set becomes a negative quotient
  // and leaves the bound unset.
  out.bound = navigationBound(static_cast<double>(f.s64(40)), f.u8(13));
  return out;
}

bool wantsBootSector(std::string_view fileSystem) {
  return containsIgnoreCase(fileSystem, "FAT") || containsIgnoreCase(fileSystem, "NTFS");
}

// Label, serial and file system come first whatever the state of the boot sector. The sector's
// rows follow only if it was read and is long enough; otherwise the bound stays nullopt and the
// caller keeps its own.
RowsWithBound volumeInformationRows(const std::string& volumeName, uint64_t serialNumber,
                                    const std::string& fileSystem,
                                    const std::optional<std::vector<uint8_t>>& bootSector) {
  RowsWithBound out;
  out.rows.push_back({"Volume Label:", volumeName});
  out.rows.push_back({"Serial Number:", formatHex8(serialNumber)});
  out.rows.push_back({"Filesystem:", fileSystem});

  const bool readable = bootSector.has_value() && bootSector->size() >= kBootFieldsSize;
  // Appends a part's rows and takes over its bound only if it has one, so a part without a bound
  // cannot erase one set earlier.
  auto take = [&out](RowsWithBound part) {
    out.rows.insert(out.rows.end(), part.rows.begin(), part.rows.end());
    if (part.bound) out.bound = part.bound;
  };

  // Independent tests, in this order: a name may match more than one.
  if (containsIgnoreCase(fileSystem, "UDF")) {
    out.rows.push_back({"CD-/DVD-ROM filesystem.", ""});
    out.rows.push_back({"Boot sector not available, but raw clusters can still be read.", ""});
  }
  if (fileSystem.empty()) out.rows.push_back({kNoDiskPresent, ""});
  if (containsIgnoreCase(fileSystem, "FAT") && readable) take(fatBootRows(*bootSector));
  if (containsIgnoreCase(fileSystem, "NTFS")) {
    if (readable) {
      take(ntfsBootRows(*bootSector));
    } else {
      out.rows.push_back({"ERROR - Unable to read boot sector!", ""});
    }
  }
  return out;
}

// Counts data clusters by subtracting everything that precedes the data area. With 512-byte
// sectors, 1 sector per cluster, 1 reserved sector, 2 FATs of 9 sectors, 224 root entries and 2880
// sectors in total, the metadata is 1 + 18 + 14 = 33 sectors, which leaves 2847 clusters.
std::optional<BootGeometry> fatGeometry(std::span<const uint8_t> s) {
  if (s.size() < kBootFieldsSize) return std::nullopt;
  const LeFields f(s);
  const uint32_t bytesPerSector = f.u16(11);
  const uint32_t sectorsPerCluster = f.u8(13);
  const uint64_t reserved = f.u16(14);
  const uint64_t fats = f.u8(16);
  const uint64_t rootEntries = f.u16(17);
  // The FAT size and the sector count each have a 16-bit field and a 32-bit one; the 16-bit field
  // counts unless it is zero.
  const uint64_t fatSize = f.u16(22) != 0 ? f.u16(22) : f.u32(36);
  const uint64_t totalSectors = f.u16(19) != 0 ? f.u16(19) : f.u32(32);
  if (!isPowerOfTwo(bytesPerSector) || bytesPerSector < 512 || bytesPerSector > 4096) return std::nullopt;
  if (!isPowerOfTwo(sectorsPerCluster) || sectorsPerCluster > 128) return std::nullopt;
  if (reserved == 0 || fats == 0 || fatSize == 0 || totalSectors == 0) return std::nullopt;
  // Root entries take 32 bytes each, rounded up to whole sectors: 224 entries are 7168 bytes, or
  // 14 sectors of 512. With no root entries, as on FAT32, this is 0.
  const uint64_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint64_t metadata = reserved + fats * fatSize + rootSectors;
  // Keeps the unsigned subtraction below from wrapping round to a huge cluster count.
  if (metadata >= totalSectors) return std::nullopt;
  BootGeometry g;
  g.bytesPerSector = bytesPerSector;
  g.sectorsPerCluster = sectorsPerCluster;
  g.clusterSize = bytesPerSector * sectorsPerCluster;
  g.totalClusters = (totalSectors - metadata) / sectorsPerCluster;
  if (g.totalClusters == 0) return std::nullopt;
  return g;
}

// Needs 110 bytes rather than kBootFieldsSize, because the two shift bytes sit at 108 and 109. A
// sector that is long enough for the other readings can therefore still be refused here.
std::optional<BootGeometry> exfatGeometry(std::span<const uint8_t> s) {
  constexpr size_t kNeeded = 110;
  if (s.size() < kNeeded) return std::nullopt;
  const LeFields f(s);
  static constexpr char kName[] = "EXFAT   ";
  for (size_t i = 0; i < 8; ++i) {
    if (s[3 + i] != static_cast<uint8_t>(kName[i])) return std::nullopt;
  }
  const uint32_t sectorShift = f.u8(108);
  const uint32_t clusterShift = f.u8(109);
  // Sectors run from 2^9 to 2^12 bytes, and the sum of the shifts caps a cluster at 2^25 bytes, or
  // 32 MiB. The cap also holds clusterShift to 16, which the overflow argument below depends on.
  if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25) return std::nullopt;
  const uint64_t volumeLength = f.u64(72);
  const uint64_t heapOffset = f.u32(88);
  const uint64_t clusterCount = f.u32(92);
  if (clusterCount == 0) return std::nullopt;
  // The heap must lie inside the volume (clusterCount << clusterShift cannot overflow: 2^32 << 16).
  if (heapOffset >= volumeLength || (clusterCount << clusterShift) > volumeLength - heapOffset) return std::nullopt;
  BootGeometry g;
  g.bytesPerSector = 1u << sectorShift;
  g.sectorsPerCluster = 1u << clusterShift;
  g.clusterSize = 1u << (sectorShift + clusterShift);
  g.totalClusters = clusterCount;
  return g;
}

std::optional<BootGeometry> ntfsGeometry(std::span<const uint8_t> s) {
  if (s.size() < kBootFieldsSize) return std::nullopt;
  const LeFields f(s);
  static constexpr char kName[] = "NTFS    ";
  for (size_t i = 0; i < 8; ++i) {
    if (s[3 + i] != static_cast<uint8_t>(kName[i])) return std::nullopt;
  }
  const uint32_t bytesPerSector = f.u16(11);
  if (!isPowerOfTwo(bytesPerSector) || bytesPerSector < 512 || bytesPerSector > 4096) return std::nullopt;
  // Clusters above 64 KiB store minus the power of two of the sector count.
  const uint8_t spcByte = f.u8(13);
  uint64_t sectorsPerCluster = 0;
  if (spcByte <= 0x80) {
    sectorsPerCluster = spcByte;
  } else {
    // 0xF8 gives a shift of 8, so 256 sectors, or 128 KiB with 512-byte sectors. The limit of 20
    // must precede the shift: a byte of 0x81 would ask for 127, which is undefined on a 64-bit
    // value.
    const unsigned shift = 256u - spcByte;
    if (shift > 20) return std::nullopt;
    sectorsPerCluster = uint64_t{1} << shift;
  }
  if (!isPowerOfTwo(sectorsPerCluster)) return std::nullopt;
  // Computed in 64 bits because 2^20 sectors of 4096 bytes would not fit in 32. Once the 2 MiB
  // limit has passed, the casts below lose nothing.
  const uint64_t clusterSize = sectorsPerCluster * bytesPerSector;
  if (clusterSize > 2u * 1024 * 1024) return std::nullopt;
  const int64_t totalSectors = f.s64(40);
  if (totalSectors <= 0) return std::nullopt;
  BootGeometry g;
  g.bytesPerSector = bytesPerSector;
  g.sectorsPerCluster = static_cast<uint32_t>(sectorsPerCluster);
  g.clusterSize = static_cast<uint32_t>(clusterSize);
  // Whole clusters only: sectors left over at the end are dropped, and a volume smaller than one
  // cluster is refused.
  g.totalClusters = static_cast<uint64_t>(totalSectors) / sectorsPerCluster;
  if (g.totalClusters == 0) return std::nullopt;
  return g;
}

// The two names are exact eight-byte matches, so they are tried before the much looser media-byte
// test. A sector that carries a name but fails that format's checks is not refused outright; it
// still goes on to the next readings.
std::optional<BootGeometry> detectBootGeometry(std::span<const uint8_t> sector) {
  if (sector.size() < kBootFieldsSize) return std::nullopt;
  if (auto g = ntfsGeometry(sector)) return g;
  if (auto g = exfatGeometry(sector)) return g;
  const uint8_t media = sector[21];
  if (media != 0xF0 && media < 0xF8) return std::nullopt;
  auto g = fatGeometry(sector);
  if (g && g->clusterSize <= kMaxClusterSize) return g;
  return std::nullopt;
}

}  // namespace nullvane::viewer
