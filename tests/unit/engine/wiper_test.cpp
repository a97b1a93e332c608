#include "engine/wiper_u.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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

// -------------------------------------------------------------- log and state

TEST(WipeJob, CompletedJobLogsItsLinesAndLeavesAFullBar) {
  JobRig rig(volumeOf(3 << 20));
  ASSERT_TRUE(rig.run(0));
  expectCompletedLog(rig.window, 0);
  for (const auto& line : rig.window.log) EXPECT_EQ(line.icon, 0) << line.text;
  expectFinished(rig, false);
  EXPECT_EQ(rig.window.maxima.front(), 3 * 1024) << "BeginProgress: total free / 1024";
  EXPECT_EQ(rig.registry.policyHistory, (std::vector<std::optional<uint32_t>>{1u, 0u, std::nullopt}));
}

// The time from the confirmation to the end of the fill, on the stop watch
// the job stops: hours, minutes and seconds of two digits each, the hours
// written in full from a day on.
TEST(WipeJob, ElapsedTimeLineShowsTheStopWatchsTime) {
  struct Case {
    std::chrono::milliseconds run;
    const char* line;
  };
  const Case cases[] = {
      {1h + 7min + 42s, "Elapsed Time: 01:07:42"},
      {1h + 7min + 42s + 999ms, "Elapsed Time: 01:07:42"},
      {24h, "Elapsed Time: 24:00:00"},
      {25h + 3min + 7s, "Elapsed Time: 25:03:07"},
      {100h + 59min + 59s, "Elapsed Time: 100:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    JobRig rig(volumeOf(3 << 20));
    TssStopWatch::Clock::duration passed{};
    rig.window.useClock([&passed] { return TssStopWatch::Clock::time_point(passed); });
    passed = c.run;  // the wizard and the format took this long; the fill no time
    ASSERT_TRUE(rig.run(0));
    const std::vector<std::string> lines = texts(rig.window);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.line);
    EXPECT_EQ(lines.back(), "Completed.");
  }
}

TEST(WipeJob, TooLittleFreeSpaceWritesNothingAndNeverShowsStop) {
  JobRig rig(volumeOf(0));
  bool everRunning = false;
  rig.window.onUiCall = [&](const std::string&) { everRunning = everRunning || rig.window.wipeRunning; };
  ASSERT_TRUE(rig.run(1));
  expectCompletedLog(rig.window, 1);
  EXPECT_FALSE(everRunning);
  EXPECT_EQ(rig.window.maxima, std::vector<int32_t>{100}) << "only FinishJob sets a range";
  EXPECT_TRUE(rig.volume->closed.empty());
  expectFinished(rig, false);
}

TEST(WipeJob, ProgressDivisorAndMaximumRoundHalvesToEven) {
  struct Case {
    int64_t totalBytes;
    int64_t reserve;
    int32_t maximum;
  };
  const int64_t mib = 1 << 20;
  const Case cases[] = {
      {1000000000, 0, 1024},        // 1 MiB / 1024
      {1000000001, 0, 102},         // 1 MiB / 10240 = 102.4
      {1000000000, 512, 1024},      // 1024.5 -> 1024
      {1000000000, 1536, 1026},     // 1025.5 -> 1026
      {1000000001, 5120, 102},      // 102.9 -> 103? no: (1 MiB + 5120) / 10240 = 102.9 -> 103
  };
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    FakeVolume::Config config = volumeOf(mib);
    config.totalBytes = c.totalBytes;
    config.reserve = c.reserve;
    JobRig rig(config);
    ASSERT_TRUE(rig.run(0));
    ASSERT_FALSE(rig.window.maxima.empty());
    EXPECT_EQ(rig.window.maxima.front(), c.maximum) << "case " << i;
  }
  FakeVolume::Config config = volumeOf(mib);
  config.totalBytes = cases[4].totalBytes;
  config.reserve = cases[4].reserve;
  JobRig rig(config);
  ASSERT_TRUE(rig.run(0));
  EXPECT_EQ(rig.window.maxima.front(), 103);
}

// ---------------------------------------------------------- files and sizes

TEST(WipeJob, FillFilesAreNamedNumberedSizedAndHidden) {
  struct Case {
    DriveType type;
    uint32_t block;
    uint64_t fullSize;
  };
  for (const Case c : {Case{DriveType::Fixed, 1024, 2147484672u}, Case{DriveType::Removable, 64, 2147483712u}}) {
    const int64_t rest = 5 << 20;
    JobRig rig(volumeOf(2 * fullFileClusters(c.block) + rest, c.block), c.type);
    ASSERT_TRUE(rig.run(0));
    const auto& closed = rig.volume->closed;
    ASSERT_EQ(closed.size(), 3u);
    EXPECT_EQ(closed[0].path, "$nullvane/tmp0001");
    EXPECT_EQ(closed[1].path, "$nullvane/tmp0002");
    EXPECT_EQ(closed[2].path, "$nullvane/tmp0003");
    EXPECT_EQ(closed[0].size, c.fullSize);
    EXPECT_EQ(closed[1].size, c.fullSize);
    EXPECT_EQ(closed[2].size, static_cast<uint64_t>(rest)) << "the last file takes what is left";
    for (const auto& f : closed) EXPECT_EQ(f.attributes, 34u) << f.path;
    // A full file ends inside a cluster; the rest of that cluster was
    // overwritten before the size was cut back.
    uint64_t covered = 0;
    for (const auto& [start, extent] : closed[0].extents) {
      EXPECT_EQ(extent.history.size(), 1u);
      EXPECT_EQ(rig.volume->content(extent.history.back().content), std::vector<uint8_t>(c.block, 0));
      covered += extent.end - start;
    }
    EXPECT_EQ(covered, kLimit + 4096);
    const auto& ev = rig.volume->events;
    EXPECT_NE(std::find(ev.begin(), ev.end(), "attrib $nullvane 34"), ev.end());
    // Each file is hidden right after it is created, while it is open.
    auto created = std::find(ev.begin(), ev.end(), "create $nullvane/tmp0002");
    ASSERT_NE(created, ev.end());
    EXPECT_EQ(*std::next(created), "attrib $nullvane/tmp0002 34");
    expectCompletedLog(rig.window, 0);
    expectFinished(rig, false);
  }
}

TEST(WipeJob, TenThousandFilesEndWithTmp10000) {
  FakeVolume::Config config = volumeOf(9999 * fullFileClusters(1024) + (3 << 20));
  config.recordContent = false;
  JobRig rig(config);
  ASSERT_TRUE(rig.run(0, "F:\\"));
  const auto& closed = rig.volume->closed;
  ASSERT_EQ(closed.size(), 10000u);
  EXPECT_EQ(closed[0].path, "$nullvane/tmp0001");
  EXPECT_EQ(closed[998].path, "$nullvane/tmp0999");
  EXPECT_EQ(closed[9998].path, "$nullvane/tmp9999");
  EXPECT_EQ(closed[9999].path, "$nullvane/tmp10000");
  for (size_t i = 0; i + 1 < closed.size(); ++i) {
    if (closed[i].size != 2147484672u) {
      ADD_FAILURE() << closed[i].path << " is " << closed[i].size;
      break;
    }
  }
  EXPECT_EQ(closed.back().size, uint64_t{3} << 20);
  EXPECT_LT(rig.window.handOvers, 1024 + 50) << "hand-overs only when the bar visibly moves";
  EXPECT_EQ(texts(rig.window).front(), "Start erasing disk F: (One Pass Zeros (quick))");
  EXPECT_EQ(texts(rig.window).at(1), "Secure erasing disk F:");
}

TEST(WipeJob, FileNamesPadToFourDigitsOnly) {
  EXPECT_EQ(TNullvaner::FillFileName(1), "tmp0001");
  EXPECT_EQ(TNullvaner::FillFileName(42), "tmp0042");
  EXPECT_EQ(TNullvaner::FillFileName(9999), "tmp9999");
  EXPECT_EQ(TNullvaner::FillFileName(10000), "tmp10000");
  EXPECT_EQ(TNullvaner::FillFileName(123456), "tmp123456");
}

// ------------------------------------------------------------------ cadence

// The bar's positions during the fill (between BeginProgress's 0 and the
// final 100, 0, 100).
std::vector<int32_t> fillPositions(const TestWindow& w) {
  const auto& p = w.positions;
  if (p.size() < 4) return {};
  return std::vector<int32_t>(p.begin() + 1, p.end() - 3);
}

// Every position is one the block counter's updates give (after block
// step + 1, then every step blocks) or the end of a run too short to hold
// one (the fill's first, of kFirstRunBytes, on fixed drives), they rise, and
// the last is the update after `lastBlock`.
void expectCadencePositions(const TestWindow& w, int64_t block, int64_t step, int64_t divisor, int64_t lastBlock) {
  auto units = [&](int64_t blocks) {
    return static_cast<int32_t>(std::nearbyint(static_cast<double>(blocks * block) / static_cast<double>(divisor)));
  };
  std::set<int32_t> cadence;
  for (int64_t b = step + 1; b <= lastBlock; b += step) cadence.insert(units(b));
  const int64_t firstRun = static_cast<int64_t>(PassWriter::kFirstRunBytes) / block;
  const bool shortFirstRun = firstRun <= step;
  const auto p = fillPositions(w);
  if (shortFirstRun) {
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), units(firstRun)) << "the first run moves the bar";
  }
  ASSERT_FALSE(p.empty());
  for (size_t i = shortFirstRun ? 1 : 0; i < p.size(); ++i) {
    EXPECT_EQ(cadence.count(p[i]), 1u) << p[i] << " is no update's position";
  }
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_EQ(std::adjacent_find(p.begin(), p.end()), p.end()) << "a hand-over that moved nothing";
  EXPECT_EQ(p.back(), *cadence.rbegin());
  EXPECT_EQ(std::vector<int32_t>(w.positions.end() - 3, w.positions.end()), (std::vector<int32_t>{100, 0, 100}));
}

TEST(WipeJob, ProgressPositionsFollowTheCadence) {
  // 64 MiB in 1024-byte blocks: updates after block 257, 513, ...; the run
  // that meets the full volume ends with the failed block 65537, whose update
  // is the last. Of the updates that come together after one run, the window
  // gets the last.
  {
    JobRig rig(volumeOf(64 << 20));
    ASSERT_TRUE(rig.run(0));
    expectCadencePositions(rig.window, 1024, 256, 1024, 65537);
    expectCompletedLog(rig.window, 0);
  }
  // 1 MiB in 64-byte blocks: an update every 16 blocks after the 17th.
  {
    JobRig rig(volumeOf(1 << 20, 64), DriveType::Removable);
    ASSERT_TRUE(rig.run(0));
    expectCadencePositions(rig.window, 64, 16, 1024, 16385);
  }
}

TEST(WipeJob, EachPassOfARunMovesTheBarAndTheFigures) {
  // 60 MiB: every pattern's last run meets a full volume and its failed
  // block (61441) makes the last update, at the same position whatever the
  // passes. Within the runs, each pass moves the bar by its share (a drive
  // of 2 MB/s, so the passes take the time that lets them be shown).
  for (const int pattern : {0, 2, 5}) {
    FakeVolume::Config config = volumeOf(60 << 20);
    config.bytesPerSecond = 2e6;
    JobRig rig(config);
    ASSERT_TRUE(rig.run(pattern));
    const size_t passes = erasingPatterns()[static_cast<size_t>(pattern)].passes.size();
    const auto p = fillPositions(rig.window);
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << "pattern " << pattern;
    EXPECT_EQ(p.back(), 61441) << "pattern " << pattern;
    ASSERT_EQ(rig.volume->closed.size(), 1u);
    EXPECT_EQ(rig.volume->closed[0].size, uint64_t{60} << 20);
    expectCompletedLog(rig.window, pattern);
    // Positions between the counter's updates come from the passes.
    // (The first run, of 256 KiB, ends before the first of them.)
    const size_t between = static_cast<size_t>(std::count_if(
        p.begin() + 1, p.end(), [](int32_t v) { return v < 257 || (v - 1) % 256 != 0; }));
    if (passes == 1) {
      EXPECT_EQ(between, 0u);
    } else {
      EXPECT_GT(between, 0u) << "pattern " << pattern;
    }
    // The figures beside the bar, on the drive's simulated clock: the share
    // of the free space with every pass written, the bar's own share at
    // each moment, never going back. The job ends with the removal and then
    // nothing.
    const auto& st = rig.window.statuses;
    ASSERT_GE(st.size(), 3u);
    const int64_t free = rig.volume->config().available;
    int64_t done = 0;
    for (size_t i = 0; i + 2 < st.size(); ++i) {
      EXPECT_EQ(st[i].phase, WipePhase::Erasing);
      EXPECT_EQ(st[i].passes, static_cast<int>(passes));
      EXPECT_GE(st[i].bytesDone, done) << "the figures went back";
      done = st[i].bytesDone;
      EXPECT_EQ(st[i].bytesTotal, free);
    }
    EXPECT_EQ(done, int64_t{61441} * 1024) << "every position, the failed block's too";
    ASSERT_FALSE(rig.window.statusAndBar.empty());
    int compared = 0;
    for (const auto& seen : rig.window.statusAndBar) {
      if (seen.maximum != rig.window.maxima.front()) continue;  // the bar's end, past the fill
      const double barMax = static_cast<double>(seen.maximum);
      const double lineShare = static_cast<double>(seen.bytesDone) / static_cast<double>(seen.bytesTotal);
      EXPECT_NEAR(static_cast<double>(seen.position) / barMax, lineShare, 1.0 / barMax) << "pattern " << pattern;
      ++compared;
    }
    EXPECT_GT(compared, 0);
    EXPECT_EQ(st[st.size() - 2].phase, WipePhase::Removing);
    EXPECT_EQ(st.back(), WipeStatus{});
  }
}

TEST(WipeJob, SkippedHandOversLeaveTheSameFinalFigures) {
  // 6 GiB in 64-byte blocks: about six million progress updates.
  const uint32_t block = 64;
  const int64_t rest = 700 << 20;
  FakeVolume::Config config = volumeOf(2 * fullFileClusters(block) + rest, block);
  config.recordContent = false;
  JobRig rig(config, DriveType::Removable);
  ASSERT_TRUE(rig.run(0));
  // Every block position counts, and so does the one whose write failed.
  int64_t blocks = 1;
  for (const auto& f : rig.volume->closed) blocks += static_cast<int64_t>(f.size / block);
  const int64_t lastUpdate = 1 + (blocks - 1) / 16 * 16;
  const auto expected = static_cast<int32_t>(std::nearbyint(static_cast<double>(lastUpdate * block) / 10240.0));
  const auto& p = rig.window.positions;
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p[p.size() - 4], expected) << "the last update's position, as if every update had been handed over";
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end() - 3));
  EXPECT_LT(rig.window.handOvers, 1024 + 50);
  expectFinished(rig, false);
}

// -------------------------------------------------------------------- stop

TEST(WipeJob, StopDuringTheThirdFileLogsCanceledOnceAndRemovesEverything) {
  FakeVolume::Config config = volumeOf(3 * fullFileClusters(1024) + (100 << 20));
  config.recordContent = false;
  JobRig rig(config);
  // Stop pressed while the third file's first write is under way.
  bool third = false;
  rig.volume->onCreateFile = [&](const std::string& path) { third = path == "$nullvane/tmp0003"; };
  rig.volume->afterWrite = [&] {
    if (third) rig.window.requestStop();
  };
  ASSERT_TRUE(rig.run(0));
  const auto& closed = rig.volume->closed;
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[0].size, 2147484672u);
  EXPECT_EQ(closed[1].size, 2147484672u);
  EXPECT_EQ(closed[2].size, PassWriter::kWriteBytes) << "the write in progress ends, nothing follows it";
  expectCompletedLog(rig.window, 0, {"Canceled.", kPartlyErased});
  expectFinished(rig, true);
  EXPECT_EQ(rig.window.max, rig.window.maxima.front()) << "a stopped job keeps the range BeginProgress set";
  EXPECT_NE(rig.window.max, 100);
  EXPECT_EQ(rig.registry.policyHistory, (std::vector<std::optional<uint32_t>>{1u, 0u, std::nullopt}));
}

TEST(WipeJob, StopPressedTwiceIsSeenOnce) {
  JobRig rig(volumeOf(32 << 20));
  int reports = 0;
  rig.window.onUiCall = [&](const std::string& what) {
    if (what == "StopRequested" && ++reports == 3) {
      rig.window.requestStop();
      rig.window.requestStop();
    }
  };
  ASSERT_TRUE(rig.run(3));
  expectCompletedLog(rig.window, 3, {"Canceled.", kPartlyErased});
  expectFinished(rig, true);
  ASSERT_EQ(rig.volume->closed.size(), 1u);
  EXPECT_LT(rig.volume->closed[0].size, uint64_t{32} << 20);
}

}  // namespace
}  // namespace nullvane
