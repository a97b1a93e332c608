#pragma once
// What libblkid finds on a device or image: file-system type, version,
// label and UUID, read without writing and without keeping the device open.

#include <optional>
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

// Facts learnt by reading an image file or a loop device (its probe, its
// free space), kept while it stays as it was: the same file (or backing
// file) by device and inode, with the same size and change times, which
// any write changes. They are kept for the process and in the user's cache
// folder, so the next command need not read the volume again. Anything else
// (a disk's node tells nothing of writes to it) is never kept past the
// snapshot scope open on this thread, if any: within one look, a volume is
// read once.
//
// The volume's identity is taken once, before it is read: a volume written
// while it is read then keeps what was read under the identity it had
// before, which no later look will find again.
class VolumeFacts {
 public:
  explicit VolumeFacts(const std::string& path);
  std::optional<std::string> recall(const std::string& name) const;
  void keep(const std::string& name, const std::string& value) const;

 private:
  std::string key_;  // empty: nothing is kept for this volume
};

}  // namespace nullvane
