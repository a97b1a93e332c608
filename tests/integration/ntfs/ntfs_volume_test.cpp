// The NTFS backend on images that mkntfs makes for each test. Every scenario
// ends with the ntfs-3g tools looking at the image: ntfsfix must find it
// clean, and ntfsls, ntfsinfo and ntfscat must see the entries, attributes,
// sizes, bytes and free space that the backend reported.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ntfs/ntfs_volume.h"
#include "platform/ntfs/ntfs_volume_impl.h"
#include "tests/integration/ntfs/ntfs_oracles.h"
#include "tests/integration/ntfs/ntfs_tamper.h"
#include "tests/support/test_support.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using namespace nullvane::test;
using namespace nullvane::test::ntfs;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kHiddenArchive = kAttrHidden | kAttrArchive;

#define NULLVANE_REQUIRE_NTFS_TOOLS()                                            \
  do {                                                                           \
    for (const char* tool : {"mkntfs", "ntfsfix", "ntfsls", "ntfsinfo", "ntfscat"}) { \
      NULLVANE_REQUIRE_TOOL(tool);                                               \
    }                                                                            \
  } while (0)

std::unique_ptr<VolumeFiles> openOrFail(const fs::path& image) {
  std::string error;
  auto volume = openNtfsVolume(image.string(), &error);
  EXPECT_NE(volume, nullptr) << error;
  return volume;
}

// Writes `size` bytes of pattern `seed` in pieces of `chunk`; the file's size afterwards.
uint64_t writePattern(FillFile& file, uint32_t seed, uint64_t size, size_t chunk) {
  uint64_t offset = 0;
  while (offset < size) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, size - offset));
    const std::string bytes = patternBytes(seed, offset, length);
    int64_t written = file.writeAt(offset, bytes.data(), bytes.size());
    if (written <= 0) {
      ADD_FAILURE() << "write at " << offset << " returned " << written;
      break;
    }
    offset += static_cast<uint64_t>(written);
  }
  return file.size();
}

uint64_t freeBytes(VolumeFiles& volume) {
  auto space = volume.freeSpace();
  EXPECT_TRUE(space.has_value());
  if (!space) return 0;
  EXPECT_EQ(space->availableToCaller, space->totalFree);
  return static_cast<uint64_t>(space->totalFree);
}

void expectFreeMatches(const fs::path& image, uint64_t reportedFree) {
  auto figures = ntfsVolume(image);
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->freeClusters * figures->clusterSize, reportedFree)
      << "free clusters on the volume: " << figures->freeClusters;
}

std::string fileName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "tmp%04d", number);
  return name;
}

uint64_t imageHash(const fs::path& image) {
  const std::vector<uint8_t> bytes = readFileBytes(image);
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class NtfsTest : public ::testing::Test {
 protected:
  void SetUp() override { NULLVANE_REQUIRE_NTFS_TOOLS(); }
  fs::path makeImage(uint64_t size, uint32_t clusterSize = 0, const std::string& name = "volume.img") {
    fs::path image = dir_ / name;
    auto failure = makeNtfsImage(image, size, clusterSize);
    EXPECT_FALSE(failure.has_value()) << *failure;
    return image;
  }
  TempDir dir_;
};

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

TEST_P(NtfsCycleTest, CreateWriteDeleteLeavesACleanVolumeThatOthersReadTheSame) {
  const Cycle& cycle = GetParam();
  const fs::path image = makeImage(64 * kMiB, cycle.clusterSize);
  uint64_t freeAfterFirstDelete = 0;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint64_t freeBeforeDelete = 0;
    {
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

    uint64_t freeAfterDelete = 0;
    {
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

// ------------------------------------------------------------ fill to full

struct Fill {
  const char* name;
  uint32_t clusterSize;
  size_t chunk;
  uint64_t fileLimit;  // a file is written until its size passes this
};

class NtfsFillTest : public NtfsTest, public ::testing::WithParamInterface<Fill> {};

TEST_P(NtfsFillTest, FillsTheVolumeToItsLastClusterAndEndsWithNoSpace) {
  const Fill& fill = GetParam();
  const fs::path image = makeImage(32 * kMiB, fill.clusterSize);
  std::vector<uint64_t> sizes;
  uint64_t accepted = 0;
  int shortWrites = 0;
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    ASSERT_TRUE(volume->setAttributes("$nullvane", kHiddenArchive));
    bool full = false;
    while (!full) {
      ASSERT_LT(sizes.size(), 1000u) << "the fill does not end";
      const int number = static_cast<int>(sizes.size()) + 1;
      auto file = volume->createFile("$nullvane/" + fileName(number));
      if (file == nullptr) {
        // The volume may be too full for one more file record.
        EXPECT_NE(lastNtfsError(*volume).find("full"), std::string::npos) << lastNtfsError(*volume);
        break;
      }
      ASSERT_TRUE(file->setAttributes(kHiddenArchive));
      while (file->size() <= fill.fileLimit) {
        const uint64_t offset = file->size();
        const std::string bytes = patternBytes(static_cast<uint32_t>(number), offset, fill.chunk);
        const int64_t written = file->writeAt(offset, bytes.data(), bytes.size());
        if (written < 0) {
          EXPECT_EQ(written, -ENOSPC) << lastNtfsError(*volume);
          full = true;
          break;
        }
        ASSERT_GT(written, 0);
        // A short write means the volume is full (a last few bytes may
        // still fit in a cluster's slack or in a file record).
        if (static_cast<size_t>(written) < fill.chunk) {
          ++shortWrites;
          EXPECT_EQ(freeBytes(*volume), 0u) << "a short write with free clusters left";
        }
        accepted += static_cast<uint64_t>(written);
        EXPECT_EQ(file->size(), offset + static_cast<uint64_t>(written));
      }
      sizes.push_back(file->size());
      EXPECT_TRUE(file->sync());
      EXPECT_TRUE(file->close()) << lastNtfsError(*volume);
    }
    EXPECT_EQ(freeBytes(*volume), 0u) << "the fill stopped before the last cluster";
    EXPECT_LE(shortWrites, 2) << "short writes go on while the volume is full";
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  expectFreeMatches(image, 0);
  const auto onVolume = ntfsList(image, "$nullvane");
  ASSERT_EQ(onVolume.size(), sizes.size());
  uint64_t listedTotal = 0;
  for (const auto& [name, entry] : onVolume) listedTotal += entry.size;
  EXPECT_EQ(listedTotal, accepted) << "every byte a write accepted must be in a file";
  // The last file holds the bytes written right up to the full volume.
  const int last = static_cast<int>(sizes.size());
  auto bytes = ntfsCat(image, "$nullvane/" + fileName(last));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(*bytes == patternBytes(static_cast<uint32_t>(last), 0, sizes.back()));

  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    for (int n = 1; n <= last; ++n) EXPECT_TRUE(volume->deleteFile("$nullvane/" + fileName(n)));
    EXPECT_TRUE(volume->removeDirectory("$nullvane"));
    EXPECT_GE(freeBytes(*volume), accepted) << "deleting the fill files must free what they held";
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
}

INSTANTIATE_TEST_SUITE_P(Chunks, NtfsFillTest,
                         ::testing::Values(Fill{"MiBWrites", 4096, kMiB, 8 * kMiB},
                                           Fill{"OneKiBWrites", 4096, 1024, 4 * kMiB},
                                           Fill{"OddWritesSmallClusters", 512, 3 * kMiB + 123, 5 * kMiB},
                                           Fill{"LargeClusters", 65536, kMiB, 6 * kMiB}),
                         [](const ::testing::TestParamInfo<Fill>& test) { return std::string(test.param.name); });

// ------------------------------------------------------------ a huge file

TEST_F(NtfsTest, AFillFileGrowsPastTwoGibibytes) {
  NULLVANE_REQUIRE_TOOL("fallocate");
  const uint64_t kFull = (uint64_t{1} << 31) + 1024;  // a full fill file with 1024-byte blocks
  const fs::path image = makeImage(3 * 1024 * kMiB);
  // The bulk is zeros; the image is dug sparse again as it grows, so the
  // test holds only a little real disk space at any time.
  const uint64_t markerAt = (uint64_t{1} << 31) - 4096;
  const std::string marker = patternBytes(99, 0, 4096 + 512);  // spans the 2 GiB boundary
  const std::string tail = patternBytes(98, 0, 512);            // the last block's second half
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    auto file = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(file, nullptr) << lastNtfsError(*volume);
    const std::vector<char> zeros(8 * kMiB, 0);
    uint64_t offset = 0;
    while (offset < markerAt) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(zeros.size(), markerAt - offset));
      ASSERT_EQ(file->writeAt(offset, zeros.data(), length), static_cast<int64_t>(length)) << lastNtfsError(*volume);
      offset += length;
      if (offset % (256 * kMiB) == 0) {
        ASSERT_TRUE(file->sync());
        ASSERT_EQ(runCommand({"fallocate", "--dig-holes", image.string()}).exitCode, 0);
      }
    }
    ASSERT_EQ(file->writeAt(markerAt, marker.data(), marker.size()), static_cast<int64_t>(marker.size()));
    ASSERT_EQ(file->writeAt(kFull - 512, tail.data(), tail.size()), 512);
    EXPECT_EQ(file->size(), kFull);
    auto listed = volume->list("$nullvane");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].size, kFull);
    ASSERT_TRUE(file->close()) << lastNtfsError(*volume);
  }
  runCommand({"fallocate", "--dig-holes", image.string()});
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_EQ(ntfsList(image, "$nullvane")["tmp0001"].size, kFull);
  EXPECT_EQ(ntfsDataSize(image, "$nullvane/tmp0001"), kFull);
  EXPECT_TRUE(readThroughRunlist(image, "$nullvane/tmp0001", markerAt, marker.size()) == marker);
  EXPECT_TRUE(readThroughRunlist(image, "$nullvane/tmp0001", kFull - 512, 512) == tail);
  EXPECT_TRUE(readThroughRunlist(image, "$nullvane/tmp0001", 0, 4096) == std::string(4096, '\0'));
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    const uint64_t before = freeBytes(*volume);
    EXPECT_TRUE(volume->deleteFile("$nullvane/tmp0001")) << lastNtfsError(*volume);
    EXPECT_GE(freeBytes(*volume) - before, kFull);
    EXPECT_TRUE(volume->removeDirectory("$nullvane"));
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  fs::remove(image);
}

// ------------------------------------------------------ the scratch folder

TEST_F(NtfsTest, LeftoverDirectoryOfACrashedRunIsFoundReplacedAndRemoved) {
  const fs::path image = makeImage(32 * kMiB);
  const fs::path crashed = dir_ / "crashed.img";
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    ASSERT_TRUE(volume->setAttributes("$nullvane", kHiddenArchive));
    auto first = volume->createFile("$nullvane/tmp0001");
    auto second = volume->createFile("$nullvane/tmp0002");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->setAttributes(kHiddenArchive) && second->setAttributes(kHiddenArchive));
    EXPECT_EQ(writePattern(*first, 1, 3 * kMiB, kMiB), 3 * kMiB);
    EXPECT_EQ(writePattern(*second, 2, kMiB + 10, kMiB), kMiB + 10);
    ASSERT_TRUE(first->sync() && second->sync());
    // The process dies here: the image is what the medium holds at this moment.
    fs::copy_file(image, crashed);
  }
  EXPECT_EQ(ntfsfixProblems(crashed), "");

  auto volume = openOrFail(crashed);
  ASSERT_NE(volume, nullptr);
  EXPECT_FALSE(volume->createDirectory("$nullvane")) << "the leftover directory exists";
  auto leftovers = volume->list("$nullvane");
  ASSERT_TRUE(leftovers.has_value());
  ASSERT_EQ(leftovers->size(), 2u);
  for (const DirEntry& entry : *leftovers) {
    EXPECT_EQ(entry.attributes, kHiddenArchive) << entry.name;
    EXPECT_EQ(entry.size, entry.name == "tmp0001" ? 3 * kMiB : kMiB + 10) << entry.name;
  }
  const uint64_t freeWithLeftovers = freeBytes(*volume);
  {
    // A new fill's first file replaces the old one of that name.
    auto replaced = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(replaced, nullptr) << lastNtfsError(*volume);
    EXPECT_EQ(replaced->size(), 0u);
    EXPECT_GE(freeBytes(*volume), freeWithLeftovers + 3 * kMiB) << "the replaced file's clusters must be free";
    EXPECT_EQ(writePattern(*replaced, 3, 5000, 4096), 5000u);
    ASSERT_TRUE(replaced->close());
  }
  auto remaining = volume->list("$nullvane");
  ASSERT_TRUE(remaining.has_value());
  EXPECT_EQ(remaining->size(), 2u);
  for (const DirEntry& entry : *remaining) {
    EXPECT_TRUE(volume->deleteFile("$nullvane/" + entry.name)) << lastNtfsError(*volume);
  }
  EXPECT_TRUE(volume->removeDirectory("$nullvane")) << lastNtfsError(*volume);
  const uint64_t freeAtEnd = freeBytes(*volume);
  volume.reset();
  EXPECT_EQ(ntfsfixProblems(crashed), "");
  EXPECT_TRUE(ntfsList(crashed, "").empty());
  expectFreeMatches(crashed, freeAtEnd);
}

TEST_F(NtfsTest, ReadOnlyFileCannotBeDeletedAndKeepsItsDirectory) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    for (const char* name : {"tmp0001", "keep"}) {
      auto file = volume->createFile(std::string("$nullvane/") + name);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(writePattern(*file, 5, 10000, 4096), 10000u);
      ASSERT_TRUE(file->close());
    }
  }
  // Marked read-only by someone else.
  ASSERT_TRUE(setAttributesDirectly(image, "$nullvane/keep", kAttrReadOnly | kAttrArchive));
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->attributes("$nullvane/keep"), kAttrReadOnly | kAttrArchive);
    EXPECT_FALSE(volume->deleteFile("$nullvane/keep"));
    EXPECT_NE(lastNtfsError(*volume).find("read-only"), std::string::npos) << lastNtfsError(*volume);
    EXPECT_EQ(volume->createFile("$nullvane/keep"), nullptr) << "a read-only file must not be replaced";
    EXPECT_TRUE(volume->deleteFile("$nullvane/tmp0001"));
    EXPECT_FALSE(volume->removeDirectory("$nullvane"));
    EXPECT_NE(lastNtfsError(*volume).find("not empty"), std::string::npos) << lastNtfsError(*volume);
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  auto listed = ntfsList(image, "$nullvane");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.count("keep"), 1u);
  EXPECT_TRUE(ntfsCat(image, "$nullvane/keep") == patternBytes(5, 0, 10000));
  {
    // Once the owner clears the bit, it goes like any other file.
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->setAttributes("$nullvane/keep", kAttrArchive));
    EXPECT_TRUE(volume->deleteFile("$nullvane/keep")) << lastNtfsError(*volume);
    EXPECT_TRUE(volume->removeDirectory("$nullvane")) << lastNtfsError(*volume);
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_TRUE(ntfsList(image, "").empty());
}

// --------------------------------------------------------- open fill files

TEST_F(NtfsTest, AnOpenFileIsReachedThroughItsOwnHandleOnly) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    auto file = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(writePattern(*file, 1, kMiB, 65536), kMiB);

    // By path, while it is open: these must act on the open file, or refuse.
    EXPECT_TRUE(volume->setAttributes("$nullvane/tmp0001", kHiddenArchive | kAttrSystem));
    EXPECT_EQ(volume->attributes("$nullvane/tmp0001"), kHiddenArchive | kAttrSystem);
    EXPECT_FALSE(volume->deleteFile("$nullvane/tmp0001")) << "an open file must not be deleted";
    EXPECT_NE(lastNtfsError(*volume).find("open"), std::string::npos) << lastNtfsError(*volume);
    EXPECT_EQ(volume->createFile("$nullvane/tmp0001"), nullptr) << "an open file must not be replaced";
    auto listed = volume->list("$nullvane");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].size, kMiB);

    // The file goes on growing after all that; its record must keep both.
    const std::string more = patternBytes(1, kMiB, kMiB);
    EXPECT_EQ(file->writeAt(kMiB, more.data(), more.size()), static_cast<int64_t>(kMiB));
    EXPECT_EQ((*volume->list("$nullvane"))[0].size, 2 * kMiB);
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_EQ(ntfsAttributes(image, "$nullvane/tmp0001"), kHiddenArchive | kAttrSystem);
  EXPECT_EQ(ntfsList(image, "$nullvane")["tmp0001"].size, 2 * kMiB);
  EXPECT_TRUE(ntfsCat(image, "$nullvane/tmp0001") == patternBytes(1, 0, 2 * kMiB)) << "the bytes differ";
}

TEST_F(NtfsTest, ClosingTheVolumeClosesItsOpenFilesCleanly) {
  const fs::path image = makeImage(32 * kMiB);
  std::unique_ptr<FillFile> file;
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    file = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->setAttributes(kHiddenArchive));
    EXPECT_EQ(writePattern(*file, 4, 2 * kMiB + 3, kMiB), 2 * kMiB + 3);
  }
  // The volume is gone; the file must say so instead of touching freed state.
  const char byte = 'x';
  EXPECT_EQ(file->writeAt(0, &byte, 1), -EBADF);
  EXPECT_FALSE(file->sync());
  EXPECT_FALSE(file->truncate(0));
  EXPECT_FALSE(file->close());
  file.reset();
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_EQ(ntfsList(image, "$nullvane")["tmp0001"].size, 2 * kMiB + 3);
  EXPECT_EQ(ntfsAttributes(image, "$nullvane/tmp0001"), kHiddenArchive);
}

TEST_F(NtfsTest, SyncLeavesAConsistentVolumeWhileFilesStayOpen) {
  const fs::path image = makeImage(32 * kMiB);
  const fs::path snapshot = dir_ / "snapshot.img";
  auto volume = openOrFail(image);
  ASSERT_NE(volume, nullptr);
  ASSERT_TRUE(volume->createDirectory("$nullvane"));
  ASSERT_TRUE(volume->setAttributes("$nullvane", kHiddenArchive));
  auto file = volume->createFile("$nullvane/tmp0001");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->setAttributes(kHiddenArchive));
  EXPECT_EQ(writePattern(*file, 8, 3 * kMiB + 100, kMiB), 3 * kMiB + 100);
  ASSERT_TRUE(file->sync()) << lastNtfsError(*volume);
  const uint64_t reportedFree = freeBytes(*volume);
  fs::copy_file(image, snapshot);

  EXPECT_EQ(ntfsfixProblems(snapshot), "");
  expectFreeMatches(snapshot, reportedFree);
  EXPECT_EQ(ntfsList(snapshot, "$nullvane")["tmp0001"].size, 3 * kMiB + 100);
  EXPECT_EQ(ntfsAttributes(snapshot, "$nullvane/tmp0001"), kHiddenArchive);
  EXPECT_TRUE(ntfsCat(snapshot, "$nullvane/tmp0001") == patternBytes(8, 0, 3 * kMiB + 100)) << "the bytes differ";
  EXPECT_TRUE(volume->flush());
  EXPECT_TRUE(file->close());
}

TEST_F(NtfsTest, PassesRewriteInPlaceAndTruncateGivesBackOrTakesClusters) {
  const fs::path image = makeImage(32 * kMiB);
  auto volume = openOrFail(image);
  ASSERT_NE(volume, nullptr);
  auto file = volume->createFile("tmp0001");
  ASSERT_NE(file, nullptr);
  const uint32_t cluster = file->clusterSize();
  const uint64_t size = 2 * kMiB + 1000;  // ends inside a cluster
  EXPECT_EQ(writePattern(*file, 1, size, 1024 * 1024), size);
  const uint64_t freeAfterFirstPass = freeBytes(*volume);
  // Every later pass rewrites the same range: no new clusters, same size.
  for (uint32_t pass = 2; pass <= 3; ++pass) {
    for (uint64_t offset = 0; offset < size; offset += 256 * 1024) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(256 * 1024, size - offset));
      const std::string bytes = patternBytes(pass, offset, length);
      ASSERT_EQ(file->writeAt(offset, bytes.data(), length), static_cast<int64_t>(length));
    }
    EXPECT_EQ(file->size(), size);
    EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass);
  }
  // The slack of the last cluster is written and cut off again.
  const uint64_t clusterEnd = (size + cluster - 1) / cluster * cluster;
  const std::string slack = patternBytes(9, size, clusterEnd - size);
  EXPECT_EQ(file->writeAt(size, slack.data(), slack.size()), static_cast<int64_t>(slack.size()));
  EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass);
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->truncate(size));
  EXPECT_EQ(file->size(), size);
  EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass);
  // Shrinking frees whole clusters past the end; growing takes real ones.
  ASSERT_TRUE(file->truncate(kMiB));
  EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass + (clusterEnd - kMiB));
  ASSERT_TRUE(file->truncate(4 * kMiB));
  EXPECT_EQ(file->size(), 4 * kMiB);
  EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass + clusterEnd - 4 * kMiB);
  ASSERT_TRUE(file->close());
  const uint64_t reportedFree = freeBytes(*volume);
  volume.reset();

  EXPECT_EQ(ntfsfixProblems(image), "");
  expectFreeMatches(image, reportedFree);
  EXPECT_FALSE(ntfsDataIsStoredSpecially(image, "tmp0001")) << "growing must not make the file sparse";
  auto bytes = ntfsCat(image, "tmp0001");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 4 * kMiB);
  EXPECT_TRUE(bytes->substr(0, kMiB) == patternBytes(3, 0, kMiB)) << "the last pass must be what stays";
  EXPECT_TRUE(bytes->substr(kMiB) == std::string(3 * kMiB, '\0')) << "a grown tail reads as zeros";
}

TEST_F(NtfsTest, SlackWrittenPastTheEndStaysOnTheVolumeAfterTruncatingBack) {
  const fs::path image = makeImage(32 * kMiB, 4096);
  const uint64_t size = 10000;  // ends 2288 bytes into its third cluster
  const uint64_t clusterEnd = 3 * 4096;
  const std::string slack = patternBytes(77, size, clusterEnd - size);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    auto file = volume->createFile("tmp0001");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(writePattern(*file, 76, size, 4096), size);
    ASSERT_EQ(file->writeAt(size, slack.data(), slack.size()), static_cast<int64_t>(slack.size()));
    ASSERT_TRUE(file->sync());
    ASSERT_TRUE(file->truncate(size));
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_EQ(ntfsList(image, "")["tmp0001"].size, size);
  EXPECT_TRUE(ntfsCat(image, "tmp0001") == patternBytes(76, 0, size));
  // The cluster's tail past the end of the data keeps the bytes written there.
  EXPECT_TRUE(readThroughRunlist(image, "tmp0001", size, slack.size()) == slack);
}

TEST_F(NtfsTest, FillFilesAreStoredPlainInACompressedDirectory) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
  }
  ASSERT_TRUE(setAttributesDirectly(image, "$nullvane", 0x0800 | kHiddenArchive));
  ASSERT_EQ(ntfsAttributes(image, "$nullvane"), 0x0800 | kHiddenArchive);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    // Setting the scratch attributes leaves the directory's compression alone.
    EXPECT_TRUE(volume->setAttributes("$nullvane", kHiddenArchive));
    EXPECT_EQ(volume->attributes("$nullvane"), 0x0800 | kHiddenArchive | kAttrDirectory);
    auto file = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(file, nullptr) << lastNtfsError(*volume);
    const uint64_t before = freeBytes(*volume);
    const std::vector<char> zeros(4 * kMiB, 0);
    ASSERT_EQ(file->writeAt(0, zeros.data(), zeros.size()), static_cast<int64_t>(zeros.size()));
    EXPECT_EQ(before - freeBytes(*volume), 4 * kMiB) << "zeros must take as many clusters as they are long";
    EXPECT_EQ(volume->attributes("$nullvane/tmp0001").value_or(0) & 0x0800, 0u);
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_FALSE(ntfsDataIsStoredSpecially(image, "$nullvane/tmp0001"));
}

// ------------------------------------------------------------- paths/names

TEST_F(NtfsTest, PathsAndNamesAreCheckedAndKeptExactly) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    struct Bad {
      std::string path;
      const char* reason;
    };
    const std::vector<Bad> bad = {
        {"", "not valid"},          {"/abs", "not valid"},         {"a//b", "not valid"},
        {"..", "not valid"},        {"a/./b", "not valid"},        {"trailing/", "not valid"},
        {"a:b", "not valid"},       {"what?", "not valid"},        {"CON", "not valid"},
        {"dot.", "not valid"},      {std::string(256, 'n'), "longer than NTFS allows"},
        {"bad\xff\xfeutf8", "not valid"},  {"missing/tmp0001", "does not exist"},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.path);
      EXPECT_FALSE(volume->createDirectory(b.path));
      EXPECT_NE(lastNtfsError(*volume).find(b.reason), std::string::npos) << lastNtfsError(*volume);
      EXPECT_EQ(volume->createFile(b.path), nullptr);
      EXPECT_NE(lastNtfsError(*volume).find(b.reason), std::string::npos) << lastNtfsError(*volume);
    }
    EXPECT_EQ(volume->list("missing"), std::nullopt);
    EXPECT_EQ(volume->attributes("missing"), std::nullopt);
    EXPECT_FALSE(volume->deleteFile("missing"));
    EXPECT_FALSE(volume->removeDirectory("missing"));
    EXPECT_FALSE(volume->setAttributes("missing", kHiddenArchive));

    ASSERT_TRUE(volume->createDirectory("Grüße"));
    ASSERT_TRUE(volume->createDirectory("Grüße/tiefer"));
    EXPECT_FALSE(volume->createDirectory("Grüße")) << "it exists already";
    auto file = volume->createFile("Grüße/tiefer/" + std::string(255, 'x'));
    ASSERT_NE(file, nullptr) << lastNtfsError(*volume);
    ASSERT_TRUE(file->close());
    auto file2 = volume->createFile("Grüße/tmp0001");
    ASSERT_NE(file2, nullptr);
    EXPECT_EQ(volume->createFile("Grüße/tmp0001/x"), nullptr) << "a file is not a directory";
    EXPECT_FALSE(volume->removeDirectory("Grüße/tiefer")) << "it is not empty";
    EXPECT_FALSE(volume->deleteFile("Grüße/tiefer")) << "deleteFile does not remove directories";
    EXPECT_FALSE(volume->removeDirectory("Grüße/tmp0001")) << "removeDirectory does not delete files";
    ASSERT_TRUE(file2->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  auto root = ntfsList(image, "");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_TRUE(root["Grüße"].directory);
  auto deeper = ntfsList(image, "Grüße/tiefer");
  ASSERT_EQ(deeper.size(), 1u);
  EXPECT_EQ(deeper.begin()->first, std::string(255, 'x'));
}

TEST_F(NtfsTest, RefusedDeletionsAndReplacementsSayWhyAndChangeNothing) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("d"));
    ASSERT_TRUE(volume->createDirectory("d/sub"));
    for (const char* name : {"d/sub/inner", "d/file", "d/ro"}) {
      auto file = volume->createFile(name);
      ASSERT_NE(file, nullptr) << name << ": " << lastNtfsError(*volume);
      EXPECT_EQ(writePattern(*file, 9, 5000, 4096), 5000u);
      ASSERT_TRUE(file->close());
    }
    ASSERT_TRUE(volume->setAttributes("d/ro", kAttrReadOnly | kAttrArchive)) << lastNtfsError(*volume);
    auto open = volume->createFile("d/open");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(writePattern(*open, 9, 5000, 4096), 5000u);

    struct Refusal {
      const char* what;
      std::string action;
      std::string path;
      std::function<bool()> attempt;
      const char* reason;
    };
    auto del = [&](const std::string& path) { return [&volume, path] { return volume->deleteFile(path); }; };
    auto rmdir = [&](const std::string& path) { return [&volume, path] { return volume->removeDirectory(path); }; };
    auto replace = [&](const std::string& path) {
      return [&volume, path] { return volume->createFile(path) != nullptr; };
    };
    const std::string kDelete = "Cannot delete";
    const std::string kRemove = "Cannot remove the directory";
    const std::string kCreate = "Cannot create";
    const Refusal refusals[] = {
        {"delete the root", kDelete, "", del(""), "not valid on NTFS"},
        {"remove the root", kRemove, "", rmdir(""), "not valid on NTFS"},
        {"delete a missing file", kDelete, "d/missing", del("d/missing"), "does not exist"},
        {"delete in a missing directory", kDelete, "gone/file", del("gone/file"), "does not exist"},
        {"delete through a file", kDelete, "d/file/x", del("d/file/x"), "not a directory"},
        {"delete a directory", kDelete, "d/sub", del("d/sub"), "it is a directory"},
        {"remove a file", kRemove, "d/file", rmdir("d/file"), "not a directory"},
        {"remove an open file", kRemove, "d/open", rmdir("d/open"), "not a directory"},
        {"remove a directory with entries", kRemove, "d/sub", rmdir("d/sub"), "not empty"},
        {"delete a read-only file", kDelete, "d/ro", del("d/ro"), "read-only"},
        {"replace a read-only file", kCreate, "d/ro", replace("d/ro"), "read-only"},
        {"delete an open file", kDelete, "d/open", del("d/open"), "it is open"},
        {"replace an open file", kCreate, "d/open", replace("d/open"), "it is open"},
        {"replace a directory", kCreate, "d/sub", replace("d/sub"), "it is a directory"},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.what);
      EXPECT_FALSE(r.attempt());
      const std::string said = lastNtfsError(*volume);
      EXPECT_EQ(said.rfind(r.action + " \"" + r.path + "\"", 0), 0u) << said;
      EXPECT_NE(said.find(r.reason), std::string::npos) << said;
    }
    ASSERT_TRUE(open->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  auto listed = ntfsList(image, "d");
  EXPECT_EQ(listed.size(), 4u);
  for (const char* name : {"sub", "file", "ro", "open"}) EXPECT_EQ(listed.count(name), 1u) << name;
  for (const char* path : {"d/sub/inner", "d/file", "d/ro", "d/open"}) {
    EXPECT_TRUE(ntfsCat(image, path) == patternBytes(9, 0, 5000)) << path << ": the bytes differ";
  }
  EXPECT_EQ(ntfsAttributes(image, "d/ro"), kAttrReadOnly | kAttrArchive);
}

}  // namespace
}  // namespace nullvane
