// The free clusters after a wipe that wrote a fresh stream, or discarded:
// judged by what a stream is, and discarded ranges named, not failed.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/random_stream.h"
#include "proof/fresh_stream_audit.h"
#include "tests/unit/proof/memory_reader.h"

namespace nullvane {
namespace {

constexpr uint64_t kFree = 1 << 20;  // free clusters at [kFree, 3 * kFree)

struct Medium {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4 << 20, 0);
  AuditReader reader() {
    return test::memoryReader(bytes);
  }
  void stream(uint64_t from, uint64_t length) {
    RandomStream(RandomStream::Key{5}).fill(1, from, bytes.data() + from, length);
  }
};

const std::vector<UnusedArea> kAreas = {{0, 4096, UnusedAreaKind::ReservedSlack},
                                        {kFree, 2 * kFree, UnusedAreaKind::FreeClusters}};

TEST(FreshStreamAudit, AStreamPassesAndEveryKindOfLeftoverIsNamed) {
  struct Case {
    const char* name;
    std::function<void(Medium&)> change;
    uint64_t repeated;
    uint64_t notRandom;
    uint64_t zeros = 0;
  };
  const Case cases[] = {
      {"the stream", [](Medium&) {}, 0, 0},
      {"a block copied", [](Medium& m) { std::memcpy(&m.bytes[kFree + 8192], &m.bytes[kFree], 4096); }, 1, 0},
      // Zeros hold nothing, whole blocks of them or sectors among the stream's.
      {"zeros outside the discarded", [](Medium& m) { std::fill_n(&m.bytes[kFree + 65536], 8192, 0); }, 0, 0, 2},
      {"a sector of zeros", [](Medium& m) { std::fill_n(&m.bytes[kFree + 65536 + 1024], 512, 0); }, 0, 0, 1},
      {"a sector of text among the stream's", [](Medium& m) {
         for (size_t i = 0; i < 512; ++i) m.bytes[kFree + 65536 + i] = static_cast<uint8_t>("old letter "[i % 11]);
       }, 0, 1},
      {"text", [](Medium& m) {
         for (size_t i = 0; i < 4096; ++i) m.bytes[kFree + 4096 + i] = static_cast<uint8_t>("old letter "[i % 11]);
       }, 0, 1},
      {"one random block repeated", [](Medium& m) {
         for (int k = 1; k < 4; ++k) std::memcpy(&m.bytes[kFree + 1024 * k], &m.bytes[kFree], 1024);
       }, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Medium m;
    m.stream(kFree, 2 * kFree);
    c.change(m);
    const FreshStreamFindings found = checkFreeClusters(kAreas, m.reader(), {}, true);
    EXPECT_EQ(found.blocks, 2 * kFree / 4096);
    EXPECT_EQ(found.repeatedBlocks, c.repeated);
    EXPECT_EQ(found.notRandomBlocks, c.notRandom);
    EXPECT_EQ(found.zeroBlocks, c.zeros);
    EXPECT_EQ(found.passed(), c.repeated == 0 && c.notRandom == 0);
  }
}

TEST(FreshStreamAudit, DiscardedRangesAreCountedNotJudged) {
  Medium m;
  m.stream(kFree, 2 * kFree);
  // Discarded: reads back as zeros here, as another device might give anything.
  std::fill_n(&m.bytes[kFree + 65536], 131072, 0);
  const std::vector<ByteRange> discarded = {{kFree + 65536, 131072}};
  const FreshStreamFindings found = checkFreeClusters(kAreas, m.reader(), discarded, true);
  EXPECT_TRUE(found.passed());
  EXPECT_EQ(found.discardedBytes, 131072u);
  EXPECT_EQ(found.blocks, (2 * kFree - 131072) / 4096);
  EXPECT_EQ(checkFreeClusters(kAreas, m.reader(), discarded, false).discardedBytes, 131072u);

  const auto left = withoutDiscarded(kAreas, discarded);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], kAreas[0]);
  EXPECT_EQ(left[1], (UnusedArea{kFree, 65536, UnusedAreaKind::FreeClusters}));
  EXPECT_EQ(left[2], (UnusedArea{kFree + 65536 + 131072, 2 * kFree - 65536 - 131072, UnusedAreaKind::FreeClusters}));
}

TEST(FreshStreamAudit, AFailedReadEndsTheCheckWithItsReason) {
  Medium m;
  const std::vector<UnusedArea> past = {{3 * kFree, 4 * kFree, UnusedAreaKind::FreeClusters}};
  const FreshStreamFindings found = checkFreeClusters(past, m.reader(), {}, true);
  EXPECT_TRUE(found.readFailed);
  EXPECT_EQ(found.error, "past the end");
  EXPECT_FALSE(found.passed());
}

}  // namespace
}  // namespace nullvane
