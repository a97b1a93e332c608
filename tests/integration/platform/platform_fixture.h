#pragma once
// Images, mounts and tool output the platform tests compare against.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/system/drives.h"
#include "platform/hive/hive.h"
#include "tests/support/test_support.h"

namespace nullvane::test {

// A sparse image of `megabytes` formatted by mkfs.fat with this FAT size,
// label and volume ID; empty path when mkfs.fat failed (output in `log`).
std::filesystem::path makeFatImage(const TempDir& dir, const std::string& name, int fatBits, int megabytes,
                                   const std::string& label, const std::string& volumeId, std::string* log);
std::filesystem::path makeNtfsImage(const TempDir& dir, const std::string& name, int megabytes,
                                    const std::string& label, std::string* log);

// `blkid -p -o export` of a device or image: TYPE, LABEL, UUID, VERSION...
std::map<std::string, std::string> blkidExport(const std::string& path);

// The first `count` bytes as dd reads them.
std::string ddHead(const std::string& path, int count);

// "  8 357 888 bytes free" from mdir, or ntfscluster's "bytes of free space".
std::optional<int64_t> fatFreeBytesByMtools(const std::string& image);
std::optional<int64_t> ntfsFreeBytesByNtfscluster(const std::string& image);

// A hive and drive table of their own, in a temporary config directory.
struct IsolatedDrives {
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  HiveRegistry hive{HiveRegistry::defaultPath()};
  DriveTable table{hive};
};

// The last letter the table leaves free, 0 when none: other volumes of this
// machine may come and go, and a new one takes the first free letter.
char lastFreeLetter(const DriveTable& table);

// Unmounts on destruction (umount, then fusermount -u for a FUSE mount).
class ScopedMount {
 public:
  ScopedMount(std::vector<std::string> mountCommand, std::filesystem::path dir);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& output() const { return output_; }
  bool unmount();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string output_;
};

}  // namespace nullvane::test
