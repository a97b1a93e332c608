#include "platform/system/block_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/test_support.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;

// The scan keeps only entries whose node under /dev is a block device with
// the entry's number, so the fake tree borrows one real node (it is only
// stat'ed, never opened).
std::optional<std::pair<std::string, dev_t>> someBlockNode() {
  std::map<std::string, dev_t> nodes;
  std::error_code ec;
  for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) nodes[it->path().filename().string()] = st.st_rdev;
  }
  if (nodes.empty()) return std::nullopt;
  return *nodes.begin();
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A made /sys with a class/block folder, whose disks all stand on one real
// node (see someBlockNode).
struct FakeSysfs {
  std::string nodeName;
  std::string number;  // "major:minor" of the node
  test::TempDir root;
  fs::path classBlock = root / "class/block";

  explicit FakeSysfs(const std::pair<std::string, dev_t>& node)
      : nodeName(node.first), number(std::to_string(major(node.second)) + ":" + std::to_string(minor(node.second))) {
    fs::create_directories(classBlock);
  }
  // A whole disk of 1 MiB with its dev, uevent and size.
  fs::path addDisk(const std::string& name) {
    const fs::path disk = root / "devices/virtual/block" / name;
    writeText(disk / "dev", number + "\n");
    writeText(disk / "uevent", "MAJOR=1\nDEVNAME=" + nodeName + "\n");
    writeText(disk / "size", "2048\n");
    return disk;
  }
};

struct IdentityCase {
  const char* what;
  const char* disk;                  // the disk's folder under devices/
  const char* partition;             // listed instead of the disk when set
  const char* deviceModel;           // device/model, not written when null
  const char* deviceSerial;          // device/serial, not written when null
  const char* diskSerial;            // serial on the disk itself, not written when null
  const char* model;                 // what the scan reports
  const char* serial;
};

const IdentityCase kIdentities[] = {
    {"SCSI disk, model padded with blanks", "sdy", nullptr, "QEMU HARDDISK   \n", "drive-scsi0\n", nullptr,
     "QEMU HARDDISK", "drive-scsi0"},
    {"partition reports its disk", "sdz", "sdz1", "Extreme SSD\n", "  S3Z9NB0K123456A \n", nullptr, "Extreme SSD",
     "S3Z9NB0K123456A"},
    {"virtio disk keeps its serial on the disk", "vdx", nullptr, nullptr, nullptr, "BHYVE-1F2E\n", "", "BHYVE-1F2E"},
    {"device serial wins over the disk's", "nvme9n1", nullptr, "Samsung SSD 980\n", "S64DNF0R\n", "eui.0025\n",
     "Samsung SSD 980", "S64DNF0R"},
    {"disk that reports nothing", "loop99", nullptr, nullptr, nullptr, nullptr, "", ""},
    {"blank attributes are none", "sdw", nullptr, "    \n", "\n", nullptr, "", ""},
};

TEST(BlockDevices, ModelAndSerialComeFromTheWholeDisk) {
  const auto node = someBlockNode();
  if (!node) GTEST_SKIP() << "this system has no block device node under /dev to stand behind the fake sysfs tree";
  FakeSysfs sys(*node);
  std::map<std::string, const IdentityCase*> listed;
  for (const auto& c : kIdentities) {
    const fs::path disk = sys.addDisk(c.disk);
    if (c.deviceModel) writeText(disk / "device/model", c.deviceModel);
    if (c.deviceSerial) writeText(disk / "device/serial", c.deviceSerial);
    if (c.diskSerial) writeText(disk / "serial", c.diskSerial);
    fs::path entry = disk;
    if (c.partition) {
      entry = disk / c.partition;
      writeText(entry / "dev", sys.number + "\n");
      writeText(entry / "uevent", "DEVNAME=" + sys.nodeName + "\n");
      writeText(entry / "partition", "1\n");
    }
    const std::string name = c.partition ? c.partition : c.disk;
    fs::create_symlink(entry, sys.classBlock / name);
    listed[name] = &c;
  }

  const auto devices = scanBlockDevices(sys.classBlock.string());
  ASSERT_EQ(devices.size(), listed.size()) << "every entry borrows the node /dev/" << node->first;
  for (const auto& device : devices) {
    const IdentityCase& c = *listed.at(device.name);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(device.partition, c.partition != nullptr);
    EXPECT_EQ(device.model, c.model);
    EXPECT_EQ(device.serial, c.serial);
  }
}

// The identity is asked of the device once per disk the kernel sees: the
// same disk answers from memory, a disk with a new sequence number (another
// one put in its place) is read again, and without the number every scan
// reads it.
TEST(BlockDevices, ADiskIsAskedForItsIdentityOnceUntilItsSequenceNumberChanges) {
  const auto node = someBlockNode();
  if (!node) GTEST_SKIP() << "this system has no block device node under /dev to stand behind the fake sysfs tree";
  FakeSysfs sys(*node);
  const fs::path disk = sys.addDisk("sdq");
  writeText(disk / "serial", "FIRST\n");
  writeText(disk / "diskseq", "7\n");
  fs::create_symlink(disk, sys.classBlock / "sdq");
  const auto serialNow = [&] {
    const auto devices = scanBlockDevices(sys.classBlock.string());
    return devices.size() == 1 ? devices.front().serial : std::string("(no device)");
  };

  EXPECT_EQ(serialNow(), "FIRST");
  writeText(disk / "serial", "SECOND\n");
  EXPECT_EQ(serialNow(), "FIRST") << "the same disk was asked again";
  writeText(disk / "diskseq", "8\n");
  EXPECT_EQ(serialNow(), "SECOND") << "another disk in its place kept the first one's serial";
  fs::remove(disk / "diskseq");
  writeText(disk / "serial", "THIRD\n");
  EXPECT_EQ(serialNow(), "THIRD") << "without a sequence number the serial must be read every time";
}

}  // namespace
}  // namespace nullvane

namespace nullvane {
namespace {

// A look at one device by its number tells what the walk of every device
// tells of it: the checks of a job that read only the devices they need
// decide as a listing does. Loop devices are left out: other programs bind
// and unbind theirs between the two looks.
TEST(BlockDevices, OneDeviceReadByItsNumberIsWhatTheWalkSaysOfIt) {
  const auto devices = scanBlockDevices("/sys/class/block");
  int compared = 0;
  for (const auto& walked : devices) {
    if (walked.kind == BlockKind::Loop) continue;
    SCOPED_TRACE(walked.name);
    const auto read = readBlockDevice(walked.number);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, walked.name);
    EXPECT_EQ(read->devNode, walked.devNode);
    EXPECT_EQ(read->diskName, walked.diskName);
    EXPECT_EQ(read->sizeBytes, walked.sizeBytes);
    EXPECT_EQ(read->kind, walked.kind);
    EXPECT_EQ(read->partition, walked.partition);
    EXPECT_EQ(read->removable, walked.removable);
    EXPECT_EQ(read->readOnly, walked.readOnly);
    EXPECT_EQ(read->hasHolders, walked.hasHolders);
    EXPECT_EQ(read->hidden, walked.hidden);
    EXPECT_EQ(read->rotational, walked.rotational);
    EXPECT_EQ(read->acceptsDiscard, walked.acceptsDiscard);
    EXPECT_EQ(read->model, walked.model);
    EXPECT_EQ(read->serial, walked.serial);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "this machine shows no block device but loop devices";
  // No device has the number 0:0.
  EXPECT_FALSE(readBlockDevice(makedev(0, 0)));
}

}  // namespace
}  // namespace nullvane
