// The NTFS backend on images that mkntfs makes for each test. Every scenario
// ends with the ntfs-3g tools looking at the image: ntfsfix must find it
// clean, and ntfsls, ntfsinfo and ntfscat must see the entries, attributes,
// sizes, bytes and free space that the backend reported.
//
// Here: which images are refused, and one file made, written and deleted.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/ntfs/ntfs_unused_areas.h"
#include "tests/integration/ntfs/ntfs_test_fixture.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using namespace nullvane::test;
using namespace nullvane::test::ntfs;
using namespace nullvane::test::ntfs_suite;

// ---------------------------------------------------------------- opening

struct BadImage {
  const char* name;
  std::function<void(const fs::path&)> make;  // nullptr: leave the path absent
  const char* expected;                       // a phrase the error must contain
};

class NtfsRefusesTest : public NtfsTest, public ::testing::WithParamInterface<BadImage> {};

TEST_P(NtfsRefusesTest, RefusesWithAClearErrorAndWritesNothing) {
  const BadImage& bad = GetParam();
  const fs::path image = dir_ / "image";
  if (bad.make) bad.make(image);
  const bool isFile = fs::is_regular_file(image);
  const uint64_t before = isFile ? imageHash(image) : 0;
  std::string error;
  auto volume = openNtfsVolume(image.string(), &error);
  EXPECT_EQ(volume, nullptr);
  EXPECT_NE(error.find(bad.expected), std::string::npos) << error;
  if (isFile) {
    EXPECT_EQ(imageHash(image), before) << "the refused image was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, NtfsRefusesTest,
    ::testing::Values(
        BadImage{"Missing", nullptr, "No such file or directory"},
        BadImage{"Directory", [](const fs::path& p) { fs::create_directory(p); },
                 "neither a block device nor an image file"},
        BadImage{"EmptyFile", [](const fs::path& p) { makeSparseFile(p, 0); }, "valid NTFS"},
        BadImage{"Zeros", [](const fs::path& p) { makeSparseFile(p, 16 * kMiB); }, "valid NTFS"},
        BadImage{"Garbage",
                 [](const fs::path& p) {
                   const std::string bytes = patternBytes(7, 0, 4 * kMiB);
                   int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                   ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                   close(fd);
                 },
                 "valid NTFS"},
        // mkntfs puts $MFTMirr in the middle: an image cut in four has lost it.
        BadImage{"Truncated",
                 [](const fs::path& p) {
                   ASSERT_FALSE(makeNtfsImage(p, 32 * kMiB).has_value());
                   fs::resize_file(p, 8 * kMiB);
                 },
                 "Cannot open the NTFS volume"},
        BadImage{"Dirty",
                 [](const fs::path& p) {
                   ASSERT_FALSE(makeNtfsImage(p, 32 * kMiB).has_value());
                   ASSERT_TRUE(markVolumeDirty(p));
                   auto figures = ntfsVolume(p);
                   ASSERT_TRUE(figures.has_value());
                   ASSERT_NE(figures->flags & 0x0001, 0) << "the dirty flag did not stick";
                 },
                 "chkdsk"}),
    [](const ::testing::TestParamInfo<BadImage>& test) { return std::string(test.param.name); });

TEST_F(NtfsTest, SecondOpenOfTheSameImageIsRefusedWhileTheFirstIsOpen) {
  const fs::path image = makeImage(32 * kMiB);
  auto first = openOrFail(image);
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(openNtfsVolume(image.string(), &error), nullptr);
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  first.reset();
  EXPECT_NE(openOrFail(image), nullptr) << "the lock outlived the volume";
}

// The areas past the last cluster are found from the boot sector's count of
// sectors and the device's size. Both come from outside: a count that would
// wrap a 64-bit offset, or a device of unknown size, is an error, never a
// list of areas that runs off the device or stops short of its end.
TEST_F(NtfsTest, AnImpossibleSectorCountOrAnUnknownDeviceSizeIsAnError) {
  const fs::path image = makeImage(16 * kMiB);
  const uint64_t bytes = fs::file_size(image);
  const uint64_t sectors = bytes / 512 - 1;  // as mkntfs writes it: the backup boot sector is the last one
  struct Case {
    const char* what;
    uint64_t sectors;
    uint64_t deviceBytes;
    const char* error;  // nullptr: the areas are listed
  };
  const Case cases[] = {
      {"as made", sectors, bytes, nullptr},
      {"a count that wraps", UINT64_MAX, bytes, "impossible number of sectors"},
      {"a count just past what an offset can hold", UINT64_MAX / 512, bytes, "impossible number of sectors"},
      {"no sectors", 0, bytes, "impossible number of sectors"},
      {"a device of unknown size", sectors, 0, "size of the device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto error = unusedAreasErrorWithSectorCount(image, c.sectors, c.deviceBytes);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << *error;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    }
  }
}

TEST_F(NtfsTest, ImageAndItsLoopDeviceAreNeverOpenTogether) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("losetup");
  const fs::path image = makeImage(32 * kMiB);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  std::string error;
  {
    auto throughLoop = openOrFail(loop.device());
    ASSERT_NE(throughLoop, nullptr);
    EXPECT_EQ(openNtfsVolume(image.string(), &error), nullptr) << "the image was opened a second time";
    EXPECT_NE(error.find(loop.device()), std::string::npos) << error;
    EXPECT_EQ(openNtfsVolume(loop.device(), &error), nullptr) << "the loop device was opened a second time";
  }
  {
    auto throughImage = openOrFail(image);
    ASSERT_NE(throughImage, nullptr);
    EXPECT_EQ(openNtfsVolume(loop.device(), &error), nullptr) << "the loop device was opened beside its image";
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
  }
  EXPECT_NE(openOrFail(loop.device()), nullptr);
  EXPECT_EQ(ntfsfixProblems(image), "");
}

// The library would set a block device's soft block size to the volume's
// sector size, which makes every buffered write to the device dearer for as
// long as anyone holds it open; the device keeps the size it had.
TEST_F(NtfsTest, ALoopDeviceKeepsItsBlockSize) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("losetup");
  const fs::path image = makeImage(32 * kMiB);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  // Held open by the test, the device keeps whatever block size is set on it.
  const int held = ::open(loop.device().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  int before = 0;
  ASSERT_EQ(ioctl(held, BLKBSZGET, &before), 0);
  {
    auto volume = openOrFail(loop.device());
    ASSERT_NE(volume, nullptr);
    auto file = volume->createFile("kept.bin");
    ASSERT_NE(file, nullptr);
    const std::string bytes(1 << 16, 'k');
    EXPECT_EQ(file->writeAt(0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(file->sync());
  }
  std::string error;
  const auto areas = nullvane::ntfs::listNtfsUnusedAreas(loop.device(), &error);
  EXPECT_TRUE(areas.has_value()) << error;
  int after = 0;
  EXPECT_EQ(ioctl(held, BLKBSZGET, &after), 0);
  ::close(held);
  EXPECT_EQ(after, before);
}

// On a block device the large aligned writes of file data go past the page
// cache while the library's records and bitmaps stay buffered; every byte
// must land where the volume says, the small writes beside the large ones
// included, and the volume must stay consistent.
TEST_F(NtfsTest, DirectWritesToALoopDeviceKeepEveryByte) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("losetup");
  const fs::path image = makeImage(32 * kMiB);
  constexpr size_t kChunk = 1 << 20;
  constexpr uint64_t kLarge = 6 * kChunk + 12345;  // ends inside a cluster
  constexpr uint64_t kSmall = 300000;
  {
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok()) << loop.error();
    auto volume = openOrFail(loop.device());
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(ntfsWritesDirect(*volume)) << "a loop device held for writing takes O_DIRECT";
    auto large = volume->createFile("large.bin");
    auto small = volume->createFile("small.bin");
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(std::aligned_alloc(4096, kChunk)), &std::free);
    ASSERT_NE(buffer, nullptr);
    uint64_t at = 0, smallAt = 0;
    while (at < kLarge) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, kLarge - at));
      const std::string bytes = patternBytes(1, at, length);
      std::memcpy(buffer.get(), bytes.data(), length);
      ASSERT_EQ(large->writeAt(at, buffer.get(), length), static_cast<int64_t>(length)) << lastNtfsError(*volume);
      at += length;
      // Odd pieces of another file between them, buffered.
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(47000, kSmall - smallAt));
      const std::string other = patternBytes(2, smallAt, piece);
      ASSERT_EQ(small->writeAt(smallAt, other.data(), piece), static_cast<int64_t>(piece)) << lastNtfsError(*volume);
      smallAt += piece;
    }
    // A rewrite of a stretch the direct writes made, unaligned, through the cache.
    const std::string patch = patternBytes(3, 0, 777);
    ASSERT_EQ(large->writeAt(kChunk + 100, patch.data(), patch.size()), static_cast<int64_t>(patch.size()));
    EXPECT_TRUE(large->close()) << lastNtfsError(*volume);
    EXPECT_TRUE(small->close()) << lastNtfsError(*volume);
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  std::string expected = patternBytes(1, 0, kLarge);
  expected.replace(kChunk + 100, 777, patternBytes(3, 0, 777));
  const auto large = ntfsCat(image, "large.bin");
  ASSERT_TRUE(large.has_value());
  EXPECT_TRUE(*large == expected) << "large.bin differs from what was written";
  const auto small = ntfsCat(image, "small.bin");
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(*small == patternBytes(2, 0, kSmall)) << "small.bin differs from what was written";
}

// A FUSE mount made by the test, unmounted however the test ends.
class FuseMount {
 public:
  FuseMount(const std::string& source, const fs::path& mountPoint) : mountPoint_(mountPoint) {
    fs::create_directories(mountPoint);
    auto r = runCommand({"ntfs-3g", source, mountPoint.string()});
    mounted_ = r.exitCode == 0;
    output_ = r.output;
  }
  ~FuseMount() {
    if (mounted_) runCommand({"umount", mountPoint_.string()});
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& output() const { return output_; }

 private:
  fs::path mountPoint_;
  bool mounted_ = false;
  std::string output_;
};

TEST_F(NtfsTest, RefusesAVolumeThatIsMounted) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("ntfs-3g");
  NULLVANE_REQUIRE_TOOL("losetup");
  const fs::path image = makeImage(32 * kMiB);
  {
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok()) << loop.error();
    const fs::path mountPoint = dir_ / "mnt";
    FuseMount mount(loop.device(), mountPoint);
    ASSERT_TRUE(mount.ok()) << mount.output();

    std::string error;
    EXPECT_EQ(openNtfsVolume(loop.device(), &error), nullptr);
    EXPECT_NE(error.find("mounted at " + mountPoint.string()), std::string::npos) << error;
    // The image behind the mounted loop device is the same volume.
    EXPECT_EQ(openNtfsVolume(image.string(), &error), nullptr);
    EXPECT_NE(error.find(loop.device()), std::string::npos) << error;
    EXPECT_NE(error.find("mounted at"), std::string::npos) << error;
  }
  {
    // ntfs-3g mounts an image file directly, too; the mount table escapes
    // the space in these names.
    const fs::path spaced = dir_ / "image with space.img";
    fs::copy_file(image, spaced);
    const fs::path mountPoint = dir_ / "mnt direct";
    FuseMount mount(spaced.string(), mountPoint);
    ASSERT_TRUE(mount.ok()) << mount.output();
    std::string error;
    EXPECT_EQ(openNtfsVolume(spaced.string(), &error), nullptr);
    EXPECT_NE(error.find("mounted at " + mountPoint.string()), std::string::npos) << error;
  }
  // Mounting may update access times; what matters is that we wrote nothing
  // while it was mounted and may write once it is not.
  EXPECT_TRUE(ntfsfixProblems(image).empty()) << ntfsfixProblems(image);
  EXPECT_NE(openOrFail(image), nullptr);
}

// ----------------------------------------------------- create/write/delete

struct Cycle {
  const char* name;
  uint32_t clusterSize;
  std::vector<uint64_t> sizes;  // one fill file per entry
  size_t chunk;
};

class NtfsCycleTest : public NtfsTest, public ::testing::WithParamInterface<Cycle> {};

// Round `round` of a cycle: the scratch folder and its fill files made and
// written through the backend, which must list them as written; the free
// space it reports at the end.
void writeRound(const fs::path& image, const Cycle& cycle, int round, uint64_t& freeBeforeDelete) {
  auto volume = openOrFail(image);
  ASSERT_NE(volume, nullptr);
  ASSERT_TRUE(volume->createDirectory("$nullvane")) << lastNtfsError(*volume);
  ASSERT_TRUE(volume->setAttributes("$nullvane", kHiddenArchive)) << lastNtfsError(*volume);
  for (size_t i = 0; i < cycle.sizes.size(); ++i) {
    const std::string path = "$nullvane/" + fileName(static_cast<int>(i) + 1);
    auto file = volume->createFile(path);
    ASSERT_NE(file, nullptr) << lastNtfsError(*volume);
    ASSERT_TRUE(file->setAttributes(kHiddenArchive)) << lastNtfsError(*volume);
    EXPECT_EQ(file->clusterSize(), cycle.clusterSize);
    EXPECT_EQ(writePattern(*file, static_cast<uint32_t>(i + round * 100), cycle.sizes[i], cycle.chunk),
              cycle.sizes[i]);
    EXPECT_TRUE(file->sync()) << lastNtfsError(*volume);
    EXPECT_TRUE(file->close()) << lastNtfsError(*volume);
    EXPECT_FALSE(file->close()) << "a second close must fail";
  }
  auto listed = volume->list("$nullvane");
  ASSERT_TRUE(listed.has_value()) << lastNtfsError(*volume);
  ASSERT_EQ(listed->size(), cycle.sizes.size());
  for (const DirEntry& entry : *listed) {
    const size_t index = static_cast<size_t>(std::stoi(entry.name.substr(3))) - 1;
    ASSERT_LT(index, cycle.sizes.size()) << entry.name;
    EXPECT_EQ(entry.size, cycle.sizes[index]) << entry.name;
    EXPECT_EQ(entry.attributes, kHiddenArchive) << entry.name;
  }
  auto root = volume->list("");
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(root->size(), 1u) << "the root should hold only the scratch directory";
  EXPECT_EQ((*root)[0].name, "$nullvane");
  EXPECT_EQ((*root)[0].attributes, kHiddenArchive | kAttrDirectory);
  EXPECT_EQ(volume->attributes("$nullvane"), kHiddenArchive | kAttrDirectory);
  freeBeforeDelete = freeBytes(*volume);
}

// The ntfs-3g tools must find the volume clean and read back the files of
// round `round`: names, sizes, attributes and bytes.
void expectOthersReadRound(const fs::path& image, const Cycle& cycle, int round, uint64_t freeBeforeDelete) {
  EXPECT_EQ(ntfsfixProblems(image), "");
  expectFreeMatches(image, freeBeforeDelete);
  EXPECT_EQ(ntfsAttributes(image, "$nullvane"), kHiddenArchive);
  const auto onVolume = ntfsList(image, "$nullvane");
  ASSERT_EQ(onVolume.size(), cycle.sizes.size());
  for (size_t i = 0; i < cycle.sizes.size(); ++i) {
    const std::string name = fileName(static_cast<int>(i) + 1);
    const std::string path = "$nullvane/" + name;
    ASSERT_TRUE(onVolume.count(name)) << name;
    EXPECT_EQ(onVolume.at(name).size, cycle.sizes[i]) << name << ": the directory index has a stale size";
    EXPECT_EQ(ntfsAttributes(image, path), kHiddenArchive) << name;
    EXPECT_EQ(ntfsDataSize(image, path), cycle.sizes[i]) << name;
    auto bytes = ntfsCat(image, path);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_TRUE(*bytes == patternBytes(static_cast<uint32_t>(i + round * 100), 0, cycle.sizes[i]))
        << name << ": the bytes differ";
  }
}

// Every fill file and the scratch folder deleted through the backend; the
// free space it reports afterwards.
void deleteRound(const fs::path& image, uint64_t& freeAfterDelete) {
  auto volume = openOrFail(image);
  ASSERT_NE(volume, nullptr);
  auto listed = volume->list("$nullvane");
  ASSERT_TRUE(listed.has_value());
  for (const DirEntry& entry : *listed) {
    EXPECT_TRUE(volume->deleteFile("$nullvane/" + entry.name)) << lastNtfsError(*volume);
  }
  EXPECT_TRUE(volume->removeDirectory("$nullvane")) << lastNtfsError(*volume);
  EXPECT_EQ(volume->attributes("$nullvane"), std::nullopt);
  freeAfterDelete = freeBytes(*volume);
}

TEST_P(NtfsCycleTest, CreateWriteDeleteLeavesACleanVolumeThatOthersReadTheSame) {
  const Cycle& cycle = GetParam();
  const fs::path image = makeImage(64 * kMiB, cycle.clusterSize);
  uint64_t freeAfterFirstDelete = 0;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint64_t freeBeforeDelete = 0;
    ASSERT_NO_FATAL_FAILURE(writeRound(image, cycle, round, freeBeforeDelete));
    ASSERT_NO_FATAL_FAILURE(expectOthersReadRound(image, cycle, round, freeBeforeDelete));

    uint64_t freeAfterDelete = 0;
    ASSERT_NO_FATAL_FAILURE(deleteRound(image, freeAfterDelete));
    EXPECT_EQ(ntfsfixProblems(image), "");
    expectFreeMatches(image, freeAfterDelete);
    EXPECT_TRUE(ntfsList(image, "").empty());
    // The second round must give back exactly what the first did: nothing leaks.
    if (round == 1) {
      freeAfterFirstDelete = freeAfterDelete;
    } else {
      EXPECT_EQ(freeAfterDelete, freeAfterFirstDelete);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NtfsCycleTest,
    ::testing::Values(
        // Empty and tiny files stay resident in their MFT record; the larger
        // ones become non-resident, and the odd sizes end inside a cluster.
        Cycle{"Clusters4K", 4096, {0, 1, 700, 4096, 4097, 3 * kMiB + 5}, 64 * 1024},
        Cycle{"Clusters512OddChunks", 512, {1000, 513, 2 * kMiB + 77}, 1000},
        Cycle{"Clusters64K", 65536, {65535, 65537, 5 * kMiB}, kMiB}),
    [](const ::testing::TestParamInfo<Cycle>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace nullvane
