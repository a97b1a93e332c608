#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/fat/fat_table.h"

namespace nullvane::fat {
namespace {

// Fills in the fields directly, so the type is whatever the caller says and need not match the
// cluster count. That lets a FAT32 table of 50 clusters be tested, which no real volume would
// have.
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
  // Rounds up and adds a spare sector, as the entry bits may not fill whole bytes. FAT12 with 4000
  // clusters needs 4002 * 12 / 8 = 6003 bytes, so 12 sectors plus 1.
  l.sectorsPerFat = static_cast<uint32_t>(((clusters + 2ull) * bits / 8 + 511) / 512 + 1);
  return l;
}

// All bytes are zero, so every cluster starts out free. Entries 0 and 1 are zero too, without the
// marks a formatted volume carries there.
FatTable emptyTable(FatType type, uint32_t clusters) {
  const FatLayout l = layoutOf(type, clusters);
  return FatTable(l, std::vector<uint8_t>(l.fatBytes(), 0));
}

TEST(FatTable, Fat12EntriesShareBytes) {
  FatTable t = emptyTable(FatType::Fat12, 100);
  // Entry n starts at byte n * 3 / 2. Entry 2 takes byte 3 and the low half of byte 4; entry 3
  // takes the high half of byte 4 and byte 5. A write must therefore merge with the neighbour's
  // half.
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
  // Entry 5 occupies bytes 20 to 23, little-endian, so the top four of its 32 bits are the high
  // half of byte 23.
  raw[5 * 4 + 3] = 0xA0;  // high nibble of entry 5 set by someone else
  FatTable t(l, std::move(raw));
  EXPECT_EQ(t.get(5), 0u);  // the high bits are not part of the value: free
  t.set(5, 0x0FFFFFFF);
  // The new value supplies the low half 0xF and the 0xA already on disk stays, which gives 0xAF.
  EXPECT_EQ(t.raw()[5 * 4 + 3], 0xAF);
  EXPECT_TRUE(t.isEndOfChain(t.get(5)));
}

TEST(FatTable, AllocationKeepsChainsContiguousAndCountsFreeClusters) {
  for (FatType type : {FatType::Fat12, FatType::Fat16, FatType::Fat32}) {
    FatTable t = emptyTable(type, 50);
    EXPECT_EQ(t.freeCount(), 50u);
    // Passing 0 starts a new chain; passing a chain's last cluster links the new one behind it.
    // Both return the cluster taken.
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
    // Clusters 2, 3 and 4 are neighbours, so walk reports them as a single extent.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].first, 2u);
    EXPECT_EQ(chain[0].count, 3u);

    // Another chain takes 5; the first one then continues after it.
    const uint32_t other = t.allocate(0);
    EXPECT_EQ(other, 5u);
    const uint32_t d = t.allocate(c);
    EXPECT_EQ(d, 6u);
    ASSERT_TRUE(t.walk(a, &chain, &error)) << error;
    // The chain is now 2, 3, 4, 6. Two extents, not three, also show that walk replaces what an
    // earlier call left in the vector.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].first, 6u);

    t.freeChain(chain);
    // The four clusters of the first chain come back, and only cluster 5 of the other chain stays
    // in use: 50 - 1 = 49.
    EXPECT_EQ(t.freeCount(), 49u);
    EXPECT_EQ(t.get(2), 0u);
  }
}

TEST(FatTable, AllocationStopsWhenFullAndWraps) {
  FatTable t = emptyTable(FatType::Fat16, 4);
  EXPECT_EQ(t.allocate(0), 2u);
  EXPECT_EQ(t.allocate(0), 3u);
  // Cluster 2 is free again, but the search goes on from where it last stopped, so 4 and 5 are
  // taken before it.
  t.set(2, 0);
  EXPECT_EQ(t.allocate(0), 4u);
  EXPECT_EQ(t.allocate(0), 5u);
  EXPECT_EQ(t.allocate(0), 2u);  // wrapped round to the freed one
  // 0 means that the table is full. It cannot be confused with a result, since cluster numbers
  // start at 2.
  EXPECT_EQ(t.allocate(0), 0u);
  EXPECT_EQ(t.freeCount(), 0u);
}

TEST(FatTable, DamagedChainsAreReportedNotFollowed) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    const char* message;
  };
  // With 100 clusters the valid numbers are 2 to 101. That makes 0xFFF0 just another number
  // outside, while 0xFFF7 is the FAT16 bad-cluster mark and gets its own message. In "free in the
  // middle" entry 3 is never set, so the link from 2 leads to a zero.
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
  // 1 and 102 are the nearest numbers outside the valid range on either side.
  EXPECT_FALSE(t.walk(1, &chain, &error));
  EXPECT_FALSE(t.walk(102, &chain, &error));
  EXPECT_TRUE(t.walk(0, &chain, &error));  // an empty file has no chain
  EXPECT_TRUE(chain.empty());
}

TEST(FatTable, WalkHonoursALengthCap) {
  FatTable t = emptyTable(FatType::Fat32, 100);
  uint32_t last = 0;
  // The first round passes 0 and opens the chain; the others extend it, giving clusters 2 to 11.
  for (int i = 0; i < 10; ++i) last = t.allocate(last);
  std::vector<Extent> chain;
  std::string error;
  // The cap is inclusive: a chain of ten passes with 10 and fails with 9.
  EXPECT_TRUE(t.walk(2, &chain, &error, 10));
  EXPECT_FALSE(t.walk(2, &chain, &error, 9));
  EXPECT_NE(error.find("longer than 9"), std::string::npos) << error;
}

TEST(FatTable, ChangesMarkTheirSectors) {
  FatTable t = emptyTable(FatType::Fat12, 4000);
  EXPECT_FALSE(t.dirty());
  // 341 * 3 / 2 is 511, the last byte of sector 0, so one change has to mark two sectors.
  t.set(341, 0xFFF);  // bytes 511 and 512: straddles sectors 0 and 1
  EXPECT_EQ(t.dirtySectors(), (std::vector<uint32_t>{0, 1}));
  t.clearDirty();
  t.set(3000, 5);
  // Entry 3000 starts at byte 4500, and 4500 / 512 is 8. Sectors are counted from the start of the
  // table, and clearDirty has dropped the earlier two.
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
  // The flag is the top bit of the 16-bit entry 1, so clearing it turns the high byte at offset 3
  // from 0xFF into 0x7F and touches nothing else there.
  EXPECT_EQ(t.raw()[3], 0x7F);
  t.setCleanBit(true);
  EXPECT_EQ(t.raw()[3], 0xFF);
  EXPECT_EQ(t.freeCount(), 5000u);  // entry 1 is no cluster
}

// Taking clusters by runs must leave the very table that taking them one by
// one leaves: the same chain, the same free count, the same high bits and the
// same sectors to write, whatever the used clusters in the way.
TEST(FatTable, RunsTakeTheClustersOneByOneWouldTake) {
  struct Case {
    const char* what;
    FatType type;
    uint32_t clusters;
    std::vector<uint32_t> used;  // taken by another file before the growth
    uint32_t after;              // the growing file's last cluster (0: a new file)
    uint32_t wanted;
  };
  // In the wrapping case the search starts at 31, takes 31 to 51, wraps and takes 2 to 29: 21 + 28
  // = 49. In "more wanted than free" two of 64 clusters are used, so both ways must stop at 62.
  const Case cases[] = {
      {"empty FAT32, whole volume", FatType::Fat32, 300, {}, 0, 300},
      {"FAT32 around used clusters", FatType::Fat32, 300, {10, 11, 200, 201, 202}, 0, 290},
      {"FAT16 growing a chain past a used one", FatType::Fat16, 500, {2, 3, 9}, 3, 100},
      {"FAT12 entries sharing bytes", FatType::Fat12, 700, {5, 6, 341, 342, 600}, 0, 650},
      {"more wanted than free", FatType::Fat32, 64, {2, 40}, 0, 100},
      {"a run that ends at the last cluster and wraps", FatType::Fat16, 50, {30}, 0, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FatLayout l = layoutOf(c.type, c.clusters);
    std::vector<uint8_t> raw(l.fatBytes(), 0);
    if (c.type == FatType::Fat32) {
      // Gives every seventh entry a non-zero high half, so a run that writes whole 32-bit values
      // would differ from the single-step table.
      for (uint32_t i = 2; i < c.clusters + 2; i += 7) raw[i * 4 + 3] = 0xB0;  // reserved bits set by someone else
    }
    FatTable byRuns(l, raw);
    FatTable oneByOne(l, raw);
    for (FatTable* t : {&byRuns, &oneByOne}) {
      // Each used cluster becomes a chain of its own. When a file is being grown, its last cluster
      // is in this list and so already ends a chain.
      for (uint32_t u : c.used) t->set(u, t->endOfChain());
      if (c.after != 0) t->setNextFreeHint(c.after + 1);
      // Forgets the sectors touched by the setup, so the later comparison covers the growth alone.
      t->clearDirty();
    }
    // The hint sits where a roving search would have left it in the used file.
    if (!c.used.empty() && c.after == 0) {
      byRuns.setNextFreeHint(c.used.front() + 1);
      oneByOne.setNextFreeHint(c.used.front() + 1);
    }

    // When a chain is grown, firstSingle starts as its last cluster and the walk below begins
    // there. For a new file it is 0 until the first allocation names the start.
    uint32_t last = c.after, got = 0, firstSingle = c.after;
    while (got < c.wanted) {
      const uint32_t next = oneByOne.allocate(last);
      if (next == 0) break;
      if (firstSingle == 0) firstSingle = next;
      last = next;
      ++got;
    }
    last = c.after;
    uint32_t taken = 0, firstRuns = c.after;
    while (taken < c.wanted) {
      // Asks for all that is still wanted but may get fewer, as a run ends at the next used
      // cluster. A count of 0 means nothing is free.
      const Extent run = byRuns.allocateRun(last, c.wanted - taken);
      if (run.count == 0) break;
      if (firstRuns == 0) firstRuns = run.first;
      // The next run has to be linked behind this run's last cluster, not its first.
      last = run.first + run.count - 1;
      taken += run.count;
    }
    EXPECT_EQ(taken, got);
    EXPECT_EQ(byRuns.raw(), oneByOne.raw());
    EXPECT_EQ(byRuns.freeCount(), oneByOne.freeCount());
    EXPECT_EQ(byRuns.nextFreeHint(), oneByOne.nextFreeHint());
    EXPECT_EQ(byRuns.dirtySectors(), oneByOne.dirtySectors());

    // Freeing what was taken by extents clears the same entries.
    EXPECT_EQ(firstRuns, firstSingle);
    std::vector<Extent> chainRuns, chainSingle;
    std::string error;
    ASSERT_TRUE(byRuns.walk(firstRuns, &chainRuns, &error)) << error;
    ASSERT_TRUE(oneByOne.walk(firstSingle, &chainSingle, &error)) << error;
    byRuns.clearDirty();
    oneByOne.clearDirty();
    byRuns.freeChain(chainRuns);
    // The reference side frees by writing zero to each entry through set, which keeps the reserved
    // bits. freeChain has to leave the same bytes behind.
    for (const Extent& e : chainSingle) {
      for (uint32_t i = 0; i < e.count; ++i) oneByOne.set(e.first + i, 0);
    }
    EXPECT_EQ(byRuns.raw(), oneByOne.raw());
    EXPECT_EQ(byRuns.freeCount(), oneByOne.freeCount());
    EXPECT_EQ(byRuns.dirtySectors(), oneByOne.dirtySectors());
  }
}

// A table read block by block through a small cache must act exactly as one
// held whole, across block boundaries, while holding only the blocks it
// changed plus a few others.
TEST(FatTable, ABlockCacheActsAsTheWholeTable) {
  const FatLayout l = layoutOf(FatType::Fat32, 3000);
  std::vector<uint8_t> raw(l.fatBytes(), 0);
  for (uint32_t i = 2; i < 3002; i += 5) raw[i * 4 + 3] = 0xA0;  // reserved bits
  uint32_t reads = 0;
  FatTable cached(
      l,
      [&](uint64_t offset, uint8_t* out, size_t length) {
        ++reads;
        std::copy(raw.begin() + static_cast<long>(offset), raw.begin() + static_cast<long>(offset + length), out);
        return 0;
      },
      FatTableCache{512, 2});
  FatTable whole(l, raw);
  // What a flush does: the changed sectors reach the medium, then the table
  // may let their blocks go.
  const auto flush = [&](FatTable& t, bool toMedium) {
    for (uint32_t sector : t.dirtySectors()) {
      size_t n = 512;
      const uint8_t* bytes = t.span(uint64_t{sector} * 512, &n);
      ASSERT_NE(bytes, nullptr);
      ASSERT_EQ(n, 512u);
      if (toMedium) std::copy(bytes, bytes + n, raw.begin() + static_cast<long>(sector) * 512);
    }
    t.clearDirty();
  };
  EXPECT_EQ(cached.freeCount(), whole.freeCount());
  EXPECT_LE(cached.cachedBytes(), 2u * 512);

  for (FatTable* t : {&cached, &whole}) {
    for (uint32_t u : {127u, 128u, 129u, 1000u, 2047u, 2048u, 2049u, 2050u}) t->set(u, t->endOfChain());
    flush(*t, t == &cached);
  }
  EXPECT_LE(cached.cachedBytes(), 2u * 512);
  for (FatTable* t : {&cached, &whole}) {
    uint32_t last = 0, taken = 0;
    while (taken < 2500) {
      const Extent run = t->allocateRun(last, 2500 - taken);
      ASSERT_NE(run.count, 0u);
      last = run.first + run.count - 1;
      taken += run.count;
    }
    t->allocate(last);
  }
  EXPECT_EQ(cached.raw(), whole.raw());
  EXPECT_EQ(cached.dirtySectors(), whole.dirtySectors());
  EXPECT_EQ(cached.freeCount(), whole.freeCount());
  EXPECT_EQ(cached.nextFreeHint(), whole.nextFreeHint());
  // The changed blocks are held until the flush, and only they.
  EXPECT_EQ(cached.heldBytes(), uint64_t{cached.dirtySectors().size()} * 512);
  EXPECT_GT(cached.heldBytes(), 2u * 512);

  std::vector<Extent> a, b;
  std::string error;
  ASSERT_TRUE(cached.walk(2, &a, &error)) << error;
  ASSERT_TRUE(whole.walk(2, &b, &error)) << error;
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_EQ(a[i].count, b[i].count);
  }
  flush(cached, true);
  flush(whole, false);
  EXPECT_EQ(cached.heldBytes(), 0u);
  EXPECT_LE(cached.cachedBytes(), 2u * 512);
  cached.freeChain(a);
  whole.freeChain(b);
  EXPECT_EQ(cached.raw(), whole.raw());
  EXPECT_EQ(cached.dirtySectors(), whole.dirtySectors());
  EXPECT_EQ(cached.freeCount(), whole.freeCount());
  const std::vector<Extent> runsA = cached.freeRuns(), runsB = whole.freeRuns();
  ASSERT_EQ(runsA.size(), runsB.size());
  for (size_t i = 0; i < runsA.size(); ++i) {
    EXPECT_EQ(runsA[i].first, runsB[i].first);
    EXPECT_EQ(runsA[i].count, runsB[i].count);
  }
  EXPECT_GT(reads, 24u);  // blocks were read again after being let go
}

// A table whose reads fail later on hands out nothing and changes nothing:
// an unread entry must never pass for a free one.
TEST(FatTable, AnUnreadableBlockChangesNothing) {
  const FatLayout l = layoutOf(FatType::Fat32, 3000);
  const std::vector<uint8_t> raw(l.fatBytes(), 0);
  bool failing = false;
  FatTable t(
      l,
      [&](uint64_t offset, uint8_t* out, size_t length) {
        if (failing && offset >= 1024) return -EIO;
        std::copy(raw.begin() + static_cast<long>(offset), raw.begin() + static_cast<long>(offset + length), out);
        return 0;
      },
      FatTableCache{512, 2});
  ASSERT_EQ(t.readError(), 0);
  failing = true;
  const Extent run = t.allocateRun(0, 2000);
  EXPECT_EQ(run.count, 0u);
  EXPECT_EQ(t.readError(), -EIO);
  EXPECT_FALSE(t.dirty());
  EXPECT_EQ(t.allocate(0), 0u);
  t.set(2, 3);
  EXPECT_FALSE(t.dirty());
  EXPECT_EQ(t.freeCount(), 3000u);
  std::vector<Extent> chain;
  std::string error;
  EXPECT_FALSE(t.walk(900, &chain, &error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

}  // namespace
}  // namespace nullvane::fat
