// The viewer over the real drive table: images attached as image drives,
// each test with a hive of its own.
#include <gtest/gtest.h>

#include "platform/system/drives.h"
#include "platform/hive/hive.h"
#include "tests/integration/viewer/image_oracles.h"
#include "tests/support/test_support.h"
#include "tests/unit/viewer/viewer_fakes.h"
#include "viewer/core/boot_sector.h"
#include "viewer/core/plain_viewer.h"
#include "viewer/system/system_volume_source.h"

namespace nullvane::test {
namespace {

// Keeps no state of its own: each recipe builds its directory, hive and table in the test body, so
// no letter carries over from one case to the next.
class DriveTableViewer : public ::testing::TestWithParam<ImageRecipe> {};

TEST_P(DriveTableViewer, AttachedImageShowsItsIdentityRowsAndClusters) {
  const ImageRecipe& kind = GetParam();
  NULLVANE_REQUIRE_TOOL(kind.tool);
  NULLVANE_REQUIRE_TOOL("blkid");
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  const auto image = dir / (kind.name + ".img");
  std::string output;
  ASSERT_TRUE(makeImage(kind, image, &output)) << output;

  // Each object is built over the one before it, hive, table, source, viewer, so destruction in
  // reverse order takes down the user before what it uses.
  HiveRegistry hive((dir / "registry.reg").string());
  DriveTable table(hive);
  std::string error;
  const char letter = table.attachImage(image.string(), 0, nullvane::ImageKind::Fixed, &error);
  ASSERT_NE(letter, 0) << error;

  SystemVolumeSource source(table);
  RecordingRows rows;
  viewer::PlainClusterViewer viewer(source, rows);
  viewer.bindDrive(letter);
  // Fatal, because the checks below index the rows directly.
  ASSERT_GE(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[2].second, kind.fileSystem);
  EXPECT_EQ(rows.rows[0].second, kind.label);

  const std::vector<uint8_t> sector = ddBytes(image, 512, 0);
  // A recipe without a serial takes the low half of the 8-byte NTFS serial at offset 72: bytes 78
  // 56 34 12 give 0x12345678.
  const uint32_t serial = kind.serial ? kind.serial : static_cast<uint32_t>(littleEndian(sector, 72, 4));
  CommandResult blkid = runCommand({"blkid", "-p", "-o", "value", "-s", "UUID", image.string()});
  EXPECT_EQ(blkid.exitCode, 0) << blkid.output;
  EXPECT_EQ(rows.rows[1].second, viewer::formatHex8(serial)) << "blkid says " << blkid.output;
  // FAT12 and FAT16 have no FAT32 rows.
  EXPECT_EQ(rows.rows.size(), kind.fileSystem == "NTFS" ? 19u : kind.name == std::string("FAT32") ? 23u : 18u);
  EXPECT_EQ(viewer.contents(), ddBytes(image, viewer.disk().ClusterSize(), 0));
  // Clusters count from the image's first byte, so with 4096-byte clusters this one starts at byte
  // 12288.
  ASSERT_TRUE(viewer.goTo("3"));
  EXPECT_EQ(viewer.contents(), ddBytes(image, viewer.disk().ClusterSize(), 3));

  // The image vanishes under the drive: reads fail, nothing crashes.
  std::filesystem::remove(image);
  // Moving on forces a new read; the earlier cluster's bytes must not stay in view once it fails.
  viewer.next();
  EXPECT_TRUE(viewer.lastReadFailed());
  EXPECT_TRUE(viewer.contents().empty());
  // Detaching has to work even though the image file is already gone.
  ASSERT_TRUE(table.detachImage(letter, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Images, DriveTableViewer, ::testing::ValuesIn(imageKinds()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace nullvane::test
