#include "platform/system/block_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/core/unique_fd.h"

namespace nullvane {

namespace {

namespace fs = std::filesystem;

// Sysfs attributes are small text files, read many times per look at the
// machine: each is opened relative to its device's folder (a path walk of
// one name, not of the whole /sys/devices/... path) and read once, without
// a stream.
std::string readAttribute(int folder, const char* name) {
  const UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  char buffer[4096];
  const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

std::string readFirstLine(int folder, const char* name) {
  std::string text = readAttribute(folder, name);
  const size_t newline = text.find('\n');
  if (newline != std::string::npos) text.resize(newline);
  return text;
}

bool readFlag(int folder, const char* name) { return readFirstLine(folder, name) == "1"; }

// A sysfs text attribute without the blanks drivers pad it with (SCSI
// models are space-filled to 16 characters).
std::string readTrimmed(int folder, const char* name) {
  const std::string line = readFirstLine(folder, name);
  const size_t begin = line.find_first_not_of(" \t");
  const size_t end = line.find_last_not_of(" \t\r\n");
  return begin == std::string::npos ? std::string() : line.substr(begin, end - begin + 1);
}

uint64_t readNumber(int folder, const char* name) {
  const std::string text = readFirstLine(folder, name);
  try {
    return text.empty() ? 0 : std::stoull(text);
  } catch (...) {
    return 0;
  }
}

bool hasEntry(int folder, const char* name) {
  struct stat st {};
  return ::fstatat(folder, name, &st, 0) == 0;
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
std::string deviceNodeName(int folder, const std::string& name) {
  const std::string uevent = readAttribute(folder, "uevent");
  for (size_t line = 0; line < uevent.size();) {
    size_t end = uevent.find('\n', line);
    if (end == std::string::npos) end = uevent.size();
    if (uevent.compare(line, 8, "DEVNAME=") == 0) return uevent.substr(line + 8, end - line - 8);
    line = end + 1;
  }
  return name;
}

// Where a /sys/class/block entry leads. The kernel makes each entry one
// relative link into /sys/devices, so one readlink does what a full
// canonical walk (a readlink per folder on the way) would.
std::optional<fs::path> deviceFolder(const fs::path& entry) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(entry, ec);
  if (ec) {
    if (fs::is_directory(entry, ec)) return entry;
    return std::nullopt;
  }
  return (target.is_absolute() ? target : entry.parent_path() / target).lexically_normal();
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

bool directoryHasEntries(int folder, const char* name) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return false;
  fd.release();  // the directory stream owns it now
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A disk's model and serial, read once per disk in a process. Some drivers
// ask the device itself for them (virtio's serial is a request to the host,
// milliseconds on a busy one), and every look at the system lists every
// disk. The kernel gives each disk it sees a new sequence number (diskseq),
// so a disk put in the place of another is read afresh; a kernel without
// the number has every look read again.
void readDiskIdentity(BlockDevice& device, int diskFolder, const std::string& diskPath) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::string, std::string>> known;
  const std::string sequence = readFirstLine(diskFolder, "diskseq");
  const std::string key = sequence.empty() ? std::string() : diskPath + '\n' + sequence;
  if (!key.empty()) {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) {
      device.model = it->second.first;
      device.serial = it->second.second;
      return;
    }
  }
  // SCSI, ATA, NVMe and MMC disks name these under the disk's device;
  // virtio disks keep the serial on the disk itself.
  device.model = readTrimmed(diskFolder, "device/model");
  device.serial = readTrimmed(diskFolder, "device/serial");
  if (device.serial.empty()) device.serial = readTrimmed(diskFolder, "serial");
  if (!key.empty()) {
    std::lock_guard lock(mutex);
    known[key] = {device.model, device.serial};
  }
}

void readDeviceFlags(BlockDevice& device, int folder, int diskFolder, const std::string& diskPath) {
  device.readOnly = readFlag(folder, "ro");
  device.hidden = readFlag(diskFolder, "hidden");
  device.hasHolders = directoryHasEntries(folder, "holders");
  // The bus shows in the device's place in the sysfs tree.
  const bool usbOrMmc = diskPath.find("/usb") != std::string::npos || diskPath.find("/mmc") != std::string::npos;
  device.removable = readFlag(diskFolder, "removable") || usbOrMmc;
  device.removableFlash = readFlag(diskFolder, "removable") || diskPath.find("/mmc") != std::string::npos;
  const std::string rotational = readFirstLine(diskFolder, "queue/rotational");
  if (rotational == "0" || rotational == "1") device.rotational = rotational == "1";
  device.acceptsDiscard = readNumber(diskFolder, "queue/discard_max_bytes") > 0;
  readDiskIdentity(device, diskFolder, diskPath);
}

UniqueFd openFolder(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The device of one sysfs folder (`dir`, named `name` in /sys/class/block);
// nullopt when it is not one whose node is under /dev.
std::optional<BlockDevice> describeDevice(const std::string& name, const fs::path& dir) {
  const UniqueFd dirFd = openFolder(dir);
  if (!dirFd) return std::nullopt;
  const auto number = parseDevNumber(readFirstLine(dirFd.get(), "dev"));
  if (!number) return std::nullopt;

  BlockDevice device;
  device.name = name;
  device.number = *number;
  device.partition = hasEntry(dirFd.get(), "partition");
  const fs::path diskDir = device.partition ? dir.parent_path() : dir;
  UniqueFd partitionDiskFd;
  if (device.partition) {
    partitionDiskFd = openFolder(diskDir);
    if (!partitionDiskFd) return std::nullopt;
  }
  const int diskFd = device.partition ? partitionDiskFd.get() : dirFd.get();
  const std::string diskName = diskDir.filename().string();
  device.diskName = diskName;
  device.kind = kindOf(diskName, major(*number));
  device.sizeBytes = readNumber(dirFd.get(), "size") * 512;  // sysfs counts 512-byte units whatever the sector size
  if (device.kind == BlockKind::Loop) device.loopBackingFile = readFirstLine(diskFd, "loop/backing_file");
  // A loop device bound to nothing has no medium, flags or holders, and a
  // machine may keep dozens of them: what a look at one would read is
  // known, and its node is named as the folder is.
  const bool unboundLoop = device.kind == BlockKind::Loop && !device.partition && device.loopBackingFile.empty() &&
                           device.sizeBytes == 0;
  if (!unboundLoop) readDeviceFlags(device, dirFd.get(), diskFd, diskDir.string());
  device.devNode = "/dev/" + (unboundLoop ? name : deviceNodeName(dirFd.get(), name));
  struct stat st {};
  if (stat(device.devNode.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device.number) return std::nullopt;
  return device;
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
    const auto folder = deviceFolder(it->path());
    if (!folder) continue;
    auto device = describeDevice(it->path().filename().string(), *folder);
    if (!device) continue;
    if (device->partition) partitionedDisks.insert(folder->parent_path().string());
    devices.push_back(std::move(*device));
    deviceDirs.push_back(folder->string());
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].partition && partitionedDisks.count(deviceDirs[i])) devices[i].hasPartitions = true;
  }
  std::sort(devices.begin(), devices.end(), [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return devices;
}

std::optional<BlockDevice> readBlockDevice(dev_t number) {
  const fs::path entry = "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
  const auto folder = deviceFolder(entry);
  if (!folder) return std::nullopt;
  auto device = describeDevice(folder->filename().string(), *folder);
  if (!device || device->number != number) return std::nullopt;
  return device;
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
