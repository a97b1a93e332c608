#include "engine/wiper_u.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <regex>
#include <set>

#include "engine/pass_writer.h"
#include "engine/patterns.h"
#include "tests/unit/engine/engine_doubles.h"
#include "tests/unit/engine/wiper_test_support.h"

namespace nullvane {
namespace {

using test::FakeVolume;
using test::JobRig;
using test::TestWindow;
using namespace std::chrono_literals;
using namespace test::wiper;

// ----------------------------------------------------------------- patterns

struct PatternRun {
  int pattern;
  DriveType type;
  uint32_t block;
};

class PatternJobTest : public ::testing::TestWithParam<PatternRun> {};

// Rebuilds, per pass, the block of B bytes the pass wrote everywhere (one
// buffer for the whole fill), failing on any position that disagrees, and
// counts the bytes the extents cover.
void rebuildPassBlocks(JobRig& rig, const test::ClosedFile& file, size_t n, uint64_t b,
                       std::vector<std::vector<int>>& seen, uint64_t& covered) {
  seen.assign(n, std::vector<int>(b, -1));
  covered = 0;
  for (const auto& [start, extent] : file.extents) {
    ASSERT_EQ(extent.history.size(), n) << "writes at " << start;
    for (size_t k = 0; k + 1 < n; ++k) {
      EXPECT_LT(extent.history[k].syncs, extent.history[k + 1].syncs)
          << "pass " << k + 1 << " at " << start << " was not synced before pass " << k + 2;
    }
    for (size_t k = 0; k < n; ++k) {
      const auto& content = rig.volume->content(extent.history[k].content);
      ASSERT_FALSE(content.empty()) << "a write that does not repeat every block";
      for (uint64_t x = start; x < extent.end && x < start + b; ++x) {
        int& slot = seen[k][x % b];
        const int value = content[x % b];
        if (slot >= 0) {
          ASSERT_EQ(slot, value) << "pass " << k + 1 << " differs between blocks";
        }
        slot = value;
      }
    }
    covered += extent.end - start;
  }
}

// Pass k's block holds what the pass's kind promises; `blockOf` gives any
// pass's block, for the complement.
void expectPassBlock(const PassSpec& pass, size_t k, const std::vector<uint8_t>& bytes,
                     const std::function<std::vector<uint8_t>(size_t)>& blockOf) {
  const size_t b = bytes.size();
  for (size_t i = 0; i < b; ++i) {
    switch (pass.kind) {
      case PassKind::Constant:
        ASSERT_EQ(bytes[i], pass.a) << "pass " << k + 1;
        break;
      case PassKind::Triplet: {
        const uint8_t t[3] = {pass.a, pass.b, pass.c};
        ASSERT_EQ(bytes[i], t[i % 3]) << "pass " << k + 1;
        break;
      }
      case PassKind::RandomBytes:
        ASSERT_NE(bytes[i], 0xFF) << "pass " << k + 1;
        break;
      case PassKind::RandomValue:
        ASSERT_EQ(bytes[i], bytes[0]) << "pass " << k + 1;
        ASSERT_NE(bytes[i], 0xFF);
        break;
      case PassKind::ComplementOf:
        ASSERT_EQ(bytes[i], 255 - blockOf(static_cast<size_t>(pass.source))[i]) << "pass " << k + 1;
        break;
    }
  }
  if (pass.kind == PassKind::Triplet) {
    EXPECT_EQ(bytes[b - 1], pass.a) << "a block ends on the triplet's first byte";
  }
}

TEST_P(PatternJobTest, EveryBlockGetsEachPassInOrderAndKeepsTheLast) {
  const PatternRun& r = GetParam();
  const ErasingPattern& pattern = erasingPatterns()[static_cast<size_t>(r.pattern)];
  const size_t n = pattern.passes.size();
  const uint64_t b = r.block;
  // Clusters of 12 KiB do not divide a run, so the stopped file ends inside
  // a cluster and its slack must be overwritten too.
  FakeVolume::Config config = volumeOf(64 << 20, r.block);
  config.clusterSize = 12288;
  JobRig rig(config, r.type);
  // Stop once the first run's last pass has been written (one write per
  // pass): the run is complete and its update sees the stop.
  rig.volume->afterWrite = [&] {
    if (rig.volume->writeCalls == n) rig.window.requestStop();
  };
  ASSERT_TRUE(rig.run(r.pattern));
  expectCompletedLog(rig.window, r.pattern, {"Canceled.", kPartlyErased});
  expectFinished(rig, true);

  ASSERT_EQ(rig.volume->closed.size(), 1u);
  const test::ClosedFile& file = rig.volume->closed[0];
  EXPECT_EQ(file.size, PassWriter::kFirstRunBytes) << "the run completes, nothing after it";
  const uint64_t clusterEnd = (file.size + 12287) / 12288 * 12288;
  ASSERT_GT(clusterEnd, file.size);

  std::vector<std::vector<int>> seen;
  uint64_t covered = 0;
  ASSERT_NO_FATAL_FAILURE(rebuildPassBlocks(rig, file, n, b, seen, covered));
  EXPECT_EQ(covered, clusterEnd) << "every byte up to the end of the last cluster";

  auto block = [&](size_t k) {
    std::vector<uint8_t> out;
    for (int v : seen[k]) out.push_back(static_cast<uint8_t>(v));
    return out;
  };
  for (size_t k = 0; k < n; ++k) {
    ASSERT_NO_FATAL_FAILURE(expectPassBlock(pattern.passes[k], k, block(k), block));
  }
  if (r.pattern == 4) {
    EXPECT_NE(block(2), block(0)) << "the third pass is drawn anew";
  }
  if (r.pattern == 1 || r.pattern == 2) {
    const auto last = block(n - 1);
    const std::set<uint8_t> distinct(last.begin(), last.end());
    EXPECT_GT(distinct.size(), b == 1024 ? 200u : 16u) << "random bytes, not one value";
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllPatterns, PatternJobTest,
    ::testing::Values(PatternRun{0, DriveType::Fixed, 1024}, PatternRun{1, DriveType::Fixed, 1024},
                      PatternRun{2, DriveType::Fixed, 1024}, PatternRun{3, DriveType::Fixed, 1024},
                      PatternRun{4, DriveType::Fixed, 1024}, PatternRun{5, DriveType::Fixed, 1024},
                      PatternRun{6, DriveType::Fixed, 1024}, PatternRun{1, DriveType::Removable, 64},
                      PatternRun{4, DriveType::Removable, 64}, PatternRun{5, DriveType::Removable, 64},
                      PatternRun{6, DriveType::Removable, 64}),
    [](const ::testing::TestParamInfo<PatternRun>& run) {
      return "Pattern" + std::to_string(run.param.pattern) + "Block" + std::to_string(run.param.block);
    });

// ------------------------------------------------------ on the drive's time

// Drives of very different speeds, timed by the volume's own clock (every
// write and sync spends its share of simulated time): a pass of a run takes
// about a second there, so the bar and its figures move about once a second,
// and a Stop ends the fill after the write in progress.
TEST(WipeJob, RunsFollowTheDrivesPaceSoProgressAndStopComeWithinASecond) {
  struct Case {
    const char* name;
    double bytesPerSecond;
    int pattern;
    int64_t available;
    DriveType type;
    std::chrono::milliseconds stopAt;  // of drive time
  };
  const Case cases[] = {
      {"8 MB/s, 35 passes", 8e6, 6, 96 << 20, DriveType::Fixed, 20s},
      {"256 KB/s floppy, 8 writes", 256e3, 5, 4 << 20, DriveType::Removable, 30s},
      {"1 MB/s, one pass", 1e6, 0, 64 << 20, DriveType::Fixed, 12s},
      {"400 MB/s, 3 passes", 400e6, 3, int64_t{6} << 30, DriveType::Fixed, 15s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolume::Config config = volumeOf(c.available, c.type == DriveType::Removable ? 64 : 1024);
    config.bytesPerSecond = c.bytesPerSecond;
    config.syncTime = 5ms;
    config.recordContent = false;
    JobRig rig(config, c.type);
    std::vector<std::chrono::nanoseconds> moves;  // drive time of each bar position during the fill
    std::optional<std::chrono::nanoseconds> canceledAt;
    rig.window.onUiCall = [&](const std::string& what) {
      if (what == "setProgressPosition" && rig.window.wipeRunning && !canceledAt) {
        moves.push_back(rig.volume->elapsed());
      }
      if (what == "AddTaskLog" && rig.window.log.back().text == "Canceled.") canceledAt = rig.volume->elapsed();
    };
    std::optional<std::chrono::nanoseconds> stoppedAt;
    rig.volume->afterWrite = [&] {
      if (!stoppedAt && rig.volume->elapsed() >= c.stopAt) {
        stoppedAt = rig.volume->elapsed();
        rig.window.requestStop();
      }
    };
    ASSERT_TRUE(rig.run(c.pattern));
    expectCompletedLog(rig.window, c.pattern, {"Canceled.", kPartlyErased});
    expectFinished(rig, true);
    ASSERT_TRUE(stoppedAt && canceledAt);
    // The write under way when Stop came ends; nothing is written after it.
    const auto oneWrite = std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(PassWriter::kWriteBytes) * 1e9 / c.bytesPerSecond));
    EXPECT_LE(*canceledAt - *stoppedAt, oneWrite) << "Canceled. after a Stop";
    ASSERT_GE(moves.size(), 4u);
    std::vector<std::chrono::nanoseconds> gaps;
    gaps.push_back(moves.front());
    for (size_t i = 1; i < moves.size(); ++i) gaps.push_back(moves[i] - moves[i - 1]);
    gaps.push_back(*canceledAt - moves.back());
    for (size_t i = 0; i < gaps.size(); ++i) {
      EXPECT_LE(gaps[i], 1100ms) << "the bar stood still before move " << i;
    }
    // Larger runs on faster drives, smaller on slower ones: once the runs
    // have found the pace, a pass takes most of a second, however fast.
    std::vector<std::chrono::nanoseconds> sorted(gaps.begin(), gaps.end() - 1);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted[sorted.size() / 2], 500ms) << "the median time between moves";
  }
}

}  // namespace
}  // namespace nullvane
