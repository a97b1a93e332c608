#pragma once
// The boot-sector facts of the information panel, and the cluster geometry
// of FAT, exFAT and NTFS volumes, read from sector 0.
//
// Nothing here touches a device: the functions take the sector's bytes, so
// the CLI, the window and the fuzzer share one reading of every field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nullvane::viewer {

// Every field the rows show lies in the first 84 bytes; a sector that holds
// fewer counts as unreadable.
inline constexpr size_t kBootFieldsSize = 84;

struct InfoRow {
  std::string caption;
  std::string value;  // empty: shown as a heading
  bool operator==(const InfoRow&) const = default;
};

// "%8.8x": upper-case hex, at least 8 digits, no prefix.
std::string formatHex8(uint64_t value);

// ASCII case-insensitive substring test, as the refresh matches file-system names.
bool containsIgnoreCase(std::string_view text, std::string_view needle);

// The 8-byte OEM name cut at its first zero byte, its bytes taken as
// Windows-1252 characters and written as UTF-8 (trailing blanks kept).
std::string oemName(std::span<const uint8_t> sector);

// The navigation bound from a total sector count and the sectors-per-cluster
// byte: the quotient rounded to nearest, halves to even. nullopt when the
// divisor is 0 or the quotient is negative (garbage in a boot sector): the
// caller then keeps the bound it has. Quotients above the signed 32-bit range
// are held at its top, the most the spin control and the scroll bar can take.
std::optional<int32_t> navigationBound(double totalSectors, uint8_t sectorsPerCluster);

// Rounds halves to the even neighbour, independent of the FPU's rounding mode.
double roundHalfToEven(double value);

struct RowsWithBound {
  std::vector<InfoRow> rows;
  std::optional<int32_t> bound;  // nullopt: leave the bound as it is
};

// The 20 FAT-family rows (FAT32 offsets for every FAT-named volume) and the bound.
RowsWithBound fatBootRows(std::span<const uint8_t> sector);
// The 16 NTFS rows and the bound.
RowsWithBound ntfsBootRows(std::span<const uint8_t> sector);

// What the boot sector needs to be read for: a name containing "FAT" or "NTFS".
bool wantsBootSector(std::string_view fileSystem);

// The row of a drive that shows no file system.
inline constexpr const char kNoDiskPresent[] = "No disk present in this drive.";

// Every row of the volume refresh for one volume, in display order, and the
// bound it sets. `bootSector` is nullopt when the read failed (and is not
// looked at when the file system needs no boot sector).
RowsWithBound volumeInformationRows(const std::string& volumeName, uint64_t serialNumber,
                                    const std::string& fileSystem,
                                    const std::optional<std::vector<uint8_t>>& bootSector);

// Cluster geometry as the operating system counts it, from a boot sector
// that passed validation: bytes per sector a power of two from 512 to 4096,
// sectors per cluster a power of two, a cluster of at most 2 MiB, counts
// that fit in the structures they describe.
struct BootGeometry {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t clusterSize = 0;
  uint64_t totalClusters = 0;  // FAT: data clusters; NTFS: total sectors / sectors per cluster
};

std::optional<BootGeometry> fatGeometry(std::span<const uint8_t> sector);
std::optional<BootGeometry> exfatGeometry(std::span<const uint8_t> sector);
std::optional<BootGeometry> ntfsGeometry(std::span<const uint8_t> sector);
// Picks the reading by the sector's own marks: the NTFS and exFAT names at
// offset 3, else a FAT parameter block that validates and carries a media
// byte FAT allows (0xF0, 0xF8..0xFF).
std::optional<BootGeometry> detectBootGeometry(std::span<const uint8_t> sector);

}  // namespace nullvane::viewer
