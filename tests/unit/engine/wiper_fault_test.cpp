#include "engine/wiper_u.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <regex>
#include <set>

#include "engine/pass_writer.h"
#include "engine/patterns.h"
#include "engine/wipe_status_text.h"
#include "tests/unit/engine/engine_doubles.h"
#include "tests/unit/engine/wiper_test_support.h"

namespace nullvane {
namespace {

using test::FakeVolume;
using test::JobRig;
using test::TestWindow;
using namespace std::chrono_literals;
using namespace test::wiper;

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
    expectFailedLog(rig.window, c.pattern,
                    {"Writing to drive E: failed (the device reported an input/output error); the rest of its free space was not erased."});
    EXPECT_EQ(rig.window.log.at(2).icon, 1);
    expectFinished(rig, true);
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
  expectFailedLog(rig.window, 3,
                  {"Writing to drive E: failed (the device reported an input/output error); the rest of its free space was not erased."});
  EXPECT_EQ(rig.window.log.at(2).icon, 1);
  expectFinished(rig, true);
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
// still ends with its closing lines, the last of them naming what was not
// done; the CLI turns that into exit 1.
TEST(WipeJob, EveryFailedFlushCloseTruncationAndAreaEraseIsAWarning) {
  struct Case {
    const char* name;
    std::function<void(JobRig&)> arrange;
    std::vector<std::string> middle;  // between "Secure erasing disk E:" and the elapsed time
    bool fullFile;  // the first fill file reaches its limit, 2 GiB and a block: inside a cluster
    std::string last = kFreeSpaceFailed;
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
       false, "Wipe failed: the fill files on E: were not all removed."},
      {"area erase",
       [&](JobRig& rig) {
         rig.volume->unusedAreas = areas;
         rig.volume->failEraseUnusedAreas = true;
         rig.volume->failureReason = FailureReason::ReadOnly;
       },
       {"Erasing the unused areas of the file system of drive E: failed (the drive is read-only); old data may "
        "remain on it outside its free space."},
       false, "Wipe failed: the areas of E: outside its free space were not erased."},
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
    expectFailedLog(rig.window, 0, c.middle, c.last);
    EXPECT_EQ(rig.window.position, 0) << "a full bar would say the drive was erased";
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
    // A phase of its own, between the fill and the removal, done once the
    // volume has done it; the job's one percent goes through it onwards.
    std::vector<WipePhase> phases;
    for (const WipeStatus& st : rig.window.statuses)
      if (phases.empty() || phases.back() != st.phase) phases.push_back(st.phase);
    EXPECT_EQ(phases, (std::vector<WipePhase>{WipePhase::Erasing, WipePhase::ErasingUnusedAreas, WipePhase::Removing,
                                              WipePhase::Idle}));
    const auto areas = std::find_if(rig.window.statuses.rbegin(), rig.window.statuses.rend(),
                                    [](const WipeStatus& st) { return st.phase == WipePhase::ErasingUnusedAreas; });
    EXPECT_EQ(*areas, (WipeStatus{WipePhase::ErasingUnusedAreas, 0, 0, 1, 1}));
    WipeStatusText line;
    line.setPlan({16 << 20, false, static_cast<int>(erasingPatterns()[static_cast<size_t>(c.pattern)].passes.size()),
                  false});
    int last = 0;
    for (const WipeStatus& st : rig.window.statuses) {
      line.setStatus(st, WipeStatusText::Clock::time_point{});
      if (st.phase == WipePhase::Idle) break;
      EXPECT_GE(line.percent(), last) << line.text();
      EXPECT_LT(line.percent(), 100) << line.text();
      last = line.percent();
    }
    EXPECT_GE(last, 90) << "only the removal is left";
  }
}

TEST(WipeJob, AFillFileThatCannotBeCreatedEndsTheFill) {
  FakeVolume::Config config = volumeOf(fullFileClusters(1024) + (64 << 20));
  config.recordContent = false;
  JobRig rig(config);
  rig.volume->failCreateFile.insert("tmp0002");
  ASSERT_TRUE(rig.run(0));
  ASSERT_EQ(rig.volume->closed.size(), 1u) << "nothing is closed that was not opened";
  expectFailedLog(rig.window, 0,
                  {"Cannot create the fill file E:\\$nullvane\\tmp0002 (the device reported an input/output error); the rest "
                   "of the free space of E: was not erased."});
  EXPECT_EQ(rig.window.log.at(2).icon, 1);
  expectFinished(rig, true);
}

TEST(WipeJob, AScratchDirectoryThatCannotBeCreatedEndsTheFillBeforeItStarts) {
  JobRig rig(volumeOf(8 << 20));
  rig.volume->failCreateDirectory = true;
  ASSERT_TRUE(rig.run(0));
  expectFailedLog(rig.window, 0,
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
  EXPECT_EQ(t[4], kFreeSpaceFailed);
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

// A caller in which nothing reads the value after the job (a terminal) has
// it removed at once: no pause, and no reset to 0 that no one would see.
TEST(WipeJob, WhenNothingReadsThePolicyValueAfterTheJobItGoesAtOnce) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "to the end");
    JobRig rig(volumeOf(4 << 20));
    rig.policyReadAfterJob = false;
    if (stopped) rig.volume->onCreateFile = [&](const std::string&) { rig.window.requestStop(); };
    ASSERT_TRUE(rig.run(0));
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_EQ(rig.registry.policyHistory, (std::vector<std::optional<uint32_t>>{1u, std::nullopt}));
    EXPECT_EQ(rig.registry.policyValue(), std::nullopt);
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
