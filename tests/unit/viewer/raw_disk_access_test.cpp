/*
 * Checks TRawDiskAccessComponent against volumes held in memory, so results are compared with
 * images whose content is known. A test usually adds a volume to the fake source under a letter,
 * binds the component with setLogicalDrive, picks a cluster, calls ReadDrive and looks at status
 * and buffer. Some tests also alter the source between calls or read its counters, to pin down
 * when the component goes back to the drive.
 */
#include <gtest/gtest.h>

#include "tests/unit/viewer/viewer_fakes.h"
#include "viewer/core/raw_disk_access.h"

namespace nullvane {
namespace {

using Status = TRawDiskAccessComponent::Status;

class RawDiskAccess : public ::testing::Test {
 protected:
  // Declared before disk, which is built from it: members are initialised in declaration order.
  // Changes a test makes here later are seen through disk.
  test::FakeVolumeSource source;
  TRawDiskAccessComponent disk{source};
};

// A usable boot sector decides the geometry. Without one the mounted geometry does, and failing
// that the volume's size is divided by its sector size, as in 16 * 4096 / 4096 = 16 clusters.
TEST_F(RawDiskAccess, GeometryByVolume) {
  struct Case {
    std::string name;
    test::FakeVolume volume;
    uint32_t clusterSize;
    int64_t totalClusters;
  };
  // The image has only 64 sectors while its boot sector counts 8192, so the expected 8192 / 8 =
  // 1024 clusters can only come from the boot sector.
  std::vector<uint8_t> ntfs = test::stampedNtfsVolume(64, 8192, 8);
  std::vector<uint8_t> damagedFat = test::stampedFatVolume(64, false);
  damagedFat[13] = 0;  // no sectors per cluster
  const std::vector<Case> cases = {
      // Up to the volume's last cluster (999), the reserved sectors and FATs
      // before the data area's 935 clusters included.
      {"FAT boot sector", {test::stampedFatVolume(1000, false), "", VolumeInformation{"", 1, "FAT"}}, 512, 999},
      {"NTFS boot sector", {ntfs, "", VolumeInformation{"", 1, "NTFS"}}, 4096, 1024},
      {"damaged FAT, mounted",
       {damagedFat, "", VolumeInformation{"", 1, "FAT"}, 512, MountedGeometry{2048, 77}}, 2048, 77},
      {"damaged FAT, not mounted", {damagedFat, "", VolumeInformation{"", 1, "FAT"}}, 512, 64},
      {"ext4 mounted", {std::vector<uint8_t>(8192), "", VolumeInformation{"", 1, "ext4"}, 512,
                        MountedGeometry{4096, 12345}}, 4096, 12345},
      {"4 KiB sectors, no file system", {std::vector<uint8_t>(16 * 4096), "", std::nullopt, 4096}, 4096, 16},
      {"absurd mounted block size",
       {std::vector<uint8_t>(8192), "", VolumeInformation{"", 1, "xfs"}, 512, MountedGeometry{3, 5}}, 512, 16},
      {"a FAT boot sector counts whatever the name",
       {test::stampedFatVolume(100, false), "", VolumeInformation{"", 1, "NTFS"}}, 512, 99},
      {"FAT parameters with a media byte FAT never uses",
       {[] {
          auto v = test::stampedFatVolume(100, false);
          // If the sector still passed as FAT the count would be 99, as in the row above; 100 is
          // the plain 51200 / 512.
          v[21] = 0x12;
          return v;
        }(),
        "", VolumeInformation{"", 1, "FAT"}},
       512, 100},
  };
  for (const auto& c : cases) {
    // Each row replaces the volume under X, so binding again must drop the previous row's
    // geometry. The source knows the capital letter only, so the lower-case x has to be converted
    // before the lookup.
    source.add('X', c.volume);
    disk.setLogicalDrive('x');
    EXPECT_EQ(disk.LogicalDrive(), 'X') << c.name;
    EXPECT_TRUE(disk.Bound()) << c.name;
    EXPECT_EQ(disk.ClusterSize(), c.clusterSize) << c.name;
    EXPECT_EQ(disk.TotalClusters(), c.totalClusters) << c.name;
  }
}

TEST_F(RawDiskAccess, IdentityComesFromTheSystem) {
  source.add('E', {std::vector<uint8_t>(4096), "", VolumeInformation{"STICK", 0xDEADBEEF, "FAT32"}});
  disk.setLogicalDrive('E');
  EXPECT_EQ(disk.VolumeName(), "STICK");
  EXPECT_EQ(disk.SerialNumber(), 0xDEADBEEFu);
  EXPECT_EQ(disk.FileSystem(), "FAT32");
  source.at('E').vanished = true;
  disk.setLogicalDrive('E');
  EXPECT_EQ(disk.VolumeName(), "");
  EXPECT_EQ(disk.SerialNumber(), 0u);
  EXPECT_EQ(disk.FileSystem(), "");
  EXPECT_EQ(disk.TotalClusters(), 0);
}

TEST_F(RawDiskAccess, ReadsExactlyOneClusterAtItsOffset) {
  source.add('D', {test::stampedNtfsVolume(64, 64, 2), "", VolumeInformation{"", 1, "NTFS"}});
  disk.setLogicalDrive('D');
  ASSERT_EQ(disk.ClusterSize(), 1024u);
  ASSERT_TRUE(disk.setClusterNumber(5));
  disk.setClusterCount(1);
  disk.ReadDrive();
  ASSERT_EQ(disk.StatusCode(), 9999);
  ASSERT_EQ(disk.DiskBufferStream().size(), 1024u);
  EXPECT_EQ(test::stampOf(disk.DiskBufferStream()), 10u);  // sector 10 starts cluster 5
  EXPECT_TRUE(disk.StatusText().empty());
}

TEST_F(RawDiskAccess, NumbersAboveTheCountAreRefusedAndThePreviousKept) {
  source.add('D', {test::stampedFatVolume(1000, false), "", VolumeInformation{"", 1, "FAT"}});
  disk.setLogicalDrive('D');
  EXPECT_TRUE(disk.setClusterNumber(7));
  // The bound is inclusive: the count here is 999, so 1000 is the first number refused and 999
  // still passes below.
  EXPECT_FALSE(disk.setClusterNumber(1000));
  EXPECT_FALSE(disk.setClusterNumber(-1));
  EXPECT_EQ(disk.ClusterNumber(), 7);
  EXPECT_TRUE(disk.setClusterNumber(999));
}

TEST_F(RawDiskAccess, FailuresLeaveNoBytesAndSayWhy) {
  // The boot sector counts 100 one-sector clusters but the image holds 8, so cluster 50 is a valid
  // number whose read at 50 * 512 = 25600 runs past the 4096 bytes.
  source.add('D', {test::stampedNtfsVolume(8, 100, 1), "", VolumeInformation{"", 1, "NTFS"}});
  struct Case {
    std::string name;
    char letter;
    int64_t cluster;
    bool vanish;
    int status;
  };
  const std::vector<Case> cases = {
      {"past the end of the image", 'D', 50, false, Status::StatusReadFailed},
      {"no such drive", 'Q', 0, false, Status::StatusNoDrive},
      {"not a letter", '7', 0, false, Status::StatusNoDrive},
      {"medium gone", 'D', 0, true, Status::StatusOpenFailed},
  };
  for (const auto& c : cases) {
    // Every row starts with a successful read, so there are bytes and a good status for the
    // failure to replace. The medium must be back for that read.
    source.at('D').vanished = false;
    disk.setLogicalDrive('D');
    ASSERT_TRUE(disk.setClusterNumber(1));
    disk.ReadDrive();
    ASSERT_EQ(disk.StatusCode(), 9999);
    source.at('D').vanished = c.vanish;
    disk.setLogicalDrive(c.letter);
    disk.setClusterNumber(c.cluster);
    disk.setClusterCount(1);
    disk.ReadDrive();
    EXPECT_EQ(disk.StatusCode(), c.status) << c.name;
    EXPECT_TRUE(disk.DiskBufferStream().empty()) << c.name;
    EXPECT_FALSE(disk.StatusText().empty()) << c.name;
  }
}

TEST_F(RawDiskAccess, IdentityIsProbedOncePerBindingAndOnlyWhenAsked) {
  source.add('D', {test::stampedFatVolume(100, false), "", VolumeInformation{"L", 7, "FAT"}});
  disk.setLogicalDrive('D');
  disk.setClusterNumber(3);
  disk.ReadDrive();
  EXPECT_EQ(source.probes(), 0) << "a cluster read needs no identity";
  EXPECT_EQ(disk.FileSystem(), "FAT");
  EXPECT_EQ(disk.VolumeName(), "L");
  EXPECT_EQ(disk.SerialNumber(), 7u);
  EXPECT_EQ(source.probes(), 1);
  source.at('D').information = VolumeInformation{"NEW", 8, "FAT32"};
  disk.setLogicalDrive('D');  // a new binding asks again
  EXPECT_EQ(disk.VolumeName(), "NEW");
  EXPECT_EQ(source.probes(), 2);
}

TEST_F(RawDiskAccess, EveryReadOpensTheVolumeAgain) {
  source.add('D', {test::stampedFatVolume(100, false), "", VolumeInformation{"", 1, "FAT"}});
  disk.setLogicalDrive('D');
  // Taken after binding, which may open the volume itself, so the difference counts the two reads
  // alone.
  const int opens = source.opens();
  disk.ReadDrive();
  disk.ReadDrive();
  EXPECT_EQ(source.opens(), opens + 2);
}

TEST_F(RawDiskAccess, BootSectorThroughReadSectors) {
  // The image is 51200 bytes long but reports 4096-byte sectors, so sector 1000 would start at
  // byte 4096000, past the end.
  source.add('D', {test::stampedFatVolume(100, false), "", VolumeInformation{"", 1, "FAT"}, 4096});
  std::vector<uint8_t> sector;
  std::string error;
  EXPECT_FALSE(disk.ReadSectors(0, 1, sector, &error)) << "unbound";
  disk.setLogicalDrive('D');
  ASSERT_TRUE(disk.ReadSectors(0, 1, sector, &error)) << error;
  EXPECT_EQ(sector.size(), 4096u) << "one whole sector of the volume's size";
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_FALSE(disk.ReadSectors(1000, 1, sector, &error));
  // The vector held the sector from the successful read; a failed one must empty it.
  EXPECT_TRUE(sector.empty());
}

}  // namespace
}  // namespace nullvane
