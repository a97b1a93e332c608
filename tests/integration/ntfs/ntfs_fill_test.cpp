// The NTFS backend filling images mkntfs made to their last cluster, and one
// fill file past two gibibytes; the ntfs-3g tools check what is left.
#include "tests/integration/ntfs/ntfs_test_fixture.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using namespace nullvane::test;
using namespace nullvane::test::ntfs;
using namespace nullvane::test::ntfs_suite;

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

}  // namespace
}  // namespace nullvane
