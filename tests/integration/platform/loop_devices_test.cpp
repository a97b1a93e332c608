// Volumes on loop devices and RAM disk mounts, as a user's sticks and disks
// would appear: found by the scan, not attached. Needs root; every device
// and mount is made here and removed again, also when a check fails.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/system/drives.h"
#include "platform/system/raw_disk.h"
#include "tests/integration/platform/platform_fixture.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using test::IsolatedDrives;
using test::LoopDevice;
using test::ScopedMount;
using test::TempDir;

std::optional<DriveInfo> driveWithSource(const DriveTable& table, const std::string& source) {
  for (const auto& d : table.drives()) {
    if (d.source == source) return d;
  }
  return std::nullopt;
}

// `df -B1 --output=avail,size` of a mount point.
std::pair<int64_t, int64_t> dfAvailAndSize(const fs::path& dir) {
  const auto r = test::runCommand({"df", "-B1", "--output=avail,size", dir.string()});
  std::istringstream lines(r.output);
  std::string heading;
  std::getline(lines, heading);
  int64_t avail = -1, size = -1;
  lines >> avail >> size;
  return {avail, size};
}

// A read-only loop device, detached on destruction.
class ReadOnlyLoop {
 public:
  explicit ReadOnlyLoop(const fs::path& image) {
    const auto r = test::runCommand({"losetup", "--find", "--show", "--read-only", image.string()});
    if (r.exitCode == 0) device_ = r.output.substr(0, r.output.find('\n'));
  }
  ~ReadOnlyLoop() {
    if (!device_.empty()) test::runCommand({"losetup", "--detach", device_});
  }
  ReadOnlyLoop(const ReadOnlyLoop&) = delete;
  ReadOnlyLoop& operator=(const ReadOnlyLoop&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// The label, serial and free space of an NTFS volume mounted at `mnt` from
// `device`, as blkid, df and statvfs give them, and its raw sectors as dd
// reads them.
void expectMountedNtfsFigures(const DriveInfo& drive, const std::string& device, const fs::path& mnt) {
  const auto info = queryVolumeInformation(drive);
  ASSERT_TRUE(info);
  const auto blkid = test::blkidExport(device);
  EXPECT_EQ(info->label, blkid.at("LABEL"));
  EXPECT_EQ(info->fileSystemName, "NTFS");
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", info->serial);
  EXPECT_EQ(blkid.at("UUID").substr(8), serial);

  // Free space is the mount's, as df and statvfs give it.
  const auto space = queryFreeSpace(drive);
  ASSERT_TRUE(space);
  const auto [avail, size] = dfAvailAndSize(mnt);
  EXPECT_EQ(space->availableToCaller, avail);
  EXPECT_EQ(space->totalBytes, size);
  struct statvfs sv {};
  ASSERT_EQ(statvfs(mnt.c_str(), &sv), 0);
  EXPECT_EQ(space->totalFree, static_cast<int64_t>(sv.f_bfree * sv.f_frsize));

  // Raw reads of the device: its sector size and the boot sector dd sees.
  std::string error;
  auto disk = RawDisk::open(device, &error);
  ASSERT_TRUE(disk) << error;
  const auto ss = test::runCommand({"blockdev", "--getss", device});
  EXPECT_EQ(std::to_string(disk->sectorSize()) + "\n", ss.output);
  EXPECT_EQ(disk->sizeBytes(), 24u << 20);
  std::string sector(disk->sectorSize(), '\0');
  ASSERT_TRUE(disk->readAt(0, sector.data(), sector.size(), &error)) << error;
  EXPECT_EQ(sector, test::ddHead(device, static_cast<int>(disk->sectorSize())));
  EXPECT_EQ(sector.substr(3, 4), "NTFS");
}

TEST(LoopDevices, NtfsMountedByNtfs3gIsReachedThroughItsMount) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("ntfs-3g");
  NULLVANE_REQUIRE_TOOL("losetup");
  TempDir work;
  std::string log;
  const fs::path image = test::makeNtfsImage(work, "ntfs.img", 24, "LoopNtfs", &log);
  ASSERT_FALSE(image.empty()) << log;
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  const fs::path mnt = work / "mnt";
  ScopedMount mount({"ntfs-3g", loop.device(), mnt.string()}, mnt);
  ASSERT_TRUE(mount.ok()) << mount.output();

  IsolatedDrives drives;
  const auto drive = driveWithSource(drives.table, loop.device());
  ASSERT_TRUE(drive) << "the mounted loop device is listed";
  EXPECT_GE(drive->letter, 'D');
  EXPECT_FALSE(drive->image);
  EXPECT_EQ(drive->mountPoint, mnt.string());
  EXPECT_EQ(drive->fsType, "ntfs");
  EXPECT_EQ(drive->type, DriveType::Fixed);
  EXPECT_EQ(drive->sizeBytes, 24u << 20);

  ASSERT_NO_FATAL_FAILURE(expectMountedNtfsFigures(*drive, loop.device(), mnt));

  // Files go through the mount, never behind the mounted file system's back.
  std::string error;
  auto files = openVolumeFiles(*drive, &error);
  ASSERT_TRUE(files) << error;
  ASSERT_TRUE(files->createDirectory("through-mount"));
  EXPECT_TRUE(fs::is_directory(mnt / "through-mount"));
  files.reset();

  // Attaching the image of the mounted loop lists the volume once, with the
  // mount, and its files still go through the mount.
  const char letter = drives.table.attachImage(image.string(), 0, ImageKind::Removable, &error);
  ASSERT_NE(letter, 0) << error;
  EXPECT_FALSE(driveWithSource(drives.table, loop.device())) << "the loop device must not be listed twice";
  const auto attached = drives.table.find(letter);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->mountPoint, mnt.string());
  EXPECT_EQ(attached->type, DriveType::Removable);
  auto imageFiles = openVolumeFiles(*attached, &error);
  ASSERT_TRUE(imageFiles) << error;
  ASSERT_TRUE(imageFiles->createDirectory("through-image-drive"));
  EXPECT_TRUE(fs::is_directory(mnt / "through-image-drive"));
  imageFiles.reset();

  // Once unmounted, the same drive is an offline NTFS volume whose free space
  // the NTFS tools agree with.
  ASSERT_TRUE(mount.unmount());
  const auto offline = queryFreeSpace(*attached);
  ASSERT_TRUE(offline);
  const auto expected = test::ntfsFreeBytesByNtfscluster(loop.device());
  ASSERT_TRUE(expected);
  EXPECT_EQ(offline->totalFree, *expected);
}

TEST(LoopDevices, UnmountedFatOnALoopDevice) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("losetup");
  NULLVANE_REQUIRE_TOOL("mdir");
  TempDir work;
  std::string log;
  const fs::path image = test::makeFatImage(work, "fat32.img", 32, 64, "LOOPFAT", "CAFE0123", &log);
  ASSERT_FALSE(image.empty()) << log;
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();

  IsolatedDrives drives;
  const auto drive = driveWithSource(drives.table, loop.device());
  ASSERT_TRUE(drive);
  EXPECT_TRUE(drive->mountPoint.empty());
  EXPECT_EQ(drive->fsType, "vfat");
  EXPECT_EQ(drive->type, DriveType::Fixed);
  const auto info = queryVolumeInformation(*drive);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->label, "LOOPFAT");
  EXPECT_EQ(info->serial, 0xCAFE0123u);
  EXPECT_EQ(info->fileSystemName, "FAT32");
  EXPECT_EQ(test::blkidExport(loop.device()).at("UUID"), "CAFE-0123");

  const auto space = queryFreeSpace(*drive);
  ASSERT_TRUE(space);
  const auto expected = test::fatFreeBytesByMtools(loop.device());
  ASSERT_TRUE(expected);
  EXPECT_EQ(space->totalFree, *expected);

  std::string error;
  auto disk = RawDisk::open(drive->source, &error);
  ASSERT_TRUE(disk) << error;
  std::string sector(512, '\0');
  ASSERT_TRUE(disk->readAt(0, sector.data(), sector.size(), &error)) << error;
  EXPECT_EQ(sector, test::ddHead(loop.device(), 512));

  // The same device keeps its letter in the next table.
  DriveTable again(drives.hive);
  const auto later = driveWithSource(again, loop.device());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->letter, drive->letter);
}

TEST(LoopDevices, ADeviceGetsTheLetterItHadBefore) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("losetup");
  // Without udev links a loop device is known by its image.
  if (fs::exists("/dev/disk/by-id") || fs::exists("/dev/disk/by-path")) GTEST_SKIP() << "udev names devices here";
  TempDir work;
  std::string log;
  const fs::path image = test::makeFatImage(work, "known.img", 12, 2, "KNOWN", "0000000C", &log);
  ASSERT_FALSE(image.empty()) << log;
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  HiveRegistry hive(HiveRegistry::defaultPath());
  // The letter this volume had, and one an absent volume had.
  const std::string key = "loop:" + fs::canonical(image).string();
  ASSERT_TRUE(hive.writeValues("Software\\Nullvane\\Drives\\Letters",
                               {{"S", std::string(key)}, {"U", std::string("loop:/elsewhere.img")}}));
  DriveTable table(hive);
  const auto drive = driveWithSource(table, loop.device());
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->letter, 'S');

  // Taken by an image meanwhile, the letter goes to the image and the device
  // moves to a new one, which it then keeps alone.
  ASSERT_TRUE(hive.writeString("Software\\Nullvane\\Drives\\Images", "S", "fixed|" + fs::canonical(image).string() + "-other"));
  test::makeSparseFile(fs::canonical(image).string() + "-other", 1 << 20);
  table.refresh();
  const auto moved = driveWithSource(table, loop.device());
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->letter, 'S');
  EXPECT_NE(moved->letter, 'U') << "U is remembered by an absent volume";
  int records = 0;
  std::string all;
  for (const auto& [letter, value] : hive.values("Software\\Nullvane\\Drives\\Letters")) {
    all += letter + "=" + std::get<std::string>(value) + "; ";
  }
  SCOPED_TRACE("remembered: " + all);
  for (const auto& [letter, value] : hive.values("Software\\Nullvane\\Drives\\Letters")) {
    if (std::get<std::string>(value) != key) continue;
    ++records;
    EXPECT_EQ(letter, std::string(1, moved->letter));
  }
  EXPECT_EQ(records, 1);
}

TEST(LoopDevices, ReadOnlyLoopDevicesAreNotListed) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("losetup");
  TempDir work;
  std::string log;
  const fs::path image = test::makeFatImage(work, "ro.img", 12, 2, "RO", "0000000A", &log);
  ASSERT_FALSE(image.empty()) << log;
  ReadOnlyLoop loop(image);
  ASSERT_FALSE(loop.device().empty());
  IsolatedDrives drives;
  EXPECT_FALSE(driveWithSource(drives.table, loop.device()));
}

// An unbound loop device of its own, made at a high number so that no
// `losetup --find` elsewhere picks it; removed on destruction.
class EmptyLoopDevice {
 public:
  EmptyLoopDevice() {
    control_ = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control_ < 0) return;
    for (int n = 240; n > 200 && number_ < 0; --n) {
      if (!fs::exists("/sys/class/block/loop" + std::to_string(n)) && ioctl(control_, LOOP_CTL_ADD, n) == n) number_ = n;
    }
  }
  ~EmptyLoopDevice() {
    if (number_ >= 0) ioctl(control_, LOOP_CTL_REMOVE, number_);
    if (control_ >= 0) close(control_);
  }
  EmptyLoopDevice(const EmptyLoopDevice&) = delete;
  EmptyLoopDevice& operator=(const EmptyLoopDevice&) = delete;
  std::string device() const { return number_ < 0 ? std::string() : "/dev/loop" + std::to_string(number_); }

 private:
  int control_ = -1;
  int number_ = -1;
};

TEST(LoopDevices, DrivesWithoutAMediumOrWithoutADevice) {
  NULLVANE_REQUIRE_ROOT();
  TempDir work;
  EmptyLoopDevice empty;
  ASSERT_FALSE(empty.device().empty()) << "could not create a loop device";
  for (int i = 0; i < 100 && !fs::exists(empty.device()); ++i) usleep(10000);  // devtmpfs makes the node
  // A node whose device the kernel no longer has, as a pulled-out disk leaves
  // behind. Its major is one no driver of this kernel claims (not the loop
  // driver's, which would make the device on the first open).
  unsigned staleMajor = 0;
  for (unsigned m = 240; m <= 252 && !staleMajor; ++m) {
    std::ifstream devices("/proc/devices");
    std::string line;
    bool claimed = false;
    bool inBlock = false;
    while (std::getline(devices, line)) {
      if (line == "Block devices:") inBlock = true;
      if (inBlock && line.find(" ") != std::string::npos && std::atoi(line.c_str()) == static_cast<int>(m)) claimed = true;
    }
    if (!claimed) staleMajor = m;
  }
  ASSERT_NE(staleMajor, 0u);
  const fs::path stale = work / "stale-node";
  ASSERT_EQ(mknod(stale.c_str(), S_IFBLK | 0600, makedev(staleMajor, 0)), 0);

  struct Case {
    const char* what;
    std::string source;
    DriveType listedAs;
    DriveType expected;
    const char* openError;
  } cases[] = {
      {"empty removable drive", empty.device(), DriveType::Removable, DriveType::Removable, "No disk present"},
      {"empty fixed drive", empty.device(), DriveType::Fixed, DriveType::Unknown, "No disk present"},
      {"stale node, removable", stale.string(), DriveType::Removable, DriveType::Unknown, "no longer there"},
      {"stale node, fixed", stale.string(), DriveType::Fixed, DriveType::Unknown, "no longer there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DriveInfo drive;
    drive.letter = 'Q';
    drive.source = c.source;
    drive.type = c.listedAs;
    EXPECT_EQ(queryDriveType(drive), c.expected);
    EXPECT_FALSE(queryVolumeInformation(drive));
    EXPECT_FALSE(queryFreeSpace(drive));
    std::string error;
    EXPECT_EQ(openVolumeFiles(drive, &error), nullptr);
    EXPECT_NE(error.find(c.openError), std::string::npos) << error;
    EXPECT_EQ(RawDisk::open(c.source, &error) != nullptr, c.source == empty.device()) << error;
  }
  IsolatedDrives drives;
  EXPECT_FALSE(driveWithSource(drives.table, empty.device())) << "an unbound loop device is not a drive";
}

TEST(LoopDevices, TmpfsMountAttachedAsARamDisk) {
  NULLVANE_REQUIRE_ROOT();
  TempDir work;
  const fs::path dir = work / "ram";
  ScopedMount mount({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", dir.string()}, dir);
  ASSERT_TRUE(mount.ok()) << mount.output();
  IsolatedDrives drives;
  std::string error;
  const char letter = drives.table.attachImage(dir.string(), 0, ImageKind::Fixed, &error);
  ASSERT_NE(letter, 0) << error;
  const auto drive = drives.table.find(letter);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->type, DriveType::RamDisk);
  EXPECT_EQ(queryDriveType(*drive), DriveType::RamDisk);
  EXPECT_EQ(drive->fsType, "tmpfs");
  EXPECT_EQ(drive->mountPoint, dir.string());
  EXPECT_EQ(drive->sizeBytes, 4u << 20);
  const auto info = queryVolumeInformation(*drive);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fileSystemName, "tmpfs");

  const auto space = queryFreeSpace(*drive);
  ASSERT_TRUE(space);
  struct statvfs sv {};
  ASSERT_EQ(statvfs(dir.c_str(), &sv), 0);
  EXPECT_EQ(space->totalBytes, static_cast<int64_t>(sv.f_blocks * sv.f_frsize));
  EXPECT_EQ(space->availableToCaller, static_cast<int64_t>(sv.f_bavail * sv.f_frsize));

  auto files = openVolumeFiles(*drive, &error);
  ASSERT_TRUE(files) << error;
  ASSERT_TRUE(files->createDirectory("on-the-ram-disk"));
  EXPECT_TRUE(fs::is_directory(dir / "on-the-ram-disk"));
  files.reset();

  ASSERT_TRUE(mount.unmount());
  EXPECT_EQ(queryDriveType(*drive), DriveType::Unknown);
  EXPECT_FALSE(queryFreeSpace(*drive));
  EXPECT_EQ(openVolumeFiles(*drive, &error), nullptr);
  EXPECT_NE(error.find("no longer a RAM disk"), std::string::npos) << error;
}

}  // namespace
}  // namespace nullvane

namespace nullvane {
namespace {

// Whether the user's cache folder holds a probe of `path` as it is over
// `image` (the facts are kept one a line, key and value in hexadecimal; a
// key is the fact's name, the volume's path and what identifies its bytes,
// the image's path among them).
bool probeKeptFor(const std::string& path, const fs::path& image) {
  std::string folder;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') folder = cache;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/') folder = std::string(home) + "/.cache";
  std::ifstream facts(folder + "/nullvane/volume-facts");
  std::string line;
  while (std::getline(facts, line)) {
    std::string key;
    for (size_t i = 0; i + 1 < line.size() && line[i] != ' '; i += 2) {
      key += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    if (key.rfind("probe\n" + path + "\n", 0) == 0 && key.find(image.string()) != std::string::npos) return true;
  }
  return false;
}

// What the drive table learnt of a volume is kept while nothing has written
// to it, from the first look on; a format over it, through the image file
// or through its loop device, is seen by the next question in the same
// process at once, however soon it follows.
TEST(LoopDevices, AVolumeFormattedAgainIsSeenAnewByTheSameProcess) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("losetup");
  // A cache folder of this test's own: the tests running beside it keep
  // their facts in the shared one, each writing the whole file anew.
  TempDir cache;
  test::ScopedEnv cacheHome("XDG_CACHE_HOME", cache.path().string());
  for (const bool throughLoop : {false, true}) {
    SCOPED_TRACE(throughLoop ? "loop device" : "image file");
    TempDir work;
    std::string log;
    const fs::path image = test::makeFatImage(work, "again.img", 32, 40, "BEFORE", "12345678", &log);
    ASSERT_FALSE(image.empty()) << log;
    std::optional<LoopDevice> loop;
    IsolatedDrives drives;
    std::string path = image.string();
    if (throughLoop) {
      loop.emplace(image);
      ASSERT_TRUE(loop->ok()) << loop->error();
      path = loop->device();
    } else {
      std::string error;
      ASSERT_NE(drives.table.attachImage(path, 0, ImageKind::Fixed, &error), 0) << error;
    }
    for (int look = 0; look < 2; ++look) {
      drives.table.refresh();
      const auto drive = driveWithSource(drives.table, path);
      ASSERT_TRUE(drive);
      EXPECT_EQ(drive->fsType, "vfat");
      const auto info = queryVolumeInformation(*drive);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->label, "BEFORE");
    }
    EXPECT_TRUE(probeKeptFor(path, image)) << "a volume nothing has written to since its probe keeps that probe";
    // At once: only the volume's changed times tell the kept probe from
    // the volume as it is now.
    const auto made = test::runCommand({"mkntfs", "-Q", "-F", "-L", "AFTER", path});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    drives.table.refresh();
    const auto drive = driveWithSource(drives.table, path);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->fsType, "ntfs");
    const auto info = queryVolumeInformation(*drive);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "AFTER");
    EXPECT_EQ(info->fileSystemName, "NTFS");
  }
}

}  // namespace
}  // namespace nullvane
