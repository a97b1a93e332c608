#include "platform/system/system_snapshot.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace nullvane {

namespace {

namespace fs = std::filesystem;

std::optional<dev_t> blockDeviceAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

// /proc/swaps:
//   Filename                                Type            Size            Used            Priority
//   /dev/sda3                               partition       8388604         0               -2
std::vector<dev_t> readSwapDevices(const std::string& path) {
  std::vector<dev_t> found;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, type;
    if (!(fields >> name >> type) || type != "partition") continue;
    if (auto dev = blockDeviceAt(unescapeMountField(name))) found.push_back(*dev);
  }
  return found;
}

// Zero for an empty drive; nullopt when the kernel has no such device (a
// node left behind in /dev by a disk that was pulled out).
std::optional<uint64_t> deviceSizeBytes(dev_t device) {
  std::ifstream in("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/size");
  uint64_t sectors = 0;
  if (!(in >> sectors)) return std::nullopt;
  return sectors * 512;
}

}  // namespace

bool isRamFileSystem(const std::string& fsType) { return fsType == "tmpfs" || fsType == "ramfs"; }

namespace {

void readMounts(SystemSnapshot& snapshot, const std::string& mountInfo) {
  if (auto mounts = readMountInfo(mountInfo, &snapshot.mountError)) {
    snapshot.mountsKnown = true;
    snapshot.mounts = std::move(*mounts);
  }
  snapshot.mountDevices.reserve(snapshot.mounts.size());
  for (const auto& m : snapshot.mounts) {
    std::optional<dev_t> dev;
    if (m.major != 0) {
      dev = makedev(m.major, m.minor);
    } else if (m.source.rfind("/dev/", 0) == 0) {
      // Some file systems (btrfs, some FUSE mounts) show an anonymous number;
      // their source names the device.
      dev = blockDeviceAt(m.source);
    }
    snapshot.mountDevices.push_back(dev);
  }
}

// What locating one drive needs of the system, read now: the whole mount
// table, and of sysfs only the devices the answer can turn on, instead of a
// walk of every device. Those are the drive's own device and the mounted
// ones: the disk of "/" is among them, and so is every loop device (or loop
// partition) through whose mount an image would have to be reached.
SystemSnapshot snapshotForLocating(const DriveInfo& drive) {
  SystemSnapshot snapshot;
  readMounts(snapshot, SystemPaths{}.mountInfo);
  std::set<dev_t> wanted;
  for (const auto& dev : snapshot.mountDevices) {
    if (dev) wanted.insert(*dev);
  }
  struct stat st {};
  if (!drive.source.empty() && stat(drive.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) wanted.insert(st.st_rdev);
  for (const dev_t number : wanted) {
    if (auto device = readBlockDevice(number)) snapshot.devices.push_back(std::move(*device));
  }
  // In name order, as a walk lists them: the first mounted loop device over
  // an image is the one its files are reached through.
  std::sort(snapshot.devices.begin(), snapshot.devices.end(),
            [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return snapshot;
}

}  // namespace

SystemSnapshot takeSystemSnapshot(const SystemPaths& paths) {
  SystemSnapshot snapshot;
  readMounts(snapshot, paths.mountInfo);
  snapshot.devices = scanBlockDevices(paths.sysClassBlock);
  snapshot.swapDevices = readSwapDevices(paths.swaps);
  return snapshot;
}

namespace {

thread_local SnapshotScope* innermostScope = nullptr;

bool isSystemPaths(const SystemPaths& paths) {
  const SystemPaths system;
  return paths.mountInfo == system.mountInfo && paths.sysClassBlock == system.sysClassBlock &&
         paths.swaps == system.swaps && paths.devDisk == system.devDisk;
}

}  // namespace

SnapshotScope::SnapshotScope() : outer_(innermostScope) {
  innermostScope = this;
}

SnapshotScope::~SnapshotScope() { innermostScope = outer_; }

SnapshotScope* SnapshotScope::current() { return innermostScope; }

std::optional<std::string> SnapshotScope::recall(const std::string& key) const {
  auto it = facts_.find(key);
  if (it == facts_.end()) return std::nullopt;
  return it->second;
}

void SnapshotScope::keep(const std::string& key, const std::string& value) { facts_[key] = value; }

const SystemSnapshot& SnapshotScope::snapshot() {
  if (!snapshot_) snapshot_ = takeSystemSnapshot(SystemPaths{});
  return *snapshot_;
}

SystemSnapshot currentSystemSnapshot(const SystemPaths& paths) {
  SnapshotScope* scope = SnapshotScope::current();
  if (scope && isSystemPaths(paths)) return scope->snapshot();
  return takeSystemSnapshot(paths);
}

const MountEntry* mountOfDevice(const SystemSnapshot& snapshot, dev_t device) {
  const MountEntry* best = nullptr;
  for (size_t i = 0; i < snapshot.mounts.size(); ++i) {
    if (!snapshot.mountDevices[i] || *snapshot.mountDevices[i] != device) continue;
    const MountEntry& m = snapshot.mounts[i];
    if (!best) {
      best = &m;
      continue;
    }
    const bool mWhole = m.root == "/", bestWhole = best->root == "/";
    if (mWhole != bestWhole) {
      if (mWhole) best = &m;
      continue;
    }
    if (m.mountPoint.size() < best->mountPoint.size()) best = &m;
  }
  return best;
}

bool holdsSystemVolume(const SystemSnapshot& snapshot, dev_t device) {
  const MountEntry* rootMount = snapshot.mountsKnown ? topMountAt(snapshot.mounts, "/") : nullptr;
  for (size_t i = 0; rootMount && i < snapshot.mounts.size(); ++i) {
    if (&snapshot.mounts[i] != rootMount || !snapshot.mountDevices[i]) continue;
    const dev_t rootDev = *snapshot.mountDevices[i];
    if (rootDev == device) return true;
    const auto rootEntry = findBlockDevice(snapshot.devices, rootDev);
    const auto candidate = findBlockDevice(snapshot.devices, device);
    if (rootEntry && candidate && !candidate->partition && candidate->name == rootEntry->diskName) return true;
  }
  return false;
}

std::string sourceMismatch(const std::string& path, const SourceIdentity& identity) {
  // stat, not open: opening a FIFO waits for a writer and opening some
  // character devices does things (a tape rewinds); what the path names is
  // all we need to know here.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path + " is no longer there.";
  const char* now = nullptr;
  if (S_ISFIFO(st.st_mode)) {
    now = "a FIFO";
  } else if (S_ISCHR(st.st_mode)) {
    now = "a character device";
  } else if (S_ISSOCK(st.st_mode)) {
    now = "a socket";
  } else if (S_ISDIR(st.st_mode) && identity.kind != SourceIdentity::Kind::Directory &&
             identity.kind != SourceIdentity::Kind::Unknown) {
    now = "a folder";
  } else if (S_ISBLK(st.st_mode) && identity.kind != SourceIdentity::Kind::Block &&
             identity.kind != SourceIdentity::Kind::Unknown) {
    now = "a block device";
  } else if (S_ISREG(st.st_mode) && identity.kind != SourceIdentity::Kind::File &&
             identity.kind != SourceIdentity::Kind::Unknown) {
    now = "a file";
  } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    now = "something that is neither an image file nor a block device";
  } else {
    switch (identity.kind) {
      case SourceIdentity::Kind::Unknown: break;
      case SourceIdentity::Kind::Block:
        if (static_cast<uint64_t>(st.st_rdev) != identity.device) now = "a different block device";
        break;
      case SourceIdentity::Kind::Directory:
        // A RAM disk's folder is judged by the mount table (locateVolume):
        // its root's identity changes with every mount.
        break;
      case SourceIdentity::Kind::File:
        if (static_cast<uint64_t>(st.st_dev) != identity.device || static_cast<uint64_t>(st.st_ino) != identity.inode) {
          now = "a different file";
        }
        break;
    }
  }
  if (!now) return {};
  return path + " is no longer what was attached: it is now " + now +
         ". Detach the drive, and attach the image again if it is the right one.";
}

static void useMount(VolumeLocation& where, const MountEntry* m) {
  if (!m) return;
  where.mountPoint = m->mountPoint;
  where.mountReadOnly = m->readOnly();
  where.mountFsType = m->fsType;
}

static VolumeLocation& absent(VolumeLocation& where, std::string problem) {
  where.present = false;
  where.problem = std::move(problem);
  return where;
}

// The drive's source cannot be stat'ed (or it has none).
static VolumeLocation locateMissing(const DriveInfo& drive, const SystemSnapshot& snapshot, VolumeLocation where) {
  // The system volume may come from no device at all (an overlay in a
  // container); it is there as long as "/" is mounted.
  if (drive.systemVolume && snapshot.mountsKnown) {
    if (const MountEntry* root = topMountAt(snapshot.mounts, "/")) {
      where.present = true;
      where.medium = VolumeLocation::Medium::Mount;
      useMount(where, root);
      return where;
    }
  }
  return absent(where, drive.source.empty() ? "The drive has no device or image." : drive.source + " is no longer there.");
}

static VolumeLocation locateBlockDevice(const DriveInfo& drive, const SystemSnapshot& snapshot, const struct stat& st,
                                        VolumeLocation where) {
  where.medium = VolumeLocation::Medium::Device;
  // An image drive never leads to the running system, whatever its path
  // has come to name; the system volume is C: alone.
  if (drive.image && holdsSystemVolume(snapshot, st.st_rdev)) {
    return absent(where, drive.source + " now leads to the disk of the running system and is not used.");
  }
  const auto size = deviceSizeBytes(st.st_rdev);
  if (!size) return absent(where, drive.source + " is no longer there.");
  where.nodeExists = true;
  // A card reader without a card, a detached loop device: the drive stays, the medium is gone.
  if (*size == 0) return absent(where, "No disk present in " + drive.source + ".");
  where.present = true;
  where.probePath = drive.source;
  useMount(where, mountOfDevice(snapshot, st.st_rdev));
  return where;
}

static VolumeLocation locateImageFile(const DriveInfo& drive, const SystemSnapshot& snapshot, const struct stat& st,
                                      VolumeLocation where) {
  where.present = true;
  where.medium = VolumeLocation::Medium::ImageFile;
  where.probePath = drive.source;
  // An image can be mounted through a loop device; then its files must be
  // reached through that mount, never behind the mounted file system's back.
  for (const auto& loop : loopDevicesBackedBy(snapshot.devices, st.st_dev, st.st_ino)) {
    if (const MountEntry* m = mountOfDevice(snapshot, loop.number)) {
      useMount(where, m);
      break;
    }
  }
  return where;
}

static VolumeLocation locateDirectory(const DriveInfo& drive, const SystemSnapshot& snapshot, VolumeLocation where) {
  where.medium = VolumeLocation::Medium::Directory;
  std::error_code ec;
  const std::string dir = fs::weakly_canonical(drive.source, ec).string();
  const MountEntry* m = snapshot.mountsKnown ? topMountAt(snapshot.mounts, ec ? drive.source : dir) : nullptr;
  if (!m || !isRamFileSystem(m->fsType)) {
    where.present = false;
    if (snapshot.mountsKnown) where.problem = drive.source + " is no longer a RAM disk mount.";
    return where;
  }
  where.present = true;
  useMount(where, m);
  return where;
}

VolumeLocation locateVolume(const DriveInfo& drive, const SystemSnapshot& snapshot) {
  VolumeLocation where;
  where.mountsKnown = snapshot.mountsKnown;
  if (!snapshot.mountsKnown) where.problem = snapshot.mountError;

  if (drive.image && !drive.source.empty()) {
    if (std::string mismatch = sourceMismatch(drive.source, drive.attachedAs); !mismatch.empty()) {
      return absent(where, std::move(mismatch));
    }
  }
  struct stat st {};
  if (drive.source.empty() || stat(drive.source.c_str(), &st) != 0) return locateMissing(drive, snapshot, where);
  if (S_ISBLK(st.st_mode)) return locateBlockDevice(drive, snapshot, st, where);
  if (S_ISREG(st.st_mode)) return locateImageFile(drive, snapshot, st, where);
  if (S_ISDIR(st.st_mode)) return locateDirectory(drive, snapshot, where);
  return absent(where, drive.source + " is neither an image file nor a block device.");
}

VolumeLocation locateVolume(const DriveInfo& drive) {
  // Within a look, the look's snapshot; else where the drive is right now
  // (is it mounted, is it still there), read fresh for every question.
  if (SnapshotScope::current()) return locateVolume(drive, currentSystemSnapshot(SystemPaths{}));
  return locateVolume(drive, snapshotForLocating(drive));
}

}  // namespace nullvane
