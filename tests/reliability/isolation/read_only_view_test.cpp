// The information panel and the cluster viewer only ever read: through the
// CLI's info and view commands and through the viewer's own raw-read path,
// the drive's device or image is opened read-only every time, never written,
// and keeps its bytes and its time.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/system/drives.h"
#include "platform/hive/hive.h"
#include "tests/reliability/isolation/file_watch.h"
#include "tests/reliability/support/reliability_support.h"
#include "viewer/core/plain_viewer.h"
#include "viewer/system/system_volume_source.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// Runs the same read-only checks over four drives: a FAT16, a FAT32 and an NTFS image, and an NTFS
// image behind a loop device. The fixture builds and attaches a fresh volume for each test. Two
// tests compare its bytes before and after the reads and inspect the file events in between; the
// third inspects the reader's open descriptor. The watch must start after the first byte copy and
// be collected before the second, or the test's own opens would pass for the reader's.
struct ViewCase {
  const char* name;
  VolumeKind kind;
  int mib;
  bool onLoopDevice;  // the drive is a loop device over the image
};

// GoogleTest finds this overload by argument lookup and prints the case by name instead of dumping
// the struct's raw bytes.
void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }

class ReadOnlyView : public CliWorld, public ::testing::WithParamInterface<ViewCase> {
 protected:
  void SetUp() override {
    NULLVANE_REQUIRE_TOOL("mkfs.fat");
    NULLVANE_REQUIRE_TOOL("mkntfs");
    const ViewCase& c = GetParam();
    image_ = temp_ / "drive.img";
    std::string error;
    ASSERT_TRUE(makeVolume(image_, c.kind, c.mib, &error)) << error;
    // The volume is finished before the loop device exists and before a test records bytes or
    // time, so later differences cannot come from the setup.
    ASSERT_TRUE(writeMarkerFiles(image_, c.kind, randomMarker(), temp_.path(), &error)) << error;
    device_ = image_;
    if (c.onLoopDevice) {
      // Only the loop device case needs root; the image cases get past this unprivileged. A skip
      // in SetUp also keeps the test body from running.
      if (!runningAsRoot() || !toolAvailable("losetup")) GTEST_SKIP() << "needs root and losetup (loop devices)";
      loop_ = std::make_unique<LoopDevice>(image_);
      ASSERT_TRUE(loop_->ok()) << loop_->error();
      device_ = loop_->device();
    }
    ASSERT_TRUE(attach(device_, &letter_));
  }
  // Runs after a skipped SetUp too; loop_ is then null and the reset does nothing.
  void TearDown() override { loop_.reset(); }

  // With a loop device a write could show on the device node or on the image behind it, so both
  // are watched; otherwise the two paths are equal and are listed once.
  std::vector<fs::path> watched() const {
    std::vector<fs::path> files{image_};
    if (device_ != image_) files.push_back(device_);
    return files;
  }

  fs::path image_;
  fs::path device_;
  std::unique_ptr<LoopDevice> loop_;
  char letter_ = 0;
};

TEST_P(ReadOnlyView, InfoAndViewOnlyRead) {
  const auto bytes = readFileBytes(device_);
  const auto modified = fs::last_write_time(image_);
  FileWatch watch(watched());
  ASSERT_TRUE(watch.ok());

  const BoundedRun info = cli({"info", std::string(1, letter_)}, 60s);
  EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
  EXPECT_NE(info.out.find("\t"), std::string::npos) << "no information rows:\n" << info.out;
  for (const char* cluster : {"0", "1", "7", "0x20"}) {
    const BoundedRun view = cli({"view", std::string(1, letter_), "--cluster", cluster}, 60s);
    EXPECT_EQ(view.exitCode, 0) << cluster << "\n" << view.out << view.err;
    EXPECT_EQ(view.out.rfind("Cluster ", 0), 0u) << view.out;
  }
  // Past the volume: refused, after looking at the volume, still only reading.
  const BoundedRun past = cli({"view", std::string(1, letter_), "--cluster", "99999999"}, 60s);
  EXPECT_EQ(past.exitCode, 2) << past.out << past.err;
  EXPECT_NE(past.err.find("is out of range"), std::string::npos) << past.err;

  const auto events = watch.events();
  EXPECT_FALSE(watch.overflowed());
  ASSERT_TRUE(events.count(device_.string()) == 1 && (events.at(device_.string()) & IN_OPEN) != 0)
      << "the drive was never opened: nothing was checked";
  for (const auto& [file, mask] : events)
    EXPECT_EQ(mask & FileWatch::writeEventsOf(file), 0u) << file << ":" << FileWatch::describe(mask);
  EXPECT_TRUE(readFileBytes(device_) == bytes);
  EXPECT_TRUE(fs::last_write_time(image_) == modified);
}

// Every descriptor open on the device or image, with its open flags.
std::vector<int> openFlagsOf(const fs::path& target) {
  std::vector<int> flags;
  std::error_code ec;
  // The links in /proc/self/fd show resolved paths, so the target is resolved before the
  // comparison.
  const fs::path wanted = fs::canonical(target, ec);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const fs::path points = fs::read_symlink(entry.path(), linkError);
    if (linkError || points != wanted) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::string value;
    while (info >> key >> value) {
      // The kernel prints the flags in octal, hence base 8.
      if (key == "flags:") flags.push_back(static_cast<int>(std::stol(value, nullptr, 8)));
    }
  }
  return flags;
}

// The reader the viewer reads clusters through, looked at while it is open.
TEST_P(ReadOnlyView, TheRawReaderHoldsAReadOnlyDescriptor) {
  HiveRegistry hive(HiveRegistry::defaultPath());
  DriveTable table(hive);
  ASSERT_TRUE(openFlagsOf(device_).empty()) << "something holds the drive open before the viewer";
  {
    SystemVolumeSource source(table);
    const auto volume = source.findVolume(letter_);
    ASSERT_TRUE(volume.has_value());
    // A block device is held once while it is selected; an image is opened by each reader.
    const size_t held = openFlagsOf(device_).size();
    EXPECT_LE(held, 1u) << "the selection should hold at most one descriptor of the drive";
    std::string error;
    auto reader = source.openVolume(*volume, &error);
    ASSERT_NE(reader, nullptr) << error;
    const auto flags = openFlagsOf(device_);
    ASSERT_EQ(flags.size(), held + 1) << "the reader should add exactly one descriptor of the drive";
    for (const int f : flags) EXPECT_EQ(f & O_ACCMODE, O_RDONLY) << "open flags " << std::oct << f;
    std::vector<uint8_t> sector(512);
    EXPECT_TRUE(reader->readAt(0, sector.data(), sector.size(), &error)) << error;
    reader.reset();
    EXPECT_EQ(openFlagsOf(device_).size(), held) << "the reader left a descriptor open";
  }
  EXPECT_TRUE(openFlagsOf(device_).empty()) << "the selection left a descriptor open";
}

// The viewer as the window drives it: bound to the drive, stepping and
// jumping through clusters, each read opening and closing the drive.
TEST_P(ReadOnlyView, TheViewerNavigatingOnlyReads) {
  const auto bytes = readFileBytes(device_);
  HiveRegistry hive(HiveRegistry::defaultPath());
  DriveTable table(hive);
  SystemVolumeSource source(table);
  struct Rows final : DriveInfoRows {
    void ClearDriveInfo() override { count = 0; }
    void AddDriveInfo(const std::string&, const std::string&) override { ++count; }
    int count = 0;
  } rows;
  FileWatch watch(watched());
  ASSERT_TRUE(watch.ok());
  viewer::PlainClusterViewer viewer(source, rows);
  viewer.bindDrive(letter_);
  EXPECT_GT(rows.count, 0);
  for (int i = 0; i < 5; ++i) viewer.next();
  viewer.previous();
  EXPECT_TRUE(viewer.goTo("0x10"));
  // The bound is the cluster count, one past the last cluster: the last
  // one is just below it.
  viewer.scrollTo(viewer.scrollMax() - 1);
  EXPECT_FALSE(viewer.lastReadFailed()) << viewer.failureReason();
  EXPECT_GE(viewer.readLog().size(), 8u);

  const auto events = watch.events();
  ASSERT_TRUE(events.count(device_.string()) == 1 && (events.at(device_.string()) & IN_OPEN) != 0)
      << "the drive was never opened: nothing was checked";
  for (const auto& [file, mask] : events)
    EXPECT_EQ(mask & FileWatch::writeEventsOf(file), 0u) << file << ":" << FileWatch::describe(mask);
  EXPECT_TRUE(readFileBytes(device_) == bytes);
}

// FAT32 needs at least 65525 clusters: 16 MiB gives at most 32768 of 512 bytes, so that case takes
// 40 MiB. The names become test name suffixes and must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Drives, ReadOnlyView,
                         ::testing::Values(ViewCase{"Fat16Image", VolumeKind::Fat16, 16, false},
                                           ViewCase{"Fat32Image", VolumeKind::Fat32, 40, false},
                                           ViewCase{"NtfsImage", VolumeKind::Ntfs, 16, false},
                                           ViewCase{"NtfsOnALoopDevice", VolumeKind::Ntfs, 16, true}),
                         [](const ::testing::TestParamInfo<ViewCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nullvane::test
