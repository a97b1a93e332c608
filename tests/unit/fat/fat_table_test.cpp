#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fat/fat_table.h"

namespace nullvane::fat {
namespace {

FatLayout layoutOf(FatType type, uint32_t clusters) {
  FatLayout l;
  l.type = type;
  l.bytesPerSector = 512;
  l.sectorsPerCluster = 1;
  l.clusterBytes = 512;
  l.reservedSectors = 1;
  l.fatCount = 2;
  l.clusterCount = clusters;
  const unsigned bits = type == FatType::Fat12 ? 12 : type == FatType::Fat16 ? 16 : 32;
  l.sectorsPerFat = static_cast<uint32_t>(((clusters + 2ull) * bits / 8 + 511) / 512 + 1);
  return l;
}

FatTable emptyTable(FatType type, uint32_t clusters) {
  const FatLayout l = layoutOf(type, clusters);
  return FatTable(l, std::vector<uint8_t>(l.fatBytes(), 0));
}

TEST(FatTable, Fat12EntriesShareBytes) {
  FatTable t = emptyTable(FatType::Fat12, 100);
  t.set(2, 0x123);
  t.set(3, 0x456);
  // Entries 2 and 3 occupy bytes 3..5: 0x23, 0x61, 0x45.
  EXPECT_EQ(t.raw()[3], 0x23);
  EXPECT_EQ(t.raw()[4], 0x61);
  EXPECT_EQ(t.raw()[5], 0x45);
  EXPECT_EQ(t.get(2), 0x123u);
  EXPECT_EQ(t.get(3), 0x456u);
  t.set(3, 0);  // clearing one half leaves the other
  EXPECT_EQ(t.get(2), 0x123u);
  EXPECT_EQ(t.get(3), 0u);
  EXPECT_EQ(t.raw()[4], 0x01);
}

TEST(FatTable, Fat32KeepsTheReservedHighBits) {
  const FatLayout l = layoutOf(FatType::Fat32, 1000);
  std::vector<uint8_t> raw(l.fatBytes(), 0);
  raw[5 * 4 + 3] = 0xA0;  // high nibble of entry 5 set by someone else
  FatTable t(l, std::move(raw));
  EXPECT_EQ(t.get(5), 0u);  // the high bits are not part of the value: free
  t.set(5, 0x0FFFFFFF);
  EXPECT_EQ(t.raw()[5 * 4 + 3], 0xAF);
  EXPECT_TRUE(t.isEndOfChain(t.get(5)));
}

TEST(FatTable, AllocationKeepsChainsContiguousAndCountsFreeClusters) {
  for (FatType type : {FatType::Fat12, FatType::Fat16, FatType::Fat32}) {
    FatTable t = emptyTable(type, 50);
    EXPECT_EQ(t.freeCount(), 50u);
    const uint32_t a = t.allocate(0);
    const uint32_t b = t.allocate(a);
    const uint32_t c = t.allocate(b);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 3u);
    EXPECT_EQ(c, 4u);
    EXPECT_EQ(t.freeCount(), 47u);
    std::vector<Extent> chain;
    std::string error;
    ASSERT_TRUE(t.walk(a, &chain, &error)) << error;
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].first, 2u);
    EXPECT_EQ(chain[0].count, 3u);

    // Another chain takes 5; the first one then continues after it.
    const uint32_t other = t.allocate(0);
    EXPECT_EQ(other, 5u);
    const uint32_t d = t.allocate(c);
    EXPECT_EQ(d, 6u);
    ASSERT_TRUE(t.walk(a, &chain, &error)) << error;
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].first, 6u);

    t.freeChain(chain);
    EXPECT_EQ(t.freeCount(), 49u);
    EXPECT_EQ(t.get(2), 0u);
  }
}

TEST(FatTable, AllocationStopsWhenFullAndWraps) {
  FatTable t = emptyTable(FatType::Fat16, 4);
  EXPECT_EQ(t.allocate(0), 2u);
  EXPECT_EQ(t.allocate(0), 3u);
  t.set(2, 0);
  EXPECT_EQ(t.allocate(0), 4u);
  EXPECT_EQ(t.allocate(0), 5u);
  EXPECT_EQ(t.allocate(0), 2u);  // wrapped round to the freed one
  EXPECT_EQ(t.allocate(0), 0u);
  EXPECT_EQ(t.freeCount(), 0u);
}

TEST(FatTable, DamagedChainsAreReportedNotFollowed) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    const char* message;
  };
  const Case cases[] = {
      {"loop", {{2, 3}, {3, 4}, {4, 2}}, "loop"},
      {"self loop", {{2, 2}}, "loop"},
      {"outside", {{2, 3}, {3, 9000}}, "cluster 9000, outside"},
      {"reserved value", {{2, 0xFFF0}}, "outside"},
      {"free in the middle", {{2, 3}}, "free instead of a link"},
      {"bad cluster", {{2, 0xFFF7}}, "marked bad"},
  };
  for (const Case& c : cases) {
    FatTable t = emptyTable(FatType::Fat16, 100);
    for (auto [cluster, value] : c.entries) t.set(cluster, value);
    std::vector<Extent> chain;
    std::string error;
    EXPECT_FALSE(t.walk(2, &chain, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  FatTable t = emptyTable(FatType::Fat16, 100);
  std::vector<Extent> chain;
  std::string error;
  EXPECT_FALSE(t.walk(1, &chain, &error));
  EXPECT_FALSE(t.walk(102, &chain, &error));
  EXPECT_TRUE(t.walk(0, &chain, &error));  // an empty file has no chain
  EXPECT_TRUE(chain.empty());
}

TEST(FatTable, WalkHonoursALengthCap) {
  FatTable t = emptyTable(FatType::Fat32, 100);
  uint32_t last = 0;
  for (int i = 0; i < 10; ++i) last = t.allocate(last);
  std::vector<Extent> chain;
  std::string error;
  EXPECT_TRUE(t.walk(2, &chain, &error, 10));
  EXPECT_FALSE(t.walk(2, &chain, &error, 9));
  EXPECT_NE(error.find("longer than 9"), std::string::npos) << error;
}

TEST(FatTable, ChangesMarkTheirSectors) {
  FatTable t = emptyTable(FatType::Fat12, 4000);
  EXPECT_FALSE(t.dirty());
  t.set(341, 0xFFF);  // bytes 511 and 512: straddles sectors 0 and 1
  EXPECT_EQ(t.dirtySectors(), (std::vector<uint32_t>{0, 1}));
  t.clearDirty();
  t.set(3000, 5);
  EXPECT_EQ(t.dirtySectors(), (std::vector<uint32_t>{8}));
}

TEST(FatTable, CleanBitLivesInEntryOne) {
  const FatLayout l = layoutOf(FatType::Fat16, 5000);
  std::vector<uint8_t> raw(l.fatBytes(), 0);
  raw[2] = 0xFF;
  raw[3] = 0xFF;
  FatTable t(l, raw);
  EXPECT_TRUE(t.cleanBit());
  t.setCleanBit(false);
  EXPECT_FALSE(t.cleanBit());
  EXPECT_EQ(t.raw()[3], 0x7F);
  t.setCleanBit(true);
  EXPECT_EQ(t.raw()[3], 0xFF);
  EXPECT_EQ(t.freeCount(), 5000u);  // entry 1 is no cluster
}

}  // namespace
}  // namespace nullvane::fat
