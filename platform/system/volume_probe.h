#pragma once
// What libblkid finds on a device or image: file-system type, version,
// label and UUID, read without writing and without keeping the device open.

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Probes those of `paths` whose findings can be kept (image files and loop
// devices) and are not known yet, several at once, and keeps what each holds:
// the probeVolume() calls that follow recall it. A listing of many images
// then waits for the slowest probe, not for all of them one after the other
// (libblkid reads a megabyte of a 64 MiB image looking for a ZFS label).
// Only what this process opens by itself is read here, never through the
// broker; anything else is left to probeVolume().
void probeVolumesAhead(const std::vector<std::string>& paths);

// Calls work(0) ... work(count - 1), a few at a time on threads of their own,
// and returns when every call has. Each worker reads devices quietly (see
// QuietDeviceAccess): nothing it opens may ask for a password.
void runSideBySide(size_t count, const std::function<void(size_t)>& work);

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
  bool keepable() const { return !key_.empty(); }
  std::optional<std::string> recall(const std::string& name) const;
  void keep(const std::string& name, const std::string& value) const;

 private:
  std::string key_;  // empty: nothing is kept for this volume
};

// While one is alive (in any thread), what is kept goes to the cache folder
// once, when the last one ends, instead of a new file per fact: a listing of
// many volumes writes the file once.
class VolumeFactsBatch {
 public:
  VolumeFactsBatch();
  ~VolumeFactsBatch();
  VolumeFactsBatch(const VolumeFactsBatch&) = delete;
  VolumeFactsBatch& operator=(const VolumeFactsBatch&) = delete;
};

}  // namespace nullvane
