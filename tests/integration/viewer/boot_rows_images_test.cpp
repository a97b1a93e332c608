// The information rows, the bound and raw cluster reads of images made by
// mkfs.fat and mkntfs, checked against minfo, ntfsinfo, fsck.fat and dd | xxd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "tests/integration/viewer/image_oracles.h"
#include "tests/support/test_support.h"
#include "tests/unit/viewer/viewer_fakes.h"
#include "viewer/core/boot_sector.h"
#include "viewer/core/plain_viewer.h"
#include "viewer/core/volume_refresh.h"

namespace nullvane::test {
namespace {

using RowMap = std::map<std::string, std::string>;

// Loses the order of the rows, and of two rows with one caption the later wins; checks that depend
// on position use the recorded rows instead.
RowMap asMap(const std::vector<std::pair<std::string, std::string>>& rows) {
  RowMap m;
  for (const auto& [caption, value] : rows) m[caption] = value;
  return m;
}

// Rounds to the nearest integer, a tie going to the even neighbour. For 2.5 the floor 2 is even
// and stays, for 3.5 the floor 3 is odd and becomes 4, and 2.6 gives 3 because its fraction is
// above one half.
int64_t roundHalfEven(double v) {
  double f = std::floor(v);
  double d = v - f;
  if (d > 0.5 || (d == 0.5 && std::fmod(f, 2.0) != 0.0)) f += 1;
  return static_cast<int64_t>(f);
}

// Formats one image for each recipe and offers it as drive D of a fake volume source. The tests
// bind a viewer to that drive, and the rows it reports land in `rows`.
class ImageRows : public ::testing::TestWithParam<ImageRecipe> {
 protected:
  void SetUp() override {
    const ImageRecipe& kind = GetParam();
    NULLVANE_REQUIRE_TOOL(kind.tool);
    image = dir / (kind.name + ".img");
    std::string output;
    ASSERT_TRUE(makeImage(kind, image, &output)) << output;
    sector = ddBytes(image, 512, 0);
    ASSERT_EQ(sector.size(), 512u);
    // A recipe without a serial of its own has 0 here; the low four bytes of the NTFS serial
    // number at offset 72 are taken instead.
    uint32_t serial = kind.serial ? kind.serial : static_cast<uint32_t>(littleEndian(sector, 72, 4));
    source.add('D', FakeVolume({}, image.string(), VolumeInformation{kind.label, serial, kind.fileSystem}));
  }

  // Declared first and so destroyed last, after the members that work with the image inside it.
  TempDir dir;
  std::filesystem::path image;
  std::vector<uint8_t> sector;
  FakeVolumeSource source;
  RecordingRows rows;
};

// What the viewer's figures are checked against, besides its rows.
struct Geometry {
  // For FAT the data clusters fsck.fat counts, for NTFS the clusters of the whole volume.
  int64_t totalClusters = 0;
  // In bytes.
  uint64_t clusterSize = 0;
  // The expected end of navigation: total sectors divided by sectors per cluster, rounded half to
  // even. For FAT those sectors include the boot sector, the FATs and the root directory, so this
  // can differ from totalClusters.
  int32_t bound = 0;
};

// A FAT boot sector's rows against minfo and the raw sector; the geometry
// from minfo and fsck.fat.
void expectFatRows(const ImageRecipe& kind, const std::filesystem::path& image, const std::vector<uint8_t>& sector,
                   const RecordingRows& rows, RowMap& got, Geometry& g) {
  ScopedEnv skip("MTOOLS_SKIP_CHECK", "1");
  CommandResult minfo = runCommand({"minfo", "-i", image.string(), "::"});
  ASSERT_EQ(minfo.exitCode, 0) << minfo.output;
  auto m = keyValues(minfo.output, "bootsector information");
  ASSERT_EQ(rows.rows.size(), kind.fileSystem == "FAT32" ? 23u : 18u) << "FAT12 and FAT16 have no FAT32 rows";
  EXPECT_EQ("\"" + got["OEM Name:"] + "\"", m["banner"]);
  EXPECT_EQ(got["Bytes/Sector:"], std::to_string(number(m["sector size"])));
  EXPECT_EQ(got["Sectors/Cluster:"], std::to_string(number(m["cluster size"])));
  EXPECT_EQ(got["Reserved Sectors:"], std::to_string(number(m["reserved (boot) sectors"])));
  EXPECT_EQ(got["# of FAT Copies:"], std::to_string(number(m["fats"])));
  EXPECT_EQ(got["Root Entry Count Limit:"], std::to_string(number(m["max available root directory slots"])));
  EXPECT_EQ(got["Old Sectors:"], std::to_string(number(m["small size"])));
  EXPECT_EQ(got["Media Descriptor:"], std::to_string(number(m["media descriptor byte"])));
  EXPECT_EQ(got["Old Sectors/FAT:"], std::to_string(number(m["sectors per fat"])));
  EXPECT_EQ(got["Sectors/Track:"], std::to_string(number(m["sectors per track"])));
  EXPECT_EQ(got["Heads: "], std::to_string(number(m["heads"])));
  EXPECT_EQ(got["Hidden Sectors:"], std::to_string(number(m["hidden sectors"])));
  // minfo leaves the 32-bit count out when it is 0.
  const uint64_t bigSize = m.count("big size") ? number(m["big size"]) : littleEndian(sector, 32, 4);
  EXPECT_EQ(got["Sector Count:"], std::to_string(bigSize));
  EXPECT_EQ(rows.rows[1].second, m["serial number"]);
  if (kind.fileSystem == "FAT32") {
    EXPECT_EQ(got["Flags:"], std::to_string(number(m["Extended flags"])));
    EXPECT_EQ(got["Version:"], std::to_string(number(m["FS version"])));
    EXPECT_EQ(got["Root Directory Start Cluster:"], std::to_string(number(m["rootCluster"])));
    EXPECT_EQ(got["Filesystem Info Sector:"], std::to_string(number(m["infoSector location"])));
    EXPECT_EQ(got["FAT Backup Sector:"], std::to_string(number(m["backup boot sector"])));
    EXPECT_EQ(got["Root Entry Count Limit:"], "0");
    EXPECT_EQ(got["Old Sectors/FAT:"], "0");
    EXPECT_EQ(got["Drive Number:"], std::to_string(number(m["physical drive id"]) + 256 * number(m["reserved"])));
    EXPECT_EQ(got["Drive Number:"], "128");
    EXPECT_EQ(got["Extra Signature:"], std::to_string(number(m["dos4"])));
    EXPECT_EQ(got["Extra Signature:"], "41");
  } else {
    // FAT12/16 read at the FAT32 offsets: the serial number and label bytes.
    for (const char* fat32Only :
         {"Flags:", "Version:", "Root Directory Start Cluster:", "Filesystem Info Sector:", "FAT Backup Sector:"})
      EXPECT_EQ(got.count(fat32Only), 0u) << fat32Only;
    // The drive number and the signature where FAT12 and FAT16 keep them.
    EXPECT_EQ(got["Drive Number:"], std::to_string(number(m["physical drive id"]) + 256 * number(m["reserved"])));
    EXPECT_EQ(got["Extra Signature:"], std::to_string(number(m["dos4"])));
    EXPECT_EQ(got["Extra Signature:"], "41");
  }
  g.clusterSize = number(m["sector size"]) * number(m["cluster size"]);
  g.bound = static_cast<int32_t>(roundHalfEven(static_cast<double>(bigSize) /
                                             static_cast<double>(number(m["cluster size"]))));
  CommandResult fsck = runCommand({"fsck.fat", "-n", "-v", image.string()});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(fsck.output, match, std::regex("([0-9]+) data clusters"))) << fsck.output;
  // Clusters are counted from the image's first byte: the reserved sectors
  // and the FATs hold some too, so every cluster of the image is reachable,
  // more than the data clusters fsck counts.
  const auto lastCluster = static_cast<int64_t>(std::filesystem::file_size(image) / g.clusterSize) - 1;
  EXPECT_GT(lastCluster, std::stoll(match[1]));
  g.totalClusters = lastCluster;
}

// An NTFS boot sector's rows against ntfsinfo and the raw sector; the
// geometry from ntfsinfo.
void expectNtfsRows(const std::filesystem::path& image, const std::vector<uint8_t>& sector, const RecordingRows& rows,
                    RowMap& got, Geometry& g) {
  CommandResult info = runCommand({"ntfsinfo", "-m", "-f", image.string()});
  ASSERT_EQ(info.exitCode, 0) << info.output;
  auto m = keyValues(info.output);
  ASSERT_EQ(rows.rows.size(), 19u);
  const uint64_t sectorSize = number(m["Sector Size"]);
  g.clusterSize = number(m["Cluster Size"]);
  EXPECT_EQ(got["OEM Name:"], "NTFS    ");
  EXPECT_EQ(got["Bytes/Sector:"], std::to_string(sectorSize));
  EXPECT_EQ(got["Sectors/Cluster:"], std::to_string(g.clusterSize / sectorSize));
  EXPECT_EQ(got["Starting Cluster:"], m["LCN of Data Attribute for FILE_MFT"]);
  EXPECT_EQ(got["Mirror Starting Cluster:"], m["LCN of Data Attribute for File_MFTMirr"]);
  // Clusters per file record: a negative byte stands for a power of two in bytes.
  const uint64_t record = number(m["MFT Record Size"]);
  const uint64_t recordField = std::stoull(got["File Record Size (Clusters):"]);
  EXPECT_EQ(uint64_t{1} << (256 - recordField), record);
  EXPECT_EQ(got["Clusters/Index Block:"], std::to_string(number(m["Index Block Size"]) / g.clusterSize));
  const int64_t sectors = static_cast<int64_t>(littleEndian(sector, 40, 8));
  EXPECT_EQ(got["Total Sector Count:"], std::to_string(sectors));
  EXPECT_EQ(sectors / static_cast<int64_t>(g.clusterSize / sectorSize),
            static_cast<int64_t>(number(m["Volume Size in Clusters"])));
  EXPECT_EQ(got["Drive Ext. Serial Number:"], viewer::formatHex8(littleEndian(sector, 72, 8)));
  EXPECT_EQ(got["Boot Block Checksum:"], viewer::formatHex8(littleEndian(sector, 80, 4)));
  EXPECT_EQ(rows.rows[14], (std::pair<std::string, std::string>{"Master File Table Info", ""}));
  // Every cluster of the image, the last one with the backup boot sector too.
  g.totalClusters = std::max(static_cast<int64_t>(number(m["Volume Size in Clusters"])),
                             static_cast<int64_t>(std::filesystem::file_size(image) / g.clusterSize) - 1);
  g.bound = static_cast<int32_t>(roundHalfEven(static_cast<double>(sectors) /
                                             static_cast<double>(g.clusterSize / sectorSize)));
}

TEST_P(ImageRows, RowsMatchTheOraclesAndBoundTheNavigation) {
  const ImageRecipe& kind = GetParam();
  viewer::PlainClusterViewer viewer(source, rows);
  viewer.bindDrive('D');
  RowMap got = asMap(rows.rows);
  ASSERT_GE(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[0].first, "Volume Label:");
  EXPECT_EQ(rows.rows[0].second, kind.label);
  EXPECT_EQ(rows.rows[2], (std::pair<std::string, std::string>{"Filesystem:", kind.fileSystem}));
  EXPECT_EQ(rows.rows[3].first, "OEM Name:");

  Geometry g;
  if (kind.fileSystem != "NTFS") {
    NULLVANE_REQUIRE_TOOL("minfo");
    ASSERT_NO_FATAL_FAILURE(expectFatRows(kind, image, sector, rows, got, g));
  } else {
    NULLVANE_REQUIRE_TOOL("ntfsinfo");
    ASSERT_NO_FATAL_FAILURE(expectNtfsRows(image, sector, rows, got, g));
  }

  const int64_t totalClusters = g.totalClusters;
  const uint64_t clusterSize = g.clusterSize;
  // The boot sector's count, held to the number of the last cluster.
  const int32_t bound = static_cast<int32_t>(std::min<int64_t>(g.bound, g.totalClusters));
  EXPECT_EQ(viewer.maxValue(), bound);
  EXPECT_EQ(viewer.scrollMax(), bound);
  EXPECT_EQ(viewer.disk().ClusterSize(), clusterSize);
  EXPECT_EQ(viewer.disk().TotalClusters(), totalClusters);
  if (kind.name == "FAT12") {
    EXPECT_EQ(bound, 0) << "a floppy keeps its size in the 16-bit count";
  }

  // Cluster 0 is the boot sector; later clusters are the bytes dd finds there.
  EXPECT_EQ(viewer.clusterNumber(), 0);
  EXPECT_EQ(viewer.contents(), ddBytes(image, clusterSize, 0));
  for (int64_t n : {int64_t{1}, totalClusters / 2, totalClusters - 1, totalClusters}) {
    ASSERT_TRUE(viewer.goTo(std::to_string(n)));
    ASSERT_FALSE(viewer.lastReadFailed()) << viewer.failureReason();
    EXPECT_EQ(viewer.contents(), ddBytes(image, clusterSize, static_cast<uint64_t>(n))) << "cluster " << n;
  }
  // One past the last: said plainly, and the last cluster stays in view.
  EXPECT_FALSE(viewer.goTo(std::to_string(totalClusters + 1)));
  EXPECT_EQ(viewer.notice(), "Cluster " + std::to_string(totalClusters + 1) +
                                 " is out of range: drive D: has clusters 0 to " + std::to_string(totalClusters) + ".");
  EXPECT_EQ(viewer.clusterNumber(), totalClusters);
  EXPECT_EQ(viewer.contents(), ddBytes(image, clusterSize, static_cast<uint64_t>(totalClusters)));
  if (bound > 0) {
    // The bar's far end is the last cluster, read like any other.
    viewer.scrollTo(0);
    viewer.scrollTo(bound);
    EXPECT_EQ(viewer.clusterNumber(), bound);
    ASSERT_FALSE(viewer.lastReadFailed()) << viewer.failureReason();
    EXPECT_EQ(viewer.contents(), ddBytes(image, clusterSize, static_cast<uint64_t>(bound)));
  }
}

// The volume's boot sector still promises its full size while the file ends after 8192 bytes, so
// the viewer must cope with clusters that are within its bound but not in the image.
TEST_P(ImageRows, TruncatedImageReadsWhatItHoldsAndNothingPast) {
  const ImageRecipe& kind = GetParam();
  // Cut the image inside its first clusters: the boot sector still reads, the rest is gone.
  std::filesystem::resize_file(image, 8192);
  viewer::PlainClusterViewer viewer(source, rows);
  viewer.bindDrive('D');
  // The rows come from the boot sector, which survives the cut.
  EXPECT_GE(rows.rows.size(), 4u);
  viewer.goTo("1000");
  // Either outcome will do: the read is reported as failed, or the viewer is at cluster 0.
  EXPECT_TRUE(viewer.lastReadFailed() || viewer.clusterNumber() == 0) << kind.name;
  // Whatever is shown must start inside the file: with clusters of 4096 bytes only 0 and 1 do,
  // since cluster 2 would start at 8192.
  EXPECT_TRUE(viewer.contents().empty() || viewer.clusterNumber() * viewer.disk().ClusterSize() < 8192);
}

// The recipe's name also names the test, so it has to be unique and fit for a test name as well as
// for the image file.
INSTANTIATE_TEST_SUITE_P(Images, ImageRows, ::testing::ValuesIn(imageKinds()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace nullvane::test
