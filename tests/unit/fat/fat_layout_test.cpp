// Boot sectors built field by field, so each case changes exactly one fact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/le_fields.h"
#include "platform/fat/fat_layout.h"

namespace nullvane::fat {
namespace {

// The defaults alone are not a mountable volume: the total and both FAT sizes are zero until
// smallLayout or fat32Layout fills them in. Leaving fatSize16 at zero also makes sector() write
// the FAT32 form.
struct Bpb {
  uint16_t bytesPerSector = 512;
  uint8_t sectorsPerCluster = 1;
  uint16_t reserved = 1;
  uint8_t fats = 2;
  uint16_t rootEntries = 512;
  uint32_t totalSectors = 0;
  uint8_t media = 0xF8;
  uint16_t fatSize16 = 0;
  uint32_t fatSize32 = 0;
  uint32_t rootCluster = 2;
  uint16_t fsInfo = 1;
  uint16_t version = 0;
  uint16_t extFlags = 0;
  bool signature = true;
};

// Writes the fields at their on-disk offsets, little-endian, into a buffer that stays 512 bytes
// long even when bytesPerSector says otherwise. No field is checked here, so a test can ask for
// nonsense and get it.
std::vector<uint8_t> sector(const Bpb& b) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  storeLe16(&s[11], b.bytesPerSector);
  s[13] = b.sectorsPerCluster;
  storeLe16(&s[14], b.reserved);
  s[16] = b.fats;
  storeLe16(&s[17], b.rootEntries);
  // The 16-bit count at offset 19 takes totals up to 65535, and 65536 or more goes to the 32-bit
  // field at offset 32. The field not used stays zero. A total of 0 leaves both at zero, which the
  // "no total" case relies on.
  if (b.totalSectors < 0x10000) {
    storeLe16(&s[19], static_cast<uint16_t>(b.totalSectors));
  } else {
    storeLe32(&s[32], b.totalSectors);
  }
  s[21] = b.media;
  storeLe16(&s[22], b.fatSize16);
  // A zero 16-bit FAT size is what marks the FAT32 form. From offset 36 on the two forms give the
  // same bytes different meanings, so just one of them may be written; the 0x29 marker moves from
  // 38 to 66 accordingly.
  if (b.fatSize16 == 0) {
    storeLe32(&s[36], b.fatSize32);
    storeLe16(&s[40], b.extFlags);
    storeLe16(&s[42], b.version);
    storeLe32(&s[44], b.rootCluster);
    storeLe16(&s[48], b.fsInfo);
    s[66] = 0x29;
  } else {
    s[38] = 0x29;
  }
  if (b.signature) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  return s;
}

// A FAT12/16 layout with exactly `clusters` data clusters of one sector.
Bpb smallLayout(uint32_t clusters) {
  Bpb b;
  const unsigned bits = clusters <= kMaxFat12Clusters ? 12 : 16;
  // Two extra entries are needed because cluster numbers start at 2. For 5000 clusters that is
  // 5002 * 16 / 8 = 10004 bytes, 20 sectors rounded up, and 21 with the spare one. The spare
  // sector also covers the half byte that the division drops for FAT12.
  b.fatSize16 = static_cast<uint16_t>(((clusters + 2) * bits / 8 + 511) / 512 + 1);
  // The 32 is the fixed root directory in sectors: 512 entries of 32 bytes. For 5000 clusters the
  // total is 1 + 42 + 32 + 5000 = 5075.
  b.totalSectors = b.reserved + 2u * b.fatSize16 + 32 + clusters;
  return b;
}

// A FAT32 layout with exactly `clusters` data clusters of one sector.
Bpb fat32Layout(uint32_t clusters) {
  Bpb b;
  b.reserved = 32;
  b.rootEntries = 0;
  // Rounded up with no spare sector: 70000 clusters need 70002 * 4 = 280008 bytes, so 547 sectors.
  // No root directory area is added to the total below, since on FAT32 the root is an ordinary
  // cluster chain.
  b.fatSize32 = ((clusters + 2) * 4 + 511) / 512;
  b.totalSectors = b.reserved + 2 * b.fatSize32 + clusters;
  return b;
}

// The cast comes before the multiplication, so the product is formed in 64 bits and cannot wrap
// for large sector counts.
uint64_t bytesOf(const Bpb& b) { return static_cast<uint64_t>(b.totalSectors) * b.bytesPerSector; }

TEST(FatLayout, TypeFollowsTheClusterCountAtTheBoundaries) {
  struct Case {
    Bpb bpb;
    FatType type;
    uint32_t clusters;
  };
  // The pairs 4084/4085 and 65524/65525 sit on either side of the two type boundaries. With one
  // sector per cluster the helpers hit these counts exactly, so an off-by-one in the parser
  // changes the type.
  const Case cases[] = {
      {smallLayout(1), FatType::Fat12, 1},
      {smallLayout(4084), FatType::Fat12, 4084},
      {smallLayout(4085), FatType::Fat16, 4085},
      {smallLayout(65524), FatType::Fat16, 65524},
      {fat32Layout(65525), FatType::Fat32, 65525},
      {fat32Layout(200000), FatType::Fat32, 200000},
  };
  for (const Case& c : cases) {
    const auto s = sector(c.bpb);
    FatLayout layout;
    std::string error;
    // The device is given as exactly the volume's size, so a volume that fills its device must be
    // accepted. A failure ends the test here, because the layout would mean nothing afterwards.
    ASSERT_TRUE(parseBootSector(s.data(), s.size(), bytesOf(c.bpb), &layout, &error)) << c.clusters << ": " << error;
    EXPECT_EQ(layout.type, c.type) << c.clusters;
    EXPECT_EQ(layout.clusterCount, c.clusters);
    EXPECT_EQ(layout.dataEnd(), layout.dataOffset() + static_cast<uint64_t>(c.clusters) * 512);
    EXPECT_LE(layout.dataEnd(), layout.volumeBytes());
  }
}

TEST(FatLayout, DerivedOffsetsOfAFat16Volume) {
  Bpb b = smallLayout(5000);
  b.sectorsPerCluster = 4;
  // The FAT size stays the 21 sectors computed for 5000 clusters. The data area is 20003 sectors,
  // and 20003 / 4 leaves 5000 whole clusters with the rest unused.
  b.totalSectors = b.reserved + 2u * b.fatSize16 + 32 + 4 * 5000 + 3;  // 3 sectors too few for another cluster
  const auto s = sector(b);
  FatLayout l;
  std::string error;
  ASSERT_TRUE(parseBootSector(s.data(), s.size(), bytesOf(b), &l, &error)) << error;
  EXPECT_EQ(l.clusterCount, 5000u);
  EXPECT_EQ(l.clusterBytes, 2048u);
  // The second table starts after the reserved sector and the first table: (1 + 21) * 512 = 11264.
  // The root directory follows at 43 * 512 = 22016 and the data at 75 * 512 = 38400.
  EXPECT_EQ(l.fatOffset(1), (1u + b.fatSize16) * 512u);
  EXPECT_EQ(l.rootDirOffset(), (1u + 2u * b.fatSize16) * 512u);
  EXPECT_EQ(l.dataOffset(), l.rootDirOffset() + 32u * 512u);
  // Cluster 2 is the first data cluster, so an offset is (cluster - 2) * clusterBytes past the
  // start of the data.
  EXPECT_EQ(l.clusterOffset(2), l.dataOffset());
  EXPECT_EQ(l.clusterOffset(3), l.dataOffset() + 2048u);
  // The state byte lies just before the 0x29 marker: 37 in this form, 65 in the FAT32 form.
  EXPECT_EQ(l.stateByteOffset, 37u);
}

TEST(FatLayout, InconsistentBootSectorsAreRefusedWithAReason) {
  struct Case {
    const char* what;
    Bpb bpb;
    uint64_t deviceBytes;  // 0: exactly the volume
    const char* message;
  };
  // The Bpb is taken by value, so a change made for one case does not leak into f16 or f32, which
  // the other cases share.
  auto with = [](Bpb b, auto change) {
    change(b);
    return b;
  };
  const Bpb f16 = smallLayout(5000);
  const Bpb f32 = fat32Layout(70000);
  // Several values sit right at a limit. Clusters of f32 are numbered 2 to 70001, so root 70002 is
  // the first one outside. Two FAT sectors hold 1024 bytes where 5000 clusters need 10004. A total
  // of 75 sectors is used up by the reserved sector, the tables and the root. Explicit device
  // sizes keep the size check from firing first where the changed field distorts bytesOf.
  const Case cases[] = {
      {"no signature", with(f16, [](Bpb& b) { b.signature = false; }), 0, "no boot-sector signature"},
      {"odd sector size", with(f16, [](Bpb& b) { b.bytesPerSector = 300; }), 1 << 24, "300 bytes per sector"},
      {"zero sectors per cluster", with(f16, [](Bpb& b) { b.sectorsPerCluster = 0; }), 0, "0 sectors per cluster"},
      {"three sectors per cluster", with(f16, [](Bpb& b) { b.sectorsPerCluster = 3; }), 0, "not a power of two"},
      {"huge clusters", with(f16, [](Bpb& b) { b.bytesPerSector = 4096; b.sectorsPerCluster = 128; }), 1ull << 36,
       "at most 262144"},
      {"no reserved sector", with(f16, [](Bpb& b) { b.reserved = 0; }), 0, "0 reserved sectors"},
      {"no FAT", with(f16, [](Bpb& b) { b.fats = 0; }), 0, "0 allocation tables"},
      {"bad media byte", with(f16, [](Bpb& b) { b.media = 0x12; }), 0, "media descriptor 0x12"},
      {"no total", with(f16, [](Bpb& b) { b.totalSectors = 0; }), 1 << 24, "no total sector count"},
      {"no root entries", with(f16, [](Bpb& b) { b.rootEntries = 0; }), 0, "0 entries"},
      {"FAT too small", with(f16, [](Bpb& b) { b.fatSize16 = 2; b.totalSectors = 1 + 4 + 32 + 5000; }), 0,
       "too small for its 5000 clusters"},
      {"no data area", with(f16, [](Bpb& b) { b.totalSectors = 1 + 2u * b.fatSize16 + 32; }), 0, "leave no room"},
      {"past the end of the device", f16, bytesOf(f16) - 512, "the device holds only"},
      {"FAT32 fields with few clusters", fat32Layout(60000), 0, "make it FAT16, but its boot sector has the FAT32"},
      {"FAT16 fields with many clusters", with(smallLayout(65524), [](Bpb& b) { b.totalSectors += 10; }), 0,
       "make it FAT32, but its boot sector has the FAT12/16"},
      {"FAT32 root outside", with(f32, [](Bpb& b) { b.rootCluster = 70002; }), 0, "root directory starts at cluster 70002"},
      {"FAT32 root zero", with(f32, [](Bpb& b) { b.rootCluster = 0; }), 0, "root directory starts at cluster 0"},
      {"FAT32 version", with(f32, [](Bpb& b) { b.version = 0x0100; }), 0, "version is 1.0"},
      {"FAT32 FSInfo outside", with(f32, [](Bpb& b) { b.fsInfo = 40; }), 0, "FSInfo sector 40"},
      {"FAT32 active FAT missing", with(f32, [](Bpb& b) { b.extFlags = 0x80 | 5; }), 0, "active allocation table 5"},
      {"FAT32 with a fixed root", with(f32, [](Bpb& b) { b.rootEntries = 512; }), 0, "fixed root directory of 512"},
  };
  for (const Case& c : cases) {
    const auto s = sector(c.bpb);
    FatLayout layout;
    std::string error;
    const uint64_t device = c.deviceBytes ? c.deviceBytes : bytesOf(c.bpb);
    EXPECT_FALSE(parseBootSector(s.data(), s.size(), device, &layout, &error)) << c.what;
    // A fragment is compared, not the whole message, so the wording around it may change while the
    // stated reason must stay the right one.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": got \"" << error << "\"";
  }
}

// 100 bytes end before the signature at offset 510, so the length has to be refused before that
// offset is read.
TEST(FatLayout, TooShortInputIsRefused) {
  std::vector<uint8_t> s(100, 0);
  FatLayout layout;
  std::string error;
  EXPECT_FALSE(parseBootSector(s.data(), s.size(), 100, &layout, &error));
  EXPECT_NE(error.find("too small"), std::string::npos) << error;
}

TEST(FatLayout, Fat32SpecialsAreRead) {
  Bpb b = fat32Layout(70000);
  b.extFlags = 0x81;  // mirroring off, FAT 1 active
  b.fsInfo = 0xFFFF;  // none
  const auto s = sector(b);
  FatLayout l;
  std::string error;
  ASSERT_TRUE(parseBootSector(s.data(), s.size(), bytesOf(b), &l, &error)) << error;
  EXPECT_EQ(l.activeFat, 1u);
  // Sector 0 is the boot sector itself and can never be FSInfo, so 0 is free to mean that there is
  // none.
  EXPECT_EQ(l.fsInfoSector, 0u);
  EXPECT_EQ(l.rootDirSectors, 0u);
  EXPECT_EQ(l.stateByteOffset, 65u);
  EXPECT_FALSE(l.fixedRoot());
}

}  // namespace
}  // namespace nullvane::fat
