#pragma once
// The block devices of this machine as /sys/class/block describes them.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nullvane {

enum class BlockKind { Disk, Floppy, Optical, RamDisk, Loop };

struct BlockDevice {
  std::string name;     // "sdb1"
  std::string devNode;  // "/dev/sdb1"
  std::string diskName; // the whole disk: "sdb" for "sdb1", the name itself for a disk
  dev_t number = 0;     // major:minor
  uint64_t sizeBytes = 0;
  BlockKind kind = BlockKind::Disk;
  bool partition = false;
  bool hasPartitions = false;  // a disk whose partitions are listed instead
  bool removable = false;      // the disk's `removable` flag, or a USB or MMC bus
  bool readOnly = false;
  bool hasHolders = false;     // claimed by device mapper or md (RAID, LVM, an open LUKS)
  bool hidden = false;
  std::string loopBackingFile;  // the image behind a bound loop device
  // The whole disk's queue/rotational (none when it says nothing) and
  // whether its queue takes discards (queue/discard_max_bytes > 0).
  std::optional<bool> rotational;
  bool acceptsDiscard = false;
  // On an MMC bus, or the disk's own removable flag set (see MediumFacts).
  bool removableFlash = false;
  // What the whole disk reports of itself; empty when it reports nothing
  // (loop devices, RAM disks, many card readers).
  std::string model;
  std::string serial;
};

// Every block device under `sysClassBlock`, in name order. Entries whose
// device node is missing under /dev are left out; nothing is opened.
std::vector<BlockDevice> scanBlockDevices(const std::string& sysClassBlock);

// The device with this number as sysfs describes it now, read through
// /sys/dev/block alone (no walk of every device); nullopt when there is none.
// Whether a disk has partitions (`hasPartitions`) is not read.
std::optional<BlockDevice> readBlockDevice(dev_t number);

// The device with this number, if sysfs lists it.
std::optional<BlockDevice> findBlockDevice(const std::vector<BlockDevice>& devices, dev_t number);

// Loop devices whose backing file is the file with this device and inode.
std::vector<BlockDevice> loopDevicesBackedBy(const std::vector<BlockDevice>& devices, dev_t fileDevice,
                                             ino_t fileInode);

}  // namespace nullvane
