#pragma once
// Facts about a drive that every layer above the platform speaks in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nullvane {

// The drive types a volume root can report; the numbers are those of the
// Windows drive-type query the rest of the program was designed against.
enum class DriveType : int {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

// The three figures of one free-space query, all in bytes.
struct FreeSpace {
  int64_t availableToCaller = 0;
  int64_t totalBytes = 0;
  int64_t totalFree = 0;
};

// What the volume-information query reports for a root.
struct VolumeInformation {
  std::string label;           // as stored on the volume; empty when it has none
  uint32_t serial = 0;         // the 32-bit volume serial number
  std::string fileSystemName;  // "FAT", "FAT32", "NTFS", "exFAT", "UDF", "CDFS", else the Linux type
};

// A drive letter 'A'..'Z' from a root such as "E:\" or "e:"; nullopt when the
// text does not start with a letter followed by ':'.
inline std::optional<char> driveLetterOfRoot(std::string_view root) {
  if (root.size() < 2 || root[1] != ':') return std::nullopt;
  char c = root[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z') return std::nullopt;
  return c;
}

// Why the volume that holds the running system is never formatted, for its
// root name ("C:\\"). The format library and the window refuse with the same words.
inline std::string systemVolumeRefusal(std::string_view rootName) {
  return std::string(rootName) + " holds the running system and cannot be formatted";
}

}  // namespace nullvane
