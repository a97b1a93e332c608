#pragma once
// One look at the system's mounts, block devices and swap areas, and the
// answers the drive table needs from it. Taken afresh for every refresh and
// every query that decides how to reach a volume, since mounts come and go
// (a format unmounts and mounts again).

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/block_devices.h"
#include "platform/system/drives.h"
#include "platform/system/volume_probe.h"
#include "platform/core/mountinfo.h"

namespace nullvane {

struct SystemSnapshot {
  bool mountsKnown = false;
  std::string mountError;  // why the mount table could not be read
  std::vector<MountEntry> mounts;
  std::vector<std::optional<dev_t>> mountDevices;  // the block device behind each mount, when there is one
  std::vector<BlockDevice> devices;
  std::vector<dev_t> swapDevices;  // active swap areas on block devices
};

SystemSnapshot takeSystemSnapshot(const SystemPaths& paths);

// While one is open on a thread, the snapshot of the system's own paths that
// the drive table and the volume queries need is taken once, at the first
// that asks. A command that lists or names several drives then looks at
// the system once instead of once per question. Scopes stay short: a
// listing, or the steps on either side of a format, never a format or a job
// (their checks must see the system as it is then).
class SnapshotScope {
 public:
  SnapshotScope();
  ~SnapshotScope();
  SnapshotScope(const SnapshotScope&) = delete;
  SnapshotScope& operator=(const SnapshotScope&) = delete;

  // The innermost scope open on this thread; nullptr when none is.
  static SnapshotScope* current();
  const SystemSnapshot& snapshot();

  // What was read from a volume while the scope is open (its probe, its free
  // space), by a key that names the volume as it stands: asked again in the
  // same look, it is not read again, even when the volume changed too
  // lately for the lasting cache to keep what it holds.
  std::optional<std::string> recall(const std::string& key) const;
  void keep(const std::string& key, const std::string& value);

 private:
  SnapshotScope* outer_;
  VolumeFactsBatch batch_;  // what the look reads is saved once, as it ends
  std::optional<SystemSnapshot> snapshot_;
  std::map<std::string, std::string> facts_;
};

// The scope's snapshot for the system's own paths, else a fresh one.
SystemSnapshot currentSystemSnapshot(const SystemPaths& paths);

// The mount that shows the whole of the device best: one of its root
// directory, at the shortest path. nullptr when the device is not mounted.
const MountEntry* mountOfDevice(const SystemSnapshot& snapshot, dev_t device);

bool isRamFileSystem(const std::string& fsType);

// Whether block device `device` is the one mounted at "/" or the whole disk
// that holds it.
bool holdsSystemVolume(const SystemSnapshot& snapshot, dev_t device);

// Where a drive's volume is right now.
struct VolumeLocation {
  enum class Medium { Device, ImageFile, Directory, Mount };
  bool present = false;
  bool nodeExists = false;  // the drive itself is there even if its medium is not
  std::string problem;      // why it is not present, or why its mount state is unknown
  bool mountsKnown = true;  // false: we cannot tell whether it is mounted
  Medium medium = Medium::Device;
  std::string probePath;    // the device node or image file to read; empty for a directory
  std::string mountPoint;   // empty when not mounted
  bool mountReadOnly = false;
  std::string mountFsType;
};

VolumeLocation locateVolume(const DriveInfo& drive, const SystemSnapshot& snapshot);
VolumeLocation locateVolume(const DriveInfo& drive);

}  // namespace nullvane
