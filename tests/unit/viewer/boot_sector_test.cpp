#include <gtest/gtest.h>

#include <limits>

#include "tests/unit/viewer/viewer_fakes.h"
#include "viewer/core/boot_sector.h"

namespace nullvane::viewer {
namespace {

using test::put16;
using test::put32;
using test::put64;
using test::put8;
using test::putText;

using Rows = std::vector<InfoRow>;

// A sector whose every field holds a value of its own, so a field read at the
// wrong offset or width shows up as a wrong number.
std::vector<uint8_t> distinctFatSector() {
  std::vector<uint8_t> s(512, 0);
  putText(s, 3, "MKFS.FAT");
  put16(s, 11, 4096);
  put8(s, 13, 64);
  put16(s, 14, 32);
  put8(s, 16, 2);
  put16(s, 17, 0x1234);
  put16(s, 19, 0x2345);
  put8(s, 21, 0xF8);
  put16(s, 22, 0x3456);
  put16(s, 24, 63);
  put16(s, 26, 255);
  // The top bit is set, so the row shows 2309737967 only if the field is read as unsigned.
  put32(s, 28, 0x89ABCDEF);
  put32(s, 32, 4000000);
  put32(s, 36, 0xFFFFFFFF);  // sectors per FAT of FAT32: never shown
  put16(s, 40, 0x0102);
  put16(s, 42, 0x0304);
  // Together with the two fields before it, this makes bytes 40 to 47 a negative number when read
  // as one signed 64-bit value. The NTFS cases further down rely on that to get rows without a
  // bound.
  put32(s, 44, 0xFEDCBA98);
  put16(s, 48, 1);
  put16(s, 50, 6);
  put8(s, 64, 0x80);
  // Read as one 16-bit field, 0x80 and 0x01 give 0x0180, which is the 384 expected below.
  put8(s, 65, 0x01);  // the reserved byte joins the drive number
  put8(s, 66, 0x29);
  return s;
}

TEST(FatBootRows, EveryRowAtItsOffsetWidthAndFormat) {
  std::vector<uint8_t> sector = distinctFatSector();
  put16(sector, 22, 0);  // no 16-bit FAT size: the FAT32 layout
  RowsWithBound r = fatBootRows(sector);
  Rows expected = {
      {"OEM Name:", "MKFS.FAT"},
      {"Bytes/Sector:", "4096"},
      {"Sectors/Cluster:", "64"},
      {"Reserved Sectors:", "32"},
      {"# of FAT Copies:", "2"},
      {"Root Entry Count Limit:", "4660"},
      {"Old Sectors:", "9029"},
      {"Media Descriptor:", "248"},
      {"Old Sectors/FAT:", "0"},
      {"Sectors/Track:", "63"},
      {"Heads: ", "255"},
      {"Hidden Sectors:", "2309737967"},
      {"Sector Count:", "4000000"},
      {"Flags:", "258"},
      {"Version:", "772"},
      {"Root Directory Start Cluster:", "4275878552"},
      {"Filesystem Info Sector:", "1"},
      {"FAT Backup Sector:", "6"},
      {"Drive Number:", "384"},
      {"Extra Signature:", "41"},
  };
  EXPECT_EQ(r.rows, expected);
  ASSERT_TRUE(r.bound);
  EXPECT_EQ(*r.bound, 62500);
}

TEST(NtfsBootRows, EveryRowAtItsOffsetWidthAndFormat) {
  std::vector<uint8_t> s(512, 0);
  putText(s, 3, "NTFS    ");
  put16(s, 11, 512);
  put8(s, 13, 8);
  put16(s, 14, 0);
  put8(s, 16, 7);  // the FAT-copies byte is not an NTFS row
  put8(s, 21, 0xF8);
  put16(s, 24, 63);
  put16(s, 26, 255);
  put32(s, 28, 2048);
  put64(s, 40, 1953525167);
  put64(s, 48, 786432);
  put64(s, 56, 2);
  // Shown as the plain number 246; the row does not interpret the value as a negative encoding.
  put32(s, 64, 0xF6);
  put32(s, 68, 1);
  put64(s, 72, 0x1A2B3C4D5E6F7081ull);
  put32(s, 80, 0xABC);
  RowsWithBound r = ntfsBootRows(s);
  // The rows do not follow the offsets: the serial number at 72 and the checksum at 80 come before
  // the heading and the cluster numbers from 48 on. The checksum is padded to eight hex digits,
  // 0xABC becoming 00000ABC.
  Rows expected = {
      {"OEM Name:", "NTFS    "},
      {"Bytes/Sector:", "512"},
      {"Sectors/Cluster:", "8"},
      {"Reserved Sectors:", "0"},
      {"Media Descriptor:", "248"},
      {"Sectors/Track:", "63"},
      {"Heads:", "255"},
      {"Hidden Sectors:", "2048"},
      {"Total Sector Count:", "1953525167"},
      {"Drive Ext. Serial Number:", "1A2B3C4D5E6F7081"},
      {"Boot Block Checksum:", "00000ABC"},
      {"Master File Table Info", ""},
      {"Starting Cluster:", "786432"},
      {"Mirror Starting Cluster:", "2"},
      {"File Record Size (Clusters):", "246"},
      {"Clusters/Index Block:", "1"},
  };
  EXPECT_EQ(r.rows, expected);
  ASSERT_TRUE(r.bound);
  EXPECT_EQ(*r.bound, 244190646);  // 244 190 645.875 rounded
}

TEST(NtfsBootRows, SixtyFourBitFieldsAreSignedDecimal) {
  std::vector<uint8_t> s(512, 0);
  // A valid divisor, so the missing bound below can come only from the negative sector count.
  put8(s, 13, 8);
  put64(s, 40, static_cast<uint64_t>(int64_t{-8000}));
  // The smallest signed 64-bit value, which has no positive counterpart; formatting that negates
  // first would overflow on it.
  put64(s, 48, 0x8000000000000000ull);
  RowsWithBound r = ntfsBootRows(s);
  EXPECT_EQ(r.rows[8].value, "-8000");
  EXPECT_EQ(r.rows[12].value, "-9223372036854775808");
  EXPECT_FALSE(r.bound) << "a negative count gives no bound";
}

TEST(BootRows, FormatHex8) {
  // Eight is the least number of digits, not the most: short values are padded with zeros, and
  // 0x100000000 keeps all nine digits.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "00000000"},
      {0xABCDEF, "00ABCDEF"},
      {0xDEADBEEF, "DEADBEEF"},
      {0x100000000ull, "100000000"},
      {0xFFFFFFFFFFFFFFFFull, "FFFFFFFFFFFFFFFF"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatHex8(value), text) << value;
}

TEST(BootRows, OemNameCutAtZeroKeepsBlanksAndDecodesWindows1252) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // The name ends at the first zero byte, so bytes after it do not show, but trailing blanks stay.
  // In the last case 0x80 becomes the euro sign and 0x9F becomes U+0178, while 0x81, which
  // Windows-1252 leaves unassigned, passes through as U+0081.
  const std::vector<Case> cases = {
      {{'M', 'S', 'D', 'O', 'S', '5', '.', '0'}, "MSDOS5.0"},
      {{'A', 'B', 0, 'C', 'D', 'E', 'F', 'G'}, "AB"},
      {{'A', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, "A       "},
      {{0, 'X', 'X', 'X', 'X', 'X', 'X', 'X'}, ""},
      {{0x80, 0xE9, 0x9F, 0x81, 'Z', 0, 0, 0}, "\u20AC\u00E9\u0178\u0081Z"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> s(512, 0);
    std::copy(c.bytes.begin(), c.bytes.end(), s.begin() + 3);
    EXPECT_EQ(oemName(s), c.text);
  }
}

TEST(NavigationBound, RoundsHalvesToEvenAndKeepsTheBoundWithoutADivisor) {
  struct Case {
    double sectors;
    uint8_t perCluster;
    std::optional<int32_t> bound;
  };
  // Exact halves go to the even neighbour: 485 / 2 = 242.5 gives 242, where rounding up would give
  // 243. A volume of zero sectors has the bound 0, but a zero divisor or a negative count gives no
  // bound at all. A quotient too large for 32 signed bits stops at the maximum instead of
  // wrapping.
  const std::vector<Case> cases = {
      {487, 2, 244},  // 243.5
      {485, 2, 242},  // 242.5
      {1953525167, 8, 244190646},
      {1953525164, 8, 244190646},  // 244190645.5 → even
      {1953525172, 8, 244190646},  // 244190646.5 → even
      {7, 4, 2},                   // 1.75
      {5, 4, 1},                   // 1.25
      {2, 4, 0},                   // 0.5 → 0
      {6, 4, 2},                   // 1.5 → 2
      {0, 8, 0},
      {1000, 0, std::nullopt},
      {-8, 8, std::nullopt},
      {4294967295.0, 1, std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigationBound(c.sectors, c.perCluster), c.bound) << c.sectors << " / " << int{c.perCluster};
  }
}

// A FAT12 or FAT16 boot sector (its FAT size in the 16-bit field) has no
// FAT32 fields: those rows are left out, and the drive number and the
// signature are read where that layout keeps them.
TEST(FatBootRows, Fat16LayoutShowsOnlyItsOwnRows) {
  std::vector<uint8_t> s = distinctFatSector();
  put8(s, 36, 0x80);
  put8(s, 37, 0x00);
  put8(s, 38, 0x29);
  RowsWithBound r = fatBootRows(s);
  ASSERT_EQ(r.rows.size(), 15u);
  for (const char* fat32Only :
       {"Flags:", "Version:", "Root Directory Start Cluster:", "Filesystem Info Sector:", "FAT Backup Sector:"}) {
    for (const auto& row : r.rows) EXPECT_NE(row.caption, fat32Only);
  }
  EXPECT_EQ(r.rows[8], (InfoRow{"Old Sectors/FAT:", "13398"}));
  EXPECT_EQ(r.rows[13], (InfoRow{"Drive Number:", "128"}));
  EXPECT_EQ(r.rows[14], (InfoRow{"Extra Signature:", "41"}));
}

TEST(FatBootRows, ZeroSectorsPerClusterShowsRowsWithoutBound) {
  std::vector<uint8_t> s = distinctFatSector();
  put16(s, 22, 0);
  put8(s, 13, 0);
  RowsWithBound r = fatBootRows(s);
  EXPECT_EQ(r.rows.size(), 20u);
  EXPECT_EQ(r.rows[2].value, "0");
  EXPECT_FALSE(r.bound);
}

TEST(FatBootRows, SizeOnlyInSixteenBitsGivesBoundZero) {
  std::vector<uint8_t> s(512, 0);
  // The count is set only in the 16-bit field. The bound is worked out from the 32-bit field at
  // offset 32, which stays zero, so the result is 0 / 1 = 0 and not 2880.
  put16(s, 19, 2880);
  put8(s, 13, 1);
  RowsWithBound r = fatBootRows(s);
  ASSERT_TRUE(r.bound);
  EXPECT_EQ(*r.bound, 0);
}

// Steps 7 to 10 are separate tests made in order; a name may meet several.
TEST(VolumeInformationRows, StepsAreIndependentTests) {
  const std::vector<uint8_t> fat = distinctFatSector();
  struct Case {
    std::string fileSystem;
    bool readable;
    std::vector<std::string> extraCaptions;  // after the three identity rows
    bool bound;
  };
  const std::string udf1 = "CD-/DVD-ROM filesystem.";
  const std::string udf2 = "Boot sector not available, but raw clusters can still be read.";
  const std::string noDisk = "No disk present in this drive.";
  const std::string ntfsError = "ERROR - Unable to read boot sector!";
  std::vector<std::string> fatCaptions;
  // The captions come from the row functions themselves, whose contents are checked above. What
  // matters here is which blocks appear and in which order.
  for (const auto& row : fatBootRows(fat).rows) fatCaptions.push_back(row.caption);
  std::vector<std::string> ntfsCaptions;
  for (const auto& row : ntfsBootRows(fat).rows) ntfsCaptions.push_back(row.caption);
  // The first list is taken by value, so joining leaves `fatCaptions` intact for the cases after
  // it.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Names match by part and in any case, so "exFAT" gets the FAT rows and "UDF/FAT" gets both
  // blocks. An unreadable sector adds nothing for FAT and an error row for NTFS, and makes no
  // difference to UDF. In the last case the NTFS reading gives no bound, and the one from the FAT
  // step survives.
  const std::vector<Case> cases = {
      {"", true, {noDisk}, false},
      {"UDF", true, {udf1, udf2}, false},
      {"udf", false, {udf1, udf2}, false},
      {"CDFS", true, {}, false},
      {"ext4", true, {}, false},
      {"FAT", true, fatCaptions, true},
      {"FAT32", true, fatCaptions, true},
      {"exFAT", true, fatCaptions, true},
      {"fat", true, fatCaptions, true},
      {"FAT32", false, {}, false},
      // The FAT sector read as NTFS holds a negative count at offset 40: rows, no bound.
      {"NTFS", true, ntfsCaptions, false},
      {"ntfs", false, {ntfsError}, false},
      {"UDF/FAT", true, join({udf1, udf2}, fatCaptions), true},
      {"FAT+NTFS", false, {ntfsError}, false},
      {"FAT+NTFS", true, join(fatCaptions, ntfsCaptions), true},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<uint8_t>> sector;
    if (c.readable) sector = fat;
    RowsWithBound r = volumeInformationRows("LABEL", 0x1234ABCD, c.fileSystem, sector);
    // The identity rows come first whatever the file system, and the fixed indexes below depend on
    // there being at least three.
    ASSERT_GE(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0], (InfoRow{"Volume Label:", "LABEL"}));
    EXPECT_EQ(r.rows[1], (InfoRow{"Serial Number:", "1234ABCD"}));
    EXPECT_EQ(r.rows[2], (InfoRow{"Filesystem:", c.fileSystem}));
    std::vector<std::string> captions;
    for (size_t i = 3; i < r.rows.size(); ++i) captions.push_back(r.rows[i].caption);
    EXPECT_EQ(captions, c.extraCaptions) << "'" << c.fileSystem << "' readable=" << c.readable;
    EXPECT_EQ(r.bound.has_value(), c.bound) << c.fileSystem;
    for (size_t i = 3; i < r.rows.size(); ++i) {
      const std::string& cap = r.rows[i].caption;
      if (cap == udf1 || cap == udf2 || cap == noDisk || cap == ntfsError || cap == "Master File Table Info") {
        EXPECT_EQ(r.rows[i].value, "") << cap << " is a heading";
      }
    }
  }
}

TEST(VolumeInformationRows, NoMediumShowsEmptyIdentityAndZeroSerial) {
  RowsWithBound r = volumeInformationRows("", 0, "", std::nullopt);
  Rows expected = {{"Volume Label:", ""},
                   {"Serial Number:", "00000000"},
                   {"Filesystem:", ""},
                   {"No disk present in this drive.", ""}};
  EXPECT_EQ(r.rows, expected);
  EXPECT_FALSE(r.bound);
}

TEST(VolumeInformationRows, SectorShorterThanItsFieldsCountsAsUnreadable) {
  // One byte too short for the fields, and filled with 0x11 so that it cannot pass for an empty
  // sector. It must be treated exactly like no sector: nothing more for FAT, the error row for
  // NTFS.
  std::optional<std::vector<uint8_t>> tiny = std::vector<uint8_t>(kBootFieldsSize - 1, 0x11);
  EXPECT_EQ(volumeInformationRows("", 0, "FAT", tiny).rows.size(), 3u);
  RowsWithBound ntfs = volumeInformationRows("", 0, "NTFS", tiny);
  ASSERT_EQ(ntfs.rows.size(), 4u);
  EXPECT_EQ(ntfs.rows[3].caption, "ERROR - Unable to read boot sector!");
}

TEST(BootGeometry, FatDataClustersAndValidation) {
  // 1000 sectors: 1 reserved, 2 FATs of 16, 32 root sectors → 935 data clusters.
  std::vector<uint8_t> v = test::stampedFatVolume(1000, false);
  auto g = fatGeometry(v);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->clusterSize, 512u);
  EXPECT_EQ(g->totalClusters, 935u);
  EXPECT_EQ(fatGeometry(test::stampedFatVolume(1000, true))->totalClusters, 935u);

  struct Broken {
    size_t at;
    int width;
    uint32_t value;
  };
  // Each entry breaks one field of a valid volume. 500 and 3 are not powers of two, and 8192 is
  // above the accepted sector sizes. A total of 65 sectors is used up by 1 reserved, 32 for the
  // FATs and 32 for the root, leaving no data cluster.
  const std::vector<Broken> broken = {
      {11, 16, 0},    {11, 16, 500},  {11, 16, 8192}, {13, 8, 0},  {13, 8, 3},
      {14, 16, 0},    {16, 8, 0},     {22, 16, 0},    {32, 32, 65}, {32, 32, 0},
  };
  for (const auto& b : broken) {
    // A fresh copy each time, so that a refusal is due to this field alone.
    std::vector<uint8_t> s = v;
    if (b.width == 8) put8(s, b.at, static_cast<uint8_t>(b.value));
    if (b.width == 16) put16(s, b.at, static_cast<uint16_t>(b.value));
    if (b.width == 32) put32(s, b.at, b.value);
    EXPECT_FALSE(fatGeometry(s)) << "field at " << b.at << " = " << b.value;
  }
}

TEST(BootGeometry, NtfsClusterSizesIncludingTheNegativeEncoding) {
  struct Case {
    uint8_t stored;
    std::optional<uint32_t> clusterSize;
  };
  // Values up to 128 count sectors and must be powers of two. Higher ones are negative exponents:
  // 0xF7 is -9, so 2^9 sectors of 512 bytes make a cluster of 262144 bytes. 0xF4, or 4096 sectors,
  // is still accepted; 0xF3 would double that and is refused.
  const std::vector<Case> cases = {
      {1, 512}, {8, 4096}, {128, 65536}, {0xF7, 512u << 9}, {0xF4, 512u << 12}, {0, std::nullopt},
      {3, std::nullopt}, {0xF3, std::nullopt}, {0x81, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> v = test::stampedNtfsVolume(1, 1u << 24, c.stored);
    auto g = ntfsGeometry(v);
    ASSERT_EQ(g.has_value(), c.clusterSize.has_value()) << int{c.stored};
    if (g) {
      EXPECT_EQ(g->clusterSize, *c.clusterSize);
      // The volume has 2^24 sectors, so 0xF7 with 512 sectors per cluster gives 32768 clusters.
      EXPECT_EQ(g->totalClusters, (uint64_t{1} << 24) / (*c.clusterSize / 512));
    }
  }
  std::vector<uint8_t> wrongName = test::stampedNtfsVolume(1, 1000, 8);
  // Everything else in the sector stays valid, so one wrong letter in the name is enough for a
  // refusal.
  putText(wrongName, 3, "NTFZ    ");
  EXPECT_FALSE(ntfsGeometry(wrongName));
}

TEST(BootGeometry, ExfatFromItsOwnFields) {
  std::vector<uint8_t> s(512, 0);
  putText(s, 3, "EXFAT   ");
  put64(s, 72, 262144);  // sectors
  put32(s, 88, 2048);    // heap offset
  put32(s, 92, 8000);    // clusters
  // Both sizes are stored as exponents: 2^9 bytes per sector and 2^3 sectors per cluster give the
  // 4096 bytes expected below.
  put8(s, 108, 9);
  put8(s, 109, 3);
  auto g = detectBootGeometry(s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->clusterSize, 4096u);
  EXPECT_EQ(g->totalClusters, 8000u);
  // 40000 clusters of 8 sectors from sector 2048 would end at 322048, beyond the 262144 there are.
  // The earlier 8000 end at 66048 and fit.
  put32(s, 92, 40000);  // the heap would run past the volume
  EXPECT_FALSE(detectBootGeometry(s));
}

}  // namespace
}  // namespace nullvane::viewer
