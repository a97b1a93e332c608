// What may be discarded: only what a fill overwrote and the volume has free,
// in whole units of the device, counted from the disk's start; and what the
// kernel's queue says of a block device.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/sysmacros.h>

#include "platform/core/medium_discard.h"
#include "tests/support/test_support.h"

namespace nullvane {
namespace {

using Ranges = std::vector<ByteRange>;

struct RangesCase {
  const char* name;
  Ranges overwritten;
  Ranges free;
  uint64_t granularity;
  uint64_t origin;
  Ranges expected;
};

class DiscardableRanges : public ::testing::TestWithParam<RangesCase> {};

TEST_P(DiscardableRanges, KeepOnlyWholeUnitsBothListsCover) {
  const RangesCase& c = GetParam();
  EXPECT_EQ(discardableRanges(c.overwritten, c.free, c.granularity, c.origin), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscardableRanges,
    ::testing::Values(
        RangesCase{"Same", {{0, 8192}}, {{0, 8192}}, 4096, 0, {{0, 8192}}},
        // Overwritten but live again (a file took it back): never discarded.
        RangesCase{"OverwrittenNotFree", {{0, 65536}}, {{16384, 8192}}, 4096, 0, {{16384, 8192}}},
        // Free but never overwritten: old data the fill did not cover stays
        // as it is rather than vanish unproven.
        RangesCase{"FreeNotOverwritten", {{4096, 4096}}, {{0, 65536}}, 4096, 0, {{4096, 4096}}},
        RangesCase{"ShrunkToWholeUnits", {{1000, 20000}}, {{0, 65536}}, 4096, 0, {{4096, 16384}}},
        RangesCase{"SmallerThanAUnit", {{512, 3000}}, {{0, 65536}}, 4096, 0, {}},
        // A partition starting 1 MiB + 512 bytes into the disk: units fall at
        // offsets that are 512 bytes short of a multiple.
        RangesCase{"PartitionOrigin", {{0, 16384}}, {{0, 16384}}, 4096, 1048576 + 512, {{3584, 12288}}},
        RangesCase{"OverlapsJoined", {{0, 8192}, {4096, 8192}}, {{0, 12288}}, 4096, 0, {{0, 12288}}},
        RangesCase{"UnsortedAndManyFree",
                   {{40960, 8192}, {0, 16384}},
                   {{45056, 8192}, {8192, 4096}, {0, 4096}},
                   4096,
                   0,
                   {{0, 4096}, {8192, 4096}, {45056, 4096}}},
        RangesCase{"NothingFree", {{0, 65536}}, {}, 4096, 0, {}}),
    [](const ::testing::TestParamInfo<RangesCase>& p) { return p.param.name; });

TEST(MediumQueue, ReadsRotationDiscardsAndAPartitionsStartFromItsDisk) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path disk = dir / "devices" / "sdz";
  fs::create_directories(disk / "queue");
  fs::create_directories(disk / "sdz1");
  std::ofstream(disk / "queue" / "rotational") << "0\n";
  std::ofstream(disk / "queue" / "discard_max_bytes") << "2147450880\n";
  std::ofstream(disk / "queue" / "discard_granularity") << "4096\n";
  std::ofstream(disk / "sdz1" / "partition") << "1\n";
  std::ofstream(disk / "sdz1" / "start") << "2048\n";
  fs::create_directories(dir / "dev-block");
  fs::create_directory_symlink(disk, dir / "dev-block" / "8:0");
  fs::create_directory_symlink(disk / "sdz1", dir / "dev-block" / "8:1");

  const auto whole = mediumQueueOf(makedev(8, 0), (dir / "dev-block").string());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->rotational, false);
  EXPECT_TRUE(whole->acceptsDiscard());
  EXPECT_EQ(whole->discardGranularity, 4096u);
  EXPECT_EQ(whole->partitionStart, 0u);
  const auto part = mediumQueueOf(makedev(8, 1), (dir / "dev-block").string());
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->rotational, false);
  EXPECT_TRUE(part->acceptsDiscard());
  EXPECT_EQ(part->partitionStart, 2048u * 512);
  EXPECT_FALSE(mediumQueueOf(makedev(8, 2), (dir / "dev-block").string()).has_value());
}

TEST(MediumFacts, FlashAndTheDefaultDiscard) {
  EXPECT_TRUE((MediumFacts{false, true, false}).discardByDefault());
  EXPECT_FALSE((MediumFacts{false, false, false}).discardByDefault());  // an SSD behind a bridge that drops discards
  EXPECT_FALSE((MediumFacts{true, true, false}).discardByDefault());    // a thin disk that says it rotates
  EXPECT_FALSE((MediumFacts{std::nullopt, true, false}).discardByDefault());
  EXPECT_TRUE((MediumFacts{true, false, true}).flash());  // a USB stick that claims to rotate
  EXPECT_TRUE((MediumFacts{true, true, true}).discardByDefault());
  EXPECT_FALSE((MediumFacts{true, true, false}).flash());
  EXPECT_EQ(mediumFactsText(MediumFacts{false, true, false}), "does not rotate, takes discards");
  EXPECT_EQ(mediumFactsText(MediumFacts{}), "rotation unknown, takes no discards");
}

}  // namespace
}  // namespace nullvane
