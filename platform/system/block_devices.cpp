#include "platform/system/block_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace nullvane {

namespace {

namespace fs = std::filesystem;

std::string readFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool readFlag(const fs::path& path) { return readFirstLine(path) == "1"; }

uint64_t readNumber(const fs::path& path) {
  const std::string text = readFirstLine(path);
  try {
    return text.empty() ? 0 : std::stoull(text);
  } catch (...) {
    return 0;
  }
}

std::optional<dev_t> parseDevNumber(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    return makedev(static_cast<unsigned>(std::stoul(text.substr(0, colon))),
                   static_cast<unsigned>(std::stoul(text.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
}

// The node's name under /dev as the kernel gives it (DEVNAME in the uevent
// file), falling back to the sysfs name.
std::string deviceNodeName(const fs::path& dir, const std::string& name) {
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVNAME=", 0) == 0) return line.substr(8);
  }
  return name;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool allDigits(const std::string& s, size_t from) {
  return from < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

BlockKind kindOf(const std::string& diskName, unsigned major) {
  if (major == 2 || (startsWith(diskName, "fd") && allDigits(diskName, 2))) return BlockKind::Floppy;
  if (major == 11 || (startsWith(diskName, "sr") && allDigits(diskName, 2))) return BlockKind::Optical;
  if ((startsWith(diskName, "ram") && allDigits(diskName, 3)) || (startsWith(diskName, "zram") && allDigits(diskName, 4)))
    return BlockKind::RamDisk;
  if (major == 7 || (startsWith(diskName, "loop") && allDigits(diskName, 4))) return BlockKind::Loop;
  return BlockKind::Disk;
}

bool directoryHasEntries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

std::vector<BlockDevice> scanBlockDevices(const std::string& sysClassBlock) {
  std::vector<BlockDevice> devices;
  std::vector<std::string> deviceDirs;  // each device's sysfs folder, beside `devices`
  // A disk's partitions are folders of the disk's own folder, and each is
  // listed here as well: noting their parents as they come spares a look
  // into every folder of every disk.
  std::set<std::string> partitionedDisks;
  std::error_code ec;
  for (fs::directory_iterator it(sysClassBlock, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code pathError;
    const fs::path dir = fs::canonical(it->path(), pathError);
    if (pathError) continue;
    const auto number = parseDevNumber(readFirstLine(dir / "dev"));
    if (!number) continue;

    BlockDevice device;
    device.name = name;
    device.number = *number;
    device.partition = fs::exists(dir / "partition", pathError);
    const fs::path diskDir = device.partition ? dir.parent_path() : dir;
    if (device.partition) partitionedDisks.insert(diskDir.string());
    const std::string diskName = diskDir.filename().string();
    device.diskName = diskName;
    device.kind = kindOf(diskName, major(*number));
    device.sizeBytes = readNumber(dir / "size") * 512;  // sysfs counts 512-byte units whatever the sector size
    device.readOnly = readFlag(dir / "ro");
    device.hidden = readFlag(diskDir / "hidden");
    device.hasHolders = directoryHasEntries(dir / "holders");
    // The bus shows in the device's place in the sysfs tree.
    const std::string where = diskDir.string();
    const bool usbOrMmc = where.find("/usb") != std::string::npos || where.find("/mmc") != std::string::npos;
    device.removable = readFlag(diskDir / "removable") || usbOrMmc;
    if (device.kind == BlockKind::Loop) device.loopBackingFile = readFirstLine(diskDir / "loop" / "backing_file");
    device.devNode = "/dev/" + deviceNodeName(dir, name);
    struct stat st {};
    if (stat(device.devNode.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device.number) continue;
    devices.push_back(std::move(device));
    deviceDirs.push_back(dir.string());
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].partition && partitionedDisks.count(deviceDirs[i])) devices[i].hasPartitions = true;
  }
  std::sort(devices.begin(), devices.end(), [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return devices;
}

std::optional<BlockDevice> findBlockDevice(const std::vector<BlockDevice>& devices, dev_t number) {
  for (const auto& d : devices) {
    if (d.number == number) return d;
  }
  return std::nullopt;
}

std::vector<BlockDevice> loopDevicesBackedBy(const std::vector<BlockDevice>& devices, dev_t fileDevice,
                                             ino_t fileInode) {
  std::vector<BlockDevice> found;
  for (const auto& d : devices) {
    if (d.kind != BlockKind::Loop || d.loopBackingFile.empty()) continue;
    struct stat st {};
    // A deleted backing file shows as "path (deleted)" and no longer matches.
    if (stat(d.loopBackingFile.c_str(), &st) == 0 && st.st_dev == fileDevice && st.st_ino == fileInode) {
      found.push_back(d);
    }
  }
  return found;
}

}  // namespace nullvane
