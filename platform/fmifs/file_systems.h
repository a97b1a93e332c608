#pragma once
// One small class per file system the library can create, answering the same
// questions: which tool makes it and which Debian package brings the tool,
// which labels it can take, the tool's arguments, and what a probe must find
// afterwards. All of them sit in one table, looked up by the name the format
// service passes ("FAT", "FAT32", "NTFS").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nullvane::fmifs {

// What the tool is pointed at.
struct MkfsTarget {
  std::string path;          // absolute path of the block device or image file
  uint64_t sizeBytes = 0;
  uint32_t sectorSize = 512;  // logical sector size; 512 for image files
  bool floppyMedia = false;   // the caller passed the floppy media code
  bool imageFile = false;     // a regular file rather than a block device
  // For a file that stands in for a device (see shadow_image.h): the
  // sectors before the device on its disk, which the tool would have read
  // from the device itself.
  uint64_t hiddenSectors = 0;
};

class FileSystemTool {
 public:
  virtual ~FileSystemTool() = default;
  FileSystemTool() = default;
  FileSystemTool(const FileSystemTool&) = delete;
  FileSystemTool& operator=(const FileSystemTool&) = delete;

  virtual std::string_view name() const = 0;          // "FAT"
  virtual std::string_view mkfsProgram() const = 0;   // "mkfs.fat"
  virtual std::string_view checkProgram() const = 0;  // "fsck.fat"
  virtual std::string_view package() const = 0;       // "dosfstools"
  virtual std::string_view probeType() const = 0;     // libblkid TYPE after the format: "vfat"

  // The label as the tool must receive it, or nullopt with `why` saying what
  // the file system cannot take. An empty label means "no label".
  virtual std::optional<std::string> toolLabel(const std::string& label, std::string* why) const = 0;
  // Arguments after the program name, or nullopt with `why` (a cluster size
  // the volume cannot have). `label` is the result of toolLabel.
  virtual std::optional<std::vector<std::string>> mkfsArgs(const MkfsTarget& target,
                                                           const std::string& label,
                                                           uint32_t clusterSize,
                                                           std::string* why) const = 0;
  // libblkid VERSION the new file system must report; empty: any.
  virtual std::string expectedVersion(const MkfsTarget& target, uint32_t clusterSize) const = 0;
  // The label libblkid reports for a label given as `label`.
  virtual std::string probedLabel(const std::string& label) const = 0;
  // Arguments of the check tool; `repair` false only reads.
  virtual std::vector<std::string> checkArgs(const std::string& path, bool repair) const = 0;
};

// The tool for a service file-system name (exact, case-sensitive), or nullptr.
const FileSystemTool* fileSystemTool(std::string_view name);

// FAT12 or FAT16 for the FAT name: 12 for floppy media and for volumes too
// small to hold the 4085 clusters FAT16 needs at the cluster size in use
// (mkfs.fat's own FAT16 default of 2 KiB when none is given).
int fatBitsFor(const MkfsTarget& target, uint32_t clusterSize);

// The clusters a FAT32 layout of this target would have (32 reserved
// sectors, two FATs, as mkfs.fat makes it).
uint64_t fat32ClusterEstimate(const MkfsTarget& target, uint32_t clusterSize);

// What a FAT boot sector really describes: its cluster count decides the
// FAT type, whatever layout the boot sector has. nullopt when the sector
// is no FAT boot sector.
struct FatGeometry {
  uint64_t clusters = 0;
  bool fat32Layout = false;  // the boot sector has the FAT32 fields
  std::string version() const;  // "FAT12", "FAT16", "FAT32" by the cluster count
};
std::optional<FatGeometry> fatGeometry(const uint8_t (&bootSector)[512]);
std::optional<FatGeometry> readFatGeometry(const std::string& path, std::string* error);

// A label shown inside a message: control and non-ASCII bytes as '?'.
std::string printableLabel(const std::string& label);

}  // namespace nullvane::fmifs
