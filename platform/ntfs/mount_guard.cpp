#include "platform/ntfs/mount_guard.h"

#include "platform/core/mountinfo.h"
#include "platform/core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace nullvane::ntfs {
namespace {

namespace fs = std::filesystem;

// The table as it is now; one that cannot be read shows no mounts, and the
// exclusive opens of the device that follow still refuse a mounted volume.
std::vector<MountEntry> readMountTable() {
  auto table = readMountInfo("/proc/self/mountinfo", nullptr);
  return table ? std::move(*table) : std::vector<MountEntry>();
}

dev_t deviceOf(const MountEntry& entry) { return makedev(entry.major, entry.minor); }

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

std::string readFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<dev_t> parseDevNumber(const std::string& text) {
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
  return makedev(major, minor);
}

// The device numbers of a block device and of its partitions, with their names.
std::vector<std::pair<dev_t, std::string>> deviceAndPartitions(dev_t device, const std::string& name) {
  std::vector<std::pair<dev_t, std::string>> result{{device, name}};
  const fs::path sysDir = fs::path("/sys/dev/block") / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  std::error_code ec;
  for (const auto& child : fs::directory_iterator(sysDir, ec)) {
    std::error_code ignored;
    if (!fs::exists(child.path() / "partition", ignored)) continue;
    if (auto partition = parseDevNumber(readFirstLine(child.path() / "dev"))) {
      result.emplace_back(*partition, "/dev/" + child.path().filename().string());
    }
  }
  return result;
}

std::optional<std::string> mountOfBlockDevice(const std::vector<MountEntry>& table, dev_t device,
                                              const std::string& name, const std::string& what) {
  for (const auto& [number, partName] : deviceAndPartitions(device, name)) {
    const std::string canonicalName = canonical(partName);
    for (const auto& entry : table) {
      // A kernel mount shows the device's own number; a FUSE mount (ntfs-3g)
      // shows an anonymous one, but names the device as its source.
      if (deviceOf(entry) == number || (!entry.source.empty() && entry.source[0] == '/' &&
                                     canonical(entry.source) == canonicalName)) {
        std::string subject = partName == name ? what : partName + " (a partition of " + what + ")";
        return subject + " is mounted at " + entry.mountPoint;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> findMountedUse(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::vector<MountEntry> table = readMountTable();
  const std::string canonicalPath = canonical(path);

  if (S_ISBLK(st.st_mode)) return mountOfBlockDevice(table, st.st_rdev, canonicalPath, path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;

  // ntfs-3g can mount an image file directly; the mount table then names it.
  for (const auto& entry : table) {
    if (!entry.source.empty() && entry.source[0] == '/' && canonical(entry.source) == canonicalPath) {
      return path + " is mounted at " + entry.mountPoint;
    }
  }
  // Or through a loop device backed by it.
  std::error_code ec;
  for (const auto& block : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = block.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::string backing = readFirstLine(block.path() / "loop" / "backing_file");
    if (backing.empty()) continue;
    const std::string deletedSuffix = " (deleted)";
    if (backing.size() > deletedSuffix.size() &&
        backing.compare(backing.size() - deletedSuffix.size(), deletedSuffix.size(), deletedSuffix) == 0) {
      continue;  // backed by a file that no longer has a name, so not ours
    }
    struct stat backingStat {};
    if (stat(backing.c_str(), &backingStat) != 0) continue;
    if (backingStat.st_dev != st.st_dev || backingStat.st_ino != st.st_ino) continue;
    auto number = parseDevNumber(readFirstLine(block.path() / "dev"));
    if (!number) continue;
    const std::string loopName = "/dev/" + name;
    const std::string subject = loopName + " (backed by " + path + ")";
    if (auto use = mountOfBlockDevice(table, *number, loopName, subject)) return use;
    // Not mounted, but perhaps held: by a program, by a device mapper, or by
    // another open of this very volume through the loop device. An exclusive
    // claim tells, and is given back at once.
    const UniqueFd claim(open(loopName.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!claim && errno == EBUSY) {
      return subject + " is in use by another program, or already open for writing";
    }
  }
  return std::nullopt;
}

}  // namespace nullvane::ntfs
