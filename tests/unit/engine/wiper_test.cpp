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

namespace nullvane {
namespace {

using test::FakeVolume;
using test::JobRig;
using test::TestWindow;
using namespace std::chrono_literals;

constexpr uint64_t kLimit = uint64_t{1} << 31;
constexpr const char* kDir = "$nullvane";
// The warning after "Canceled.": a stopped job erased only part of the free space.
constexpr const char* kPartlyErased = "The free space of drive E: was only partly erased.";

FakeVolume::Config volumeOf(int64_t available, uint32_t block = 1024) {
  FakeVolume::Config c;
  c.available = available;
  c.blockSize = block;
  return c;
}

// Bytes a full fill file takes on a volume with 4096-byte clusters.
int64_t fullFileClusters(uint32_t block) { return static_cast<int64_t>((kLimit + block + 4095) / 4096 * 4096); }

std::vector<std::string> texts(const TestWindow& w) {
  std::vector<std::string> t;
  for (const auto& line : w.log) t.push_back(line.text);
  return t;
}

std::string startLine(int pattern) {
  return "Start erasing disk E: (" + std::string(erasingPatterns()[static_cast<size_t>(pattern)].listText) + ")";
}

bool isElapsedLine(const std::string& text) {
  return std::regex_match(text, std::regex(R"(Elapsed Time: \d{2,}:\d{2}:\d{2})"));
}

// The window and the volume as a finished job must leave them.
void expectFinished(JobRig& rig, bool stopped) {
  const TestWindow& w = rig.window;
  EXPECT_EQ(w.offThreadCalls, 0) << "a window member was touched outside a hand-over";
  EXPECT_FALSE(w.wipeRunning);
  EXPECT_TRUE(w.visible[static_cast<int>(ToolButton::StartWipe)]);
  EXPECT_FALSE(w.visible[static_cast<int>(ToolButton::Stoped)]);
  for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options}) {
    EXPECT_TRUE(w.enabled[static_cast<int>(b)]);
  }
  EXPECT_EQ(w.position, stopped ? 0 : 100);
  if (!stopped) {
    EXPECT_EQ(w.max, 100);
    EXPECT_EQ(w.min, 0);
  }
  EXPECT_FALSE(w.watch().Running()) << "the job stops the stop watch";
  EXPECT_EQ(rig.volume->directories.count(kDir), 0u);
  for (const auto& [path, file] : rig.volume->files) EXPECT_NE(path.rfind(kDir, 0), 0u) << path << " left";
  EXPECT_EQ(std::count(rig.volume->events.begin(), rig.volume->events.end(), std::string("drop ")), 0);
  for (const auto& e : rig.volume->events) EXPECT_NE(e.rfind("drop ", 0), 0u) << e;
  EXPECT_EQ(rig.sleeps, std::vector<std::chrono::milliseconds>{1500ms});
  EXPECT_EQ(rig.access.opens.load(), 1) << "the volume is opened once per job";
  EXPECT_EQ(rig.registry.policyValue(), std::nullopt);
}

void expectCompletedLog(const TestWindow& w, int pattern, const std::vector<std::string>& middle = {}) {
  auto t = texts(w);
  std::vector<std::string> head = {startLine(pattern), "Secure erasing disk E:"};
  head.insert(head.end(), middle.begin(), middle.end());
  ASSERT_EQ(t.size(), head.size() + 2) << ::testing::PrintToString(t);
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(t[i], head[i]);
  EXPECT_TRUE(isElapsedLine(t[head.size()])) << t[head.size()];
  EXPECT_EQ(t.back(), "Completed.");
}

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
  // passes. Within the runs, each pass moves the bar by its share.
  for (const int pattern : {0, 2, 5}) {
    JobRig rig(volumeOf(60 << 20));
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
    // The figures beside the bar: each pass of the pattern is named, the
    // bytes written rise to every pass of every position, and the job ends
    // with the removal and then nothing.
    const auto& st = rig.window.statuses;
    ASSERT_GE(st.size(), 3u);
    std::set<int> named;
    int64_t done = 0;
    for (size_t i = 0; i + 2 < st.size(); ++i) {
      EXPECT_EQ(st[i].phase, WipePhase::Erasing);
      EXPECT_EQ(st[i].passes, static_cast<int>(passes));
      EXPECT_GE(st[i].bytesDone, done);
      done = st[i].bytesDone;
      EXPECT_EQ(st[i].bytesTotal, rig.volume->config().available * static_cast<int64_t>(passes));
      named.insert(st[i].pass);
    }
    EXPECT_EQ(static_cast<size_t>(*named.rbegin()), passes);
    EXPECT_EQ(named.size(), passes) << "pattern " << pattern;
    EXPECT_EQ(done, (int64_t{60} << 20) * static_cast<int64_t>(passes)) << "pattern " << pattern;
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

// ----------------------------------------------------------------- patterns

struct PatternRun {
  int pattern;
  DriveType type;
  uint32_t block;
};

class PatternJobTest : public ::testing::TestWithParam<PatternRun> {};

// Rebuilds, per pass, the block of B bytes the pass wrote everywhere (one
// buffer for the whole fill), failing on any position that disagrees.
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

  std::vector<std::vector<int>> seen(n, std::vector<int>(b, -1));
  uint64_t covered = 0;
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
  EXPECT_EQ(covered, clusterEnd) << "every byte up to the end of the last cluster";

  auto block = [&](size_t k) {
    std::vector<uint8_t> out;
    for (int v : seen[k]) out.push_back(static_cast<uint8_t>(v));
    return out;
  };
  for (size_t k = 0; k < n; ++k) {
    const PassSpec& pass = pattern.passes[k];
    const auto bytes = block(k);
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
          ASSERT_EQ(bytes[i], 255 - block(static_cast<size_t>(pass.source))[i]) << "pass " << k + 1;
          break;
      }
    }
    if (pass.kind == PassKind::Triplet) {
      EXPECT_EQ(bytes[b - 1], pass.a) << "a block ends on the triplet's first byte";
    }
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

// ------------------------------------------------------- full volume, faults

TEST(WipeJob, AFullVolumeEndsTheFillAtItsLastBlock) {
  struct Case {
    uint32_t block;
    DriveType type;
    bool partialWrites;
    int pattern;
  };
  const Case cases[] = {{1024, DriveType::Fixed, true, 0},
                        {1024, DriveType::Fixed, false, 2},
                        {64, DriveType::Removable, false, 0},
                        {64, DriveType::Removable, true, 5}};
  for (const Case& c : cases) {
    FakeVolume::Config config = volumeOf((21 << 20) + 3 * 4096, c.block);
    config.partialWrites = c.partialWrites;
    config.reserve = 5 << 20;  // free, but not for this program
    JobRig rig(config, c.type);
    ASSERT_TRUE(rig.run(c.pattern));
    EXPECT_EQ(rig.volume->peakUsedBytes, config.available) << "block " << c.block << ": every available byte was filled";
    ASSERT_EQ(rig.volume->closed.size(), 1u);
    EXPECT_EQ(rig.volume->closed[0].size, static_cast<uint64_t>(config.available));
    expectCompletedLog(rig.window, c.pattern);
    expectFinished(rig, false);
  }
}

TEST(WipeJob, AFailedWriteEndsTheFillLikeAFullVolumeAndSaysSo) {
  struct Case {
    int pattern;
    std::optional<uint8_t> pass;  // the pass whose writes fail; any when empty
    uint64_t at;
    uint64_t size;                // of tmp0002 when it is closed
  };
  const uint64_t base = (3 << 20) + 5120;
  const Case cases[] = {
      {0, std::nullopt, base + 512, base + 512},  // pass 1: half a block gets written
      {3, uint8_t{0xFF}, base, base + 1024},       // pass 2: the block keeps what pass 1 wrote
  };
  for (const Case& c : cases) {
    FakeVolume::Config config = volumeOf(fullFileClusters(1024) + (64 << 20));
    config.recordContent = false;
    JobRig rig(config);
    rig.volume->faults.push_back({"$nullvane/tmp0002", c.at, EIO, c.pass});
    ASSERT_TRUE(rig.run(c.pattern));
    ASSERT_EQ(rig.volume->closed.size(), 2u);
    EXPECT_EQ(rig.volume->closed[1].size, c.size);
    expectCompletedLog(rig.window, c.pattern,
                       {"Writing to drive E: failed (the device reported an input/output error); the rest of its free space was not erased."});
    EXPECT_EQ(rig.window.log.at(2).icon, 1);
    expectFinished(rig, false);
  }
}

// Multi-pass runs grow on a fast volume; the files keep their sizes and every
// position gets its passes in order, each synced before the next covers it.
TEST(WipeJob, MultiPassRunsKeepFileSizesAndSyncEveryPassBeforeTheNext) {
  const int64_t rest = 5 << 20;
  JobRig rig(volumeOf(fullFileClusters(1024) + rest));
  ASSERT_TRUE(rig.run(2));
  expectCompletedLog(rig.window, 2);
  expectFinished(rig, false);
  const auto& closed = rig.volume->closed;
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].size, 2147484672u);
  EXPECT_EQ(closed[1].size, static_cast<uint64_t>(rest));
  std::optional<uint32_t> first, last;
  for (const test::ClosedFile& file : closed) {
    uint64_t covered = 0;
    for (const auto& [start, extent] : file.extents) {
      ASSERT_EQ(extent.history.size(), 2u) << file.path << " at " << start;
      EXPECT_LT(extent.history[0].syncs, extent.history[1].syncs) << file.path << " at " << start;
      if (!first) first = extent.history[0].content;
      if (!last) last = extent.history[1].content;
      EXPECT_EQ(extent.history[0].content, *first) << file.path << " at " << start;
      EXPECT_EQ(extent.history[1].content, *last) << file.path << " at " << start;
      // A pass's syncs split the file into its runs (and the last block and
      // the slack past the size): whole run steps, up to the largest run.
      if (extent.end <= kLimit) {
        EXPECT_EQ((extent.end - start) % PassWriter::kRunStep, 0u) << file.path << " at " << start;
        EXPECT_LE(extent.end - start, PassWriter::kMaxRunBytes) << file.path << " at " << start;
      }
      covered += extent.end - start;
    }
    EXPECT_EQ(covered, (file.size + 4095) / 4096 * 4096) << file.path << ": up to the end of its last cluster";
  }
  ASSERT_FALSE(closed[0].extents.empty());
  EXPECT_EQ(closed[0].extents.begin()->second.end, PassWriter::kFirstRunBytes) << "the fill starts with a short run";
  EXPECT_EQ(rig.volume->content(*first), std::vector<uint8_t>(1024, 0x00));
}

TEST(WipeJob, AFailedSyncIsAFailedWrite) {
  // Pattern 3 syncs twice per run: the third sync, after pass 1 of the second
  // run (at 256 KiB), fails. That run's first block ends the fill and keeps
  // pass 1 only; its update finds free bytes again, and the fill goes on
  // after that block to the end of the volume.
  const uint64_t failedBlock = PassWriter::kFirstRunBytes;
  FakeVolume::Config config = volumeOf(32 << 20);
  JobRig rig(config);
  rig.volume->failSyncNumber = 3;
  ASSERT_TRUE(rig.run(3));
  expectCompletedLog(rig.window, 3,
                     {"Writing to drive E: failed (the device reported an input/output error); the rest of its free space was not erased."});
  EXPECT_EQ(rig.window.log.at(2).icon, 1);
  expectFinished(rig, false);
  ASSERT_EQ(rig.volume->closed.size(), 1u);
  const test::ClosedFile& file = rig.volume->closed[0];
  EXPECT_EQ(file.size, uint64_t{32} << 20);
  ASSERT_FALSE(file.extents.empty());
  const uint32_t first = file.extents.begin()->second.history.front().content;
  std::optional<uint32_t> last;
  for (const auto& [start, extent] : file.extents) {
    if (start == failedBlock) {
      EXPECT_EQ(extent.end, failedBlock + 1024);
      EXPECT_EQ(extent.history, (std::vector<test::WriteMark>{{first, 2}})) << "pass 1 before the failed sync";
      continue;
    }
    ASSERT_GE(extent.history.size(), 3u) << start;
    if (!last) last = extent.history.back().content;
    EXPECT_EQ(extent.history.back().content, *last) << "every other position keeps pass 3, at " << start;
  }
  test::expectEachPassSyncedBeforeTheNext(file.extents);
}

// Every step after the writes whose failure would leave data off the medium
// or old data on it: with a one-pass pattern (no sync between passes to
// catch it) the job says so in a warning line that names the reason, and
// still ends with its closing lines; the CLI turns the warning into exit 1.
TEST(WipeJob, EveryFailedFlushCloseTruncationAndAreaEraseIsAWarning) {
  struct Case {
    const char* name;
    std::function<void(JobRig&)> arrange;
    std::vector<std::string> middle;  // between "Secure erasing disk E:" and the elapsed time
    bool fullFile;  // the first fill file reaches its limit, 2 GiB and a block: inside a cluster
  };
  const std::vector<UnusedArea> areas = {{0, 4096, UnusedAreaKind::ReservedSlack}};
  const Case cases[] = {
      {"close", [](JobRig& rig) { rig.volume->failCloseNumber = 1; },
       {"Flushing a fill file to drive E: failed (the device reported an input/output error); the rest of its free "
        "space was not erased."},
       false},
      {"close on a full host disk",
       [](JobRig& rig) {
         rig.volume->failCloseNumber = 1;
         rig.volume->failureReason = FailureReason::HostFull;
       },
       {"Flushing a fill file to drive E: failed (the disk that holds the drive's image file is full); the rest of "
        "its free space was not erased."},
       false},
      {"removal flush", [](JobRig& rig) { rig.volume->failFlushes = true; },
       {"Removing the fill files from drive E: failed (the device reported an input/output error); they may still "
        "take up its free space."},
       false},
      {"area erase",
       [&](JobRig& rig) {
         rig.volume->unusedAreas = areas;
         rig.volume->failEraseUnusedAreas = true;
         rig.volume->failureReason = FailureReason::ReadOnly;
       },
       {"Erasing the unused areas of the file system of drive E: failed (the drive is read-only); old data may "
        "remain on it outside its free space."},
       false},
      // The full file ends inside a cluster: its slack is overwritten and
      // cut back, and the cut fails.
      {"slack truncation", [](JobRig& rig) { rig.volume->failTruncateNumber = 1; },
       {"Overwriting the last cluster of a fill file on drive E: failed (the device reported an input/output "
        "error); the rest of its free space was not erased."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolume::Config config = volumeOf(c.fullFile ? fullFileClusters(1024) + (8 << 20) : 64 << 20);
    config.recordContent = !c.fullFile;
    JobRig rig(config);
    c.arrange(rig);
    ASSERT_TRUE(rig.run(0));
    expectCompletedLog(rig.window, 0, c.middle);
    for (size_t i = 2; i < 2 + c.middle.size(); ++i) EXPECT_EQ(rig.window.log.at(i).icon, 1) << rig.window.log.at(i).text;
    if (c.fullFile) {
      EXPECT_EQ(rig.volume->closed.size(), 1u) << "the failure ends the fill";
    }
    EXPECT_EQ(rig.registry.policyValue(), std::nullopt);
    EXPECT_FALSE(rig.window.wipeRunning);
  }
}

// What the fill files cannot reach gets the pattern's last pass, once every
// fill file is closed and before the removal; a stopped job leaves it.
TEST(WipeJob, TheUnusedAreasGetTheLastPassBeforeTheRemoval) {
  struct Case {
    int pattern;
    DriveType type;
    std::vector<uint8_t> block;
    bool stop;
  };
  const Case cases[] = {{5, DriveType::Fixed, std::vector<uint8_t>(1024, 0xAA), false},
                        {0, DriveType::Removable, std::vector<uint8_t>(64, 0x00), false},
                        {0, DriveType::Fixed, {}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    JobRig rig(volumeOf(16 << 20), c.type);
    rig.volume->unusedAreas = std::vector<UnusedArea>{{0, 4096, UnusedAreaKind::MftTail}};
    if (c.stop) rig.window.requestStop();
    ASSERT_TRUE(rig.run(c.pattern));
    if (c.stop) {
      EXPECT_TRUE(rig.volume->erasedUnusedAreasWith.empty()) << "a stopped job ends as soon as it can";
      continue;
    }
    expectCompletedLog(rig.window, c.pattern);
    expectFinished(rig, false);
    ASSERT_EQ(rig.volume->erasedUnusedAreasWith.size(), 1u);
    EXPECT_EQ(rig.volume->erasedUnusedAreasWith[0], c.block);
    const auto& events = rig.volume->events;
    const auto erase = std::find(events.begin(), events.end(), "erase unused areas");
    const auto lastClose = std::find_if(events.rbegin(), events.rend(), [](const std::string& e) {
      return e.rfind("close ", 0) == 0;
    });
    const auto firstDelete = std::find_if(events.begin(), events.end(), [](const std::string& e) {
      return e.rfind("delete $nullvane/", 0) == 0;
    });
    ASSERT_NE(erase, events.end());
    ASSERT_NE(lastClose, events.rend());
    EXPECT_LT(lastClose.base() - 1 - events.begin(), erase - events.begin()) << "after every fill file is closed";
    EXPECT_LT(erase - events.begin(), firstDelete - events.begin()) << "before the removal";
  }
}

TEST(WipeJob, AFillFileThatCannotBeCreatedEndsTheFill) {
  FakeVolume::Config config = volumeOf(fullFileClusters(1024) + (64 << 20));
  config.recordContent = false;
  JobRig rig(config);
  rig.volume->failCreateFile.insert("tmp0002");
  ASSERT_TRUE(rig.run(0));
  ASSERT_EQ(rig.volume->closed.size(), 1u) << "nothing is closed that was not opened";
  expectCompletedLog(rig.window, 0,
                     {"Cannot create the fill file E:\\$nullvane\\tmp0002 (the device reported an input/output error); the rest "
                      "of the free space of E: was not erased."});
  EXPECT_EQ(rig.window.log.at(2).icon, 1);
  expectFinished(rig, false);
}

TEST(WipeJob, AScratchDirectoryThatCannotBeCreatedEndsTheFillBeforeItStarts) {
  JobRig rig(volumeOf(8 << 20));
  rig.volume->failCreateDirectory = true;
  ASSERT_TRUE(rig.run(0));
  expectCompletedLog(rig.window, 0,
                     {"Cannot create the folder E:\\$nullvane (the device reported an input/output error); the free "
                      "space of E: was not erased."});
  EXPECT_EQ(rig.window.maxima, std::vector<int32_t>{}) << "the fill never began";
  EXPECT_TRUE(rig.volume->closed.empty());
  expectFinished(rig, true);
  EXPECT_EQ(rig.registry.policyHistory, (std::vector<std::optional<uint32_t>>{1u, 0u, std::nullopt}));
}

TEST(WipeJob, AVolumeThatCannotBeOpenedIsReported) {
  JobRig rig(volumeOf(8 << 20));
  rig.access.openError = "the drive is not mounted";
  ASSERT_TRUE(rig.run(0));
  auto t = texts(rig.window);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1], "Cannot open drive E: for erasing (the drive is not mounted); its free space was not erased.");
  EXPECT_EQ(rig.window.log[1].icon, 1);
  EXPECT_EQ(t[2], "Secure erasing disk E:");
  EXPECT_EQ(t[4], "Completed.");
  EXPECT_EQ(rig.window.position, 0) << "a full bar would say the free space was erased";
  EXPECT_EQ(rig.registry.policyValue(), std::nullopt);
}

// ------------------------------------------------------------ policy value

TEST(WipeJob, PolicyValueIsOneWhileFillingZeroAfterFinishAndThenAbsent) {
  struct Case {
    std::optional<uint32_t> before;
    bool deletedDuringFill;
    std::vector<std::optional<uint32_t>> history;
  };
  const Case cases[] = {
      {std::nullopt, false, {1u, 0u, std::nullopt}},
      {7u, false, {1u, 0u, std::nullopt}},
      // Gone when FinishJob comes: it writes 0 twice.
      {std::nullopt, true, {1u, std::nullopt, 0u, 0u, std::nullopt}},
  };
  for (const Case& c : cases) {
    JobRig rig(volumeOf(4 << 20));
    if (c.before) {
      rig.registry.writeDword(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue, *c.before);
      rig.registry.policyHistory.clear();
    }
    std::optional<uint32_t> whileFilling, atFinish, whileLingering;
    rig.volume->onCreateFile = [&](const std::string&) {
      whileFilling = rig.registry.policyValue();
      if (c.deletedDuringFill) rig.registry.deleteValue(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue);
    };
    rig.window.onUiCall = [&](const std::string& what) {
      if (what == "setWipeRunning" && !rig.window.wipeRunning) atFinish = rig.registry.policyValue();
    };
    rig.onSleep = [&] { whileLingering = rig.registry.policyValue(); };
    ASSERT_TRUE(rig.run(0));
    EXPECT_EQ(whileFilling, 1u);
    EXPECT_EQ(atFinish, 0u);
    EXPECT_EQ(whileLingering, 0u);
    EXPECT_EQ(rig.registry.policyValue(), std::nullopt);
    EXPECT_EQ(rig.registry.policyHistory, c.history);
  }
}

TEST(WipeJob, APolicyKeyThatCannotBeOpenedIsSkippedQuietly) {
  JobRig rig(volumeOf(4 << 20));
  rig.registry.refuseKeys = true;
  ASSERT_TRUE(rig.run(0));
  EXPECT_TRUE(rig.registry.policyHistory.empty());
  expectCompletedLog(rig.window, 0);
  expectFinished(rig, false);
}

// ---------------------------------------------------------------- leftovers

TEST(WipeJob, LeftoversOfAnEarlierRunGoBeforeTheFill) {
  JobRig rig(volumeOf(4 << 20));
  rig.volume->addDirectory(kDir);
  rig.volume->addFile("$nullvane/tmp0001", 5000);
  rig.volume->addFile("$nullvane/notes.txt", 10);
  ASSERT_TRUE(rig.run(0));
  const auto& ev = rig.volume->events;
  auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(at("delete $nullvane/tmp0001"), at("create $nullvane/tmp0001"));
  EXPECT_LT(at("delete $nullvane/notes.txt"), at("mkdir $nullvane"));
  EXPECT_LT(at("rmdir $nullvane"), at("mkdir $nullvane"));
  expectCompletedLog(rig.window, 0);
  expectFinished(rig, false);
}

TEST(WipeJob, AnUndeletableLeftoverKeepsTheDirectoryAndIsNotReported) {
  JobRig rig(volumeOf(4 << 20));
  rig.volume->addDirectory(kDir);
  rig.volume->addDirectory("$nullvane/sub");
  rig.volume->addFile("$nullvane/locked", 100, true);
  ASSERT_TRUE(rig.run(0));
  expectCompletedLog(rig.window, 0);
  EXPECT_EQ(rig.volume->directories.count(kDir), 1u);
  EXPECT_EQ(rig.volume->directories.count("$nullvane/sub"), 1u) << "subdirectories are not entered";
  EXPECT_EQ(rig.volume->files.count("$nullvane/locked"), 1u);
  EXPECT_EQ(rig.volume->files.count("$nullvane/tmp0001"), 0u);
  ASSERT_EQ(rig.volume->closed.size(), 1u) << "the fill used the directory that was there";
}

}  // namespace
}  // namespace nullvane
