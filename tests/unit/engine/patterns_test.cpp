/*
 * Checks the erasing pattern table, the buffers built from it, the random source behind them and
 * the spacing of progress updates. A parameterized test compares table rows with literal texts,
 * write counts and random flags, and later tests expand chosen rows through makePassBuffers and
 * inspect the bytes. Random draws come from one shared PatternRandom instance, so a test that
 * needs known values seeds it right before drawing. The cadence test takes a plain block-by-block
 * count as its reference and requires the bulk calculation to give the same update positions.
 */
#include "engine/patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/progress_cadence.h"

namespace nullvane {
namespace {

struct PatternCase {
  // Position in the pattern table. The buffer tests below pick rows by the same fixed positions,
  // so reordering the table breaks them too.
  int index;
  const char* text;
  // Length of the pass list, which can exceed the named count: row 5 writes 8 times while its name
  // says 7.
  size_t writes;
  bool random;
  int named;  // the passes the list text counts
};

class PatternTableTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTableTest, ListTextPassCountAndRandomness) {
  const PatternCase& c = GetParam();
  const ErasingPattern& pattern = erasingPatterns()[static_cast<size_t>(c.index)];
  EXPECT_EQ(pattern.listText, c.text);
  EXPECT_EQ(pattern.passes.size(), c.writes);
  EXPECT_EQ(pattern.drawsRandom, c.random);
  // drawsRandom is a field beside the pass list, so the two could drift apart; deriving the answer
  // from the pass kinds ties them together.
  bool anyRandomPass = std::any_of(pattern.passes.begin(), pattern.passes.end(), [](const PassSpec& p) {
    return p.kind == PassKind::RandomBytes || p.kind == PassKind::RandomValue;
  });
  EXPECT_EQ(anyRandomPass, c.random);
  // What the report and the texts call the pattern's passes is what its
  // name says; its writes per block are told apart.
  EXPECT_EQ(pattern.namedPasses(), c.named);
  const std::string text(pattern.listText);
  const bool one = text.rfind("One Pass", 0) == 0;
  // The opening parenthesis anchors the number, so a count of 5 cannot match inside "(35 passes".
  // One-pass names carry no such count and are let through by their prefix.
  EXPECT_TRUE(one || text.find("(" + std::to_string(c.named) + " passes") != std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    AllSeven, PatternTableTest,
    ::testing::Values(PatternCase{0, "One Pass Zeros (quick)", 1, false, 1},
                      PatternCase{1, "One Pass Random (quick)", 1, true, 1},
                      PatternCase{2, "Russian GOST P50739-95 (2 passes - quick)", 2, true, 2},
                      PatternCase{3, "British HMG IS5 (3 passes - slow)", 3, true, 3},
                      PatternCase{4, "US Department of Defense DoD 5220.22-M(E) (3 passes - slow)", 3, true, 3},
                      PatternCase{5, "US Department of Defense DoD 5220.22-M(ECE) (7 passes - very slow)", 8, false, 7},
                      PatternCase{6, "Peter Guttman (35 passes - extremely slow)", 35, true, 35}));

bool allBytes(const PassBuffer& b, uint8_t v) {
  return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

bool isTriplet(const PassBuffer& b, uint8_t x, uint8_t y, uint8_t z) {
  const uint8_t t[3] = {x, y, z};
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != t[i % 3]) return false;
  }
  // 1023 is 3 * 341 and 63 is 3 * 21, so a new triplet starts at both and x must stand there. The
  // buffer needs at least 1024 bytes for the first index.
  return b[1023] == x && b[63] == x;
}

TEST(PatternBuffers, FixedPatternsHoldTheirBytes) {
  PatternRandom& random = PatternRandom::instance();
  auto zeros = makePassBuffers(erasingPatterns()[0], random);
  ASSERT_EQ(zeros.size(), 1u);
  EXPECT_TRUE(allBytes(zeros[0], 0x00));

  auto hmg = makePassBuffers(erasingPatterns()[3], random);
  EXPECT_TRUE(allBytes(hmg[0], 0x00));
  EXPECT_TRUE(allBytes(hmg[1], 0xFF));

  auto ece = makePassBuffers(erasingPatterns()[5], random);
  // Each value is followed by its complement, 0x00 then 0xFF and 0x55 then 0xAA, and the group of
  // four runs twice.
  const uint8_t order[8] = {0x00, 0xFF, 0x55, 0xAA, 0x00, 0xFF, 0x55, 0xAA};
  ASSERT_EQ(ece.size(), 8u);
  for (size_t k = 0; k < 8; ++k) EXPECT_TRUE(allBytes(ece[k], order[k])) << "pass " << k + 1;
}

TEST(PatternBuffers, RandomBytesNeverHold0xFFAndComplementRuleHolds) {
  PatternRandom& random = PatternRandom::instance();
  // A fixed seed makes the draws repeatable, so the distinct-value count below cannot vary from
  // run to run.
  random.seed(12345);
  auto dod = makePassBuffers(erasingPatterns()[4], random);
  ASSERT_EQ(dod.size(), 3u);
  std::set<uint8_t> seen;
  for (size_t i = 0; i < kPassBufferSize; ++i) {
    EXPECT_NE(dod[0][i], 0xFF);
    EXPECT_NE(dod[2][i], 0xFF);
    // With first-pass bytes limited to 0..254, the complement stays within 1..255: 254 becomes 1
    // and 0 becomes 255.
    EXPECT_EQ(dod[1][i], 255 - dod[0][i]);
    EXPECT_GE(dod[1][i], 1);
    seen.insert(dod[0][i]);
  }
  EXPECT_GT(seen.size(), 200u);  // bytes drawn one by one, not one value
  EXPECT_NE(dod[0], dod[2]);     // the third pass is a second, independent set
}

TEST(PatternBuffers, GutmannTableAndItsSevenDrawsInPassOrder) {
  PatternRandom& random = PatternRandom::instance();
  random.seed(777);
  auto passes = makePassBuffers(erasingPatterns()[6], random);
  ASSERT_EQ(passes.size(), 35u);
  // Seeding again replays the draws makePassBuffers made. This matches only if it draws once for
  // each random pass, in pass order, and nothing else draws in between.
  random.seed(777);
  std::vector<uint8_t> draws;
  for (int i = 0; i < 7; ++i) draws.push_back(random.draw());

  // Pass numbers count from 1, hence the - 1 when indexing. These seven and the 28 fixed rows
  // below make up all 35 passes.
  const int randomPasses[7] = {2, 3, 4, 32, 33, 34, 35};
  for (int i = 0; i < 7; ++i) {
    const PassBuffer& b = passes[static_cast<size_t>(randomPasses[i] - 1)];
    EXPECT_TRUE(allBytes(b, draws[static_cast<size_t>(i)])) << "pass " << randomPasses[i];
    EXPECT_LE(b[0], 0xFE);
  }
  struct Fixed {
    int pass;
    int kind;  // 0 constant, 3 triplet
    uint8_t x, y, z;
  };
  // For constant rows y and z are unused. Passes 10 to 25 climb by 0x11 from 0x00, so pass 18
  // holds 8 * 0x11 = 0x88.
  const Fixed fixed[] = {
      {1, 3, 0x92, 0x49, 0x24}, {5, 0, 0x55, 0, 0},    {6, 0, 0xAA, 0, 0},       {7, 3, 0x92, 0x49, 0x24},
      {8, 3, 0x49, 0x24, 0x92}, {9, 3, 0x24, 0x92, 0x49}, {10, 0, 0x00, 0, 0},   {11, 0, 0x11, 0, 0},
      {12, 0, 0x22, 0, 0},      {13, 0, 0x33, 0, 0},    {14, 0, 0x44, 0, 0},      {15, 0, 0x55, 0, 0},
      {16, 0, 0x66, 0, 0},      {17, 0, 0x77, 0, 0},    {18, 0, 0x88, 0, 0},      {19, 0, 0x99, 0, 0},
      {20, 0, 0xAA, 0, 0},      {21, 0, 0xBB, 0, 0},    {22, 0, 0xCC, 0, 0},      {23, 0, 0xDD, 0, 0},
      {24, 0, 0xEE, 0, 0},      {25, 0, 0xFF, 0, 0},    {26, 3, 0x92, 0x49, 0x24}, {27, 3, 0x49, 0x24, 0x92},
      {28, 3, 0x24, 0x92, 0x49}, {29, 3, 0x6D, 0xB6, 0x55}, {30, 3, 0xB6, 0x55, 0x6D}, {31, 3, 0x55, 0x6D, 0xB6},
  };
  for (const Fixed& f : fixed) {
    const PassBuffer& b = passes[static_cast<size_t>(f.pass - 1)];
    if (f.kind == 0) {
      EXPECT_TRUE(allBytes(b, f.x)) << "pass " << f.pass;
    } else {
      EXPECT_TRUE(isTriplet(b, f.x, f.y, f.z)) << "pass " << f.pass;
    }
  }
}

TEST(PatternRandomTest, DrawsCoverZeroTo254AndNever255) {
  PatternRandom& random = PatternRandom::instance();
  random.seedFromClock();
  // 256 slots, so that a forbidden 255 would be counted and reported instead of indexing past the
  // end.
  std::vector<int> counts(256, 0);
  for (int i = 0; i < 255 * 400; ++i) ++counts[random.draw()];
  EXPECT_EQ(counts[255], 0);
  for (int v = 0; v < 255; ++v) {
    // The clock seed differs between runs, so the limits are wide: the standard deviation is about
    // 20 around 400, which puts both more than seven deviations away.
    EXPECT_GT(counts[static_cast<size_t>(v)], 250) << v;  // about 400 each if uniform
    EXPECT_LT(counts[static_cast<size_t>(v)], 600) << v;
  }
}

TEST(PatternRandomTest, SeedingRestartsTheSequence) {
  PatternRandom& random = PatternRandom::instance();
  auto take = [&] {
    std::vector<uint8_t> v;
    for (int i = 0; i < 64; ++i) v.push_back(random.draw());
    return v;
  };
  random.seed(99);
  auto a = take();
  random.seed(99);
  EXPECT_EQ(take(), a);
  random.seedFromClock();
  auto b = take();
  // Only 64 draws separate the two clock seedings, so even seeds taken this close together must
  // give different sequences.
  random.seedFromClock();
  EXPECT_NE(take(), b);
}

// Per block, as the fill's rule reads: check, maybe update, then count.
std::vector<int64_t> updatesBlockByBlock(int32_t step, int64_t blocks) {
  std::vector<int64_t> at;
  int64_t counter = 0;
  for (int64_t block = 1; block <= blocks; ++block) {
    // The check comes before the count. With step 256, block 256 only brings the counter to 256
    // and block 257 updates; that block then counts as the first of the next step, giving 513.
    if (counter == step) {
      at.push_back(block);
      counter = 0;
    }
    ++counter;
  }
  return at;
}

std::vector<int64_t> updatesInBulk(int32_t step, const std::vector<int64_t>& runs) {
  ProgressCadence cadence(step);
  std::vector<int64_t> at;
  int64_t done = 0;
  for (int64_t run : runs) {
    while (run > 0) {
      const int64_t next = cadence.blocksToNextUpdate();
      // A run shorter than the distance holds no update, so its blocks are only credited to the
      // cadence. A run equal to the distance ends exactly on an update and takes the path below.
      if (run < next) {
        cadence.pass(run);
        done += run;
        break;
      }
      done += next;
      run -= next;
      // The update falls on the last block of the stretch just added. With step 16, a fresh
      // cadence must answer 17 and, after updated(), 16, giving 17, 33, 49.
      at.push_back(done);
      cadence.updated();
    }
  }
  return at;
}

TEST(ProgressCadenceTest, FirstUpdateAfterStepPlusOneBlocksThenEveryStep) {
  struct Case {
    int32_t step;
    std::vector<int64_t> first;
  };
  const Case cases[] = {{256, {257, 513, 769, 1025}}, {16, {17, 33, 49, 65}}};
  for (const Case& c : cases) {
    // step * 4 + 1 blocks end exactly on the fourth update, 1025 for step 256 and 65 for step 16.
    auto at = updatesBlockByBlock(c.step, c.step * 4 + 1);
    EXPECT_EQ(at, c.first) << "step " << c.step;
    // Runs of any length give the same updates as counting block by block.
    const std::vector<int64_t> runs = {1, 255, 1, 1000, 8192, 17, 3, 65536};
    // With step 256, the first two runs stop at block 256, one short of an update, and the third,
    // a single block, is the update at 257. The run of 8192 spans many updates at once.
    int64_t total = 0;
    for (int64_t r : runs) total += r;
    EXPECT_EQ(updatesInBulk(c.step, runs), updatesBlockByBlock(c.step, total)) << "step " << c.step;
  }
}

}  // namespace
}  // namespace nullvane
