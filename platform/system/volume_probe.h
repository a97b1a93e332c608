#pragma once
// What libblkid finds on a device or image: file-system type, version,
// label and UUID, read without writing and without keeping the device open.

#include <string>

namespace nullvane {

struct ProbeResult {
  std::string type;     // TYPE: "vfat", "ntfs", "ext4", "swap", "LVM2_member"; empty when none
  std::string version;  // VERSION: "FAT12", "FAT16", "FAT32", ...
  std::string label;    // LABEL
  std::string uuid;     // UUID, the text libblkid makes of the volume serial
  std::string usage;    // USAGE: "filesystem", "raid", "crypto", "other"
  std::string partitionTableType;  // PTTYPE when the device holds a partition table
  std::string partitionUuid;       // PART_ENTRY_UUID when the device is a partition
};

enum class ProbeStatus {
  Found,    // a file system or other known signature
  Nothing,  // readable, but nothing recognised (unformatted)
  Failed,   // could not be opened or read; `error` says why
};

ProbeStatus probeVolume(const std::string& path, ProbeResult* result, std::string* error);

}  // namespace nullvane
