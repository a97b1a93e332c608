// The areas without live data of fresh FAT and NTFS volumes of odd sizes:
// sorted and apart, the free clusters exactly what mtools and ntfscluster
// count as free, the sectors past the last cluster included, nothing of the
// boot, FSInfo or backup sectors among them; and once a volume has erased
// them, they hold what the erase promises while the checkers find the
// volume sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/fat/fat_volume.h"
#include "platform/ntfs/ntfs_volume.h"
#include "platform/system/unused_areas.h"
#include "tests/integration/platform/platform_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// One volume to format and check. `mkfs` is the whole command except for the image path, which the
// test appends; `name` becomes part of the test's name, so it must be unique and made of letters
// and digits.
struct AreaCase {
  const char* name;
  std::vector<std::string> mkfs;
  uint64_t bytes;
};

// GoogleTest finds this overload by its argument type and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const AreaCase& c, std::ostream* out) { *out << c.name; }

constexpr uint64_t kMiB = 1 << 20;

std::vector<uint8_t> readAt(const fs::path& image, uint64_t offset, uint64_t length) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(length);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  // Cut to what was really read, so a caller that compares sizes notices a read past the end of
  // the image.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

class UnusedAreasOf : public ::testing::TestWithParam<AreaCase> {};

TEST_P(UnusedAreasOf, AFreshVolumeAreSortedCompleteAndErasable) {
  const AreaCase& c = GetParam();
  NULLVANE_REQUIRE_TOOL(c.mkfs[0]);
  const bool ntfs = c.mkfs[0] == "mkntfs";
  NULLVANE_REQUIRE_TOOL(ntfs ? "ntfsfix" : "fsck.fat");
  NULLVANE_REQUIRE_TOOL(ntfs ? "ntfscluster" : "mdir");
  TempDir dir;
  const fs::path image = dir / "drive.img";
  makeSparseFile(image, c.bytes);
  std::vector<std::string> mkfs = c.mkfs;
  mkfs.push_back(image.string());
  const CommandResult made = runCommand(mkfs);
  ASSERT_EQ(made.exitCode, 0) << made.output;

  std::string error;
  const auto areas = listUnusedAreas(image.string(), &error);
  ASSERT_TRUE(areas.has_value()) << error;
  ASSERT_FALSE(areas->empty());
  uint64_t freeBytes = 0;
  for (size_t i = 0; i < areas->size(); ++i) {
    const UnusedArea& a = (*areas)[i];
    EXPECT_GT(a.length, 0u);
    EXPECT_LE(a.offset + a.length, c.bytes);
    if (i > 0) {
      EXPECT_LE((*areas)[i - 1].offset + (*areas)[i - 1].length, a.offset) << "area " << i;
    }
    if (a.kind == UnusedAreaKind::FreeClusters) freeBytes += a.length;
    // The boot sector holds live data but for its boot code.
    if (a.kind != UnusedAreaKind::BootCode) {
      EXPECT_GE(a.offset, 512u) << unusedAreaKindName(a.kind);
    }
  }
  const auto counted = ntfs ? ntfsFreeBytesByNtfscluster(image.string()) : fatFreeBytesByMtools(image.string());
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(static_cast<int64_t>(freeBytes), *counted);
  // NTFS's backup boot sector, in the device's last sector, has boot code.
  const UnusedArea& last = areas->back().kind == UnusedAreaKind::BootCode ? (*areas)[areas->size() - 2] : areas->back();
  EXPECT_EQ(last.kind, UnusedAreaKind::VolumeTail);
  if (ntfs) {
    EXPECT_EQ(areas->back().offset, c.bytes - 512 + 0x54);
  }
  // NTFS keeps its backup boot sector in the device's last sector.
  EXPECT_EQ(last.offset + last.length, ntfs ? c.bytes - 512 : c.bytes);

  std::string why;
  auto files = ntfs ? openNtfsVolume(image.string(), &why) : openFatVolume(image.string(), &why);
  ASSERT_TRUE(files) << why;
  ASSERT_TRUE(files->reachesUnusedAreas());
  const std::vector<uint8_t> block(512, 0xA5);
  ASSERT_TRUE(files->eraseUnusedAreas(block.data(), block.size())) << files->lastFailure().message;
  files.reset();

  for (const UnusedArea& a : *areas) {
    // The fill covers the free clusters; records are formatted, the boot
    // code stays as the format wrote it.
    const WipedContent content = wipedContent(a.kind);
    if (a.kind == UnusedAreaKind::FreeClusters || content == WipedContent::EmptyMftRecord ||
        content == WipedContent::FormatterCode)
      continue;
    const bool empty = content == WipedContent::Zeros;
    const auto bytes = readAt(image, a.offset, a.length);
    ASSERT_EQ(bytes.size(), a.length);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == (empty ? 0x00 : 0xA5); }))
        << unusedAreaKindName(a.kind) << " at " << a.offset;
  }
  const CommandResult check = ntfs ? runCommand({"ntfsfix", "-n", image.string()})
                                   : runCommand({"fsck.fat", "-n", image.string()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  const auto again = listUnusedAreas(image.string(), &error);
  ASSERT_TRUE(again.has_value()) << error;
  EXPECT_EQ(*again, *areas) << "erasing them changes no allocation";
}

// The extra 1536 or 3584 bytes are 3 or 7 sectors of 512 bytes. With -s 8 a cluster takes 8
// sectors, so 7 can never fill one and stay behind as the tail.
INSTANTIATE_TEST_SUITE_P(
    Volumes, UnusedAreasOf,
    ::testing::Values(AreaCase{"Fat12", {"mkfs.fat", "-F", "12"}, 4 * kMiB + 1536},
                      AreaCase{"Fat16", {"mkfs.fat", "-F", "16", "-s", "8"}, 16 * kMiB + 3584},
                      AreaCase{"Fat32", {"mkfs.fat", "-F", "32"}, 34 * kMiB + 1536},
                      AreaCase{"Ntfs4k", {"mkntfs", "-Q", "-F", "-q"}, 16 * kMiB + 3584},
                      AreaCase{"Ntfs64k", {"mkntfs", "-Q", "-F", "-q", "-c", "65536"}, 16 * kMiB + 3584}),
    [](const ::testing::TestParamInfo<AreaCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nullvane::test
