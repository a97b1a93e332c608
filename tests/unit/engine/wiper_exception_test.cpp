// An exception from any step of the job: it is logged with its text, the job
// still runs every step after it and finishes (the window leaves the filling
// state, so its close guard lets go; the policy value goes), and the job's
// verdict is "failed", naming what the step left undone.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/wipe_outcome.h"
#include "engine/wiper_u.h"
#include "tests/unit/engine/engine_doubles.h"
#include "tests/unit/engine/wiper_test_support.h"

namespace nullvane {
namespace {

using test::JobRig;
using namespace test::wiper;

struct ThrowCase {
  const char* name;
  // What throws std::runtime_error("<it> threw"), once: an operation of the
  // volume (FakeVolume::throwIn), or a member of the window, after it ran,
  // on the window's thread (a hand-over).
  const char* volumeThrows;
  const char* windowThrows;
  // The step the log line names: "<step> drive E: ended by an internal error (...)".
  const char* step;
  WipeShortfall shortfall;
  bool verify = false;
  bool leftovers = false;  // an earlier wipe left the scratch folder
};

void PrintTo(const ThrowCase& c, std::ostream* out) { *out << c.name; }

class AnExceptionFromAStep : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(AnExceptionFromAStep, IsLoggedTheJobFinishesAndItsVerdictIsFailed) {
  const ThrowCase& c = GetParam();
  JobRig rig(volumeOf(16 << 20));
  rig.volume->unusedAreas = std::vector<UnusedArea>{{0, 4096, UnusedAreaKind::ReservedSlack}};
  if (c.leftovers) rig.volume->addDirectory(kDir);
  rig.volume->throwIn = c.volumeThrows;
  bool thrown = false;
  rig.window.onUiCall = [&](const std::string& what) {
    if (what != c.windowThrows || thrown) return;
    thrown = true;
    throw std::runtime_error(what + " threw");
  };
  auto outcome = std::make_shared<WipeOutcome>();
  auto job = rig.makeJob(1);
  job->FVerifyLastPass = c.verify;
  job->SetOutcome(outcome);
  ASSERT_TRUE(rig.window.runJob(std::move(job))) << "the job never finished";

  const std::string thrower = *c.volumeThrows != '\0' ? c.volumeThrows : c.windowThrows;
  const std::string said = std::string(c.step) + " drive E: ended by an internal error (" + thrower + " threw).";
  const auto lines = texts(rig.window);
  const auto error = std::find(lines.begin(), lines.end(), said);
  ASSERT_NE(error, lines.end()) << said << "\n" << ::testing::PrintToString(lines);
  EXPECT_EQ(rig.window.log[static_cast<size_t>(error - lines.begin())].icon, 1);
  // The verdict, and the last line that says it.
  EXPECT_EQ(wipeResult(outcome.get(), false), WipeResult::Failed);
  EXPECT_NE(std::find(outcome->shortfalls.begin(), outcome->shortfalls.end(), c.shortfall), outcome->shortfalls.end())
      << shortfallKey(c.shortfall);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Wipe failed: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(shortfallText(c.shortfall, "E:")), std::string::npos) << lines.back();
  EXPECT_EQ(rig.window.log.back().icon, 1);
  // The job finished: the window is idle again and the policy value is gone.
  const test::TestWindow& w = rig.window;
  EXPECT_FALSE(w.wipeRunning) << "the close guard would refuse for ever";
  EXPECT_TRUE(w.visible[static_cast<int>(ToolButton::StartWipe)]);
  EXPECT_FALSE(w.visible[static_cast<int>(ToolButton::Stoped)]);
  for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options}) {
    EXPECT_TRUE(w.enabled[static_cast<int>(b)]);
  }
  EXPECT_EQ(w.position, 0) << "a full bar would say the drive was erased";
  EXPECT_EQ(rig.registry.policyValue(), std::nullopt);
  EXPECT_EQ(rig.volume->directories.count(kDir), 0u) << "the fill files were left";
}

using Short = WipeShortfall;

INSTANTIATE_TEST_SUITE_P(
    EverySteps, AnExceptionFromAStep,
    ::testing::Values(
        ThrowCase{"LeftoversOfAnEarlierRun", "list", "", "Removing what an earlier wipe left on", Short::FillFiles,
                  false, true},
        ThrowCase{"FreeSpaceQuery", "freeSpace", "", "Filling the free space of", Short::FreeSpace},
        ThrowCase{"FillFileCreation", "createFile", "", "Filling the free space of", Short::FreeSpace},
        ThrowCase{"Write", "writeAt", "", "Filling the free space of", Short::FreeSpace},
        ThrowCase{"MediumWatchDuringTheFill", "mediumChange", "", "Filling the free space of", Short::FreeSpace},
        ThrowCase{"Verify", "readBack", "", "Verifying", Short::ReadBack, true},
        ThrowCase{"UnusedAreas", "eraseUnusedAreas", "", "Erasing the unused areas of", Short::UnusedAreas},
        ThrowCase{"RemovingTheFillFiles", "deleteFile", "", "Removing the fill files from", Short::FillFiles},
        ThrowCase{"FlushAfterTheRemoval", "flush", "", "Removing the fill files from", Short::FillFiles},
        // Hand-overs to the window's thread: the start of the fill, the
        // elapsed time, and the window's own end of the job.
        ThrowCase{"HandOverAtTheFillsStart", "", "setProgressMax", "Filling the free space of", Short::FreeSpace},
        ThrowCase{"HandOverOfTheElapsedTime", "", "stopWatch", "Timing the wipe of", Short::Unfinished},
        ThrowCase{"HandOverOfTheWindowsEnd", "", "setButtonEnabled", "Ending the wipe of", Short::Unfinished}),
    [](const ::testing::TestParamInfo<ThrowCase>& param) { return param.param.name; });

// A job that did everything: the one function gives "erased", a stop without
// a failure "stopped", a failure (with or without a stop) or a job that never
// reached its end "failed"; no job at all is "stopped" after a stop request
// and "failed" otherwise (a refused label or claim, a failed format).
TEST(WipeResult, OneFunctionDecidesEveryWipesVerdict) {
  struct Case {
    bool job;
    bool ended;
    bool stopped;
    bool shortfall;
    bool stopRequested;
    WipeResult result;
  };
  const Case cases[] = {
      {true, true, false, false, false, WipeResult::Erased},
      {true, true, false, false, true, WipeResult::Erased},  // a stop after the fill's last update
      {true, true, true, false, true, WipeResult::Stopped},
      {true, true, true, true, true, WipeResult::Failed},
      {true, true, false, true, false, WipeResult::Failed},
      {true, false, false, false, false, WipeResult::Failed},
      {false, false, false, false, true, WipeResult::Stopped},
      {false, false, false, false, false, WipeResult::Failed},
  };
  for (const Case& c : cases) {
    WipeOutcome outcome;
    outcome.ended = c.ended;
    outcome.stopped = c.stopped;
    if (c.shortfall) outcome.fallShort(WipeShortfall::FreeSpace);
    EXPECT_EQ(wipeResult(c.job ? &outcome : nullptr, c.stopRequested), c.result)
        << c.job << c.ended << c.stopped << c.shortfall << c.stopRequested;
  }
  EXPECT_STREQ(wipeResultWord(WipeResult::Erased), "erased");
  EXPECT_STREQ(wipeResultWord(WipeResult::Stopped), "stopped");
  EXPECT_STREQ(wipeResultWord(WipeResult::Failed), "failed");
  EXPECT_EQ(wipeFailedLine({WipeShortfall::FreeSpace, WipeShortfall::Medium}, "E:"),
            "Wipe failed: the free space of E: was not all erased; E: changed while it was erased, so nothing on it "
            "counts as erased.");
}

// The medium the job opened is asked, before anything counts as erased,
// whether it is still what the job wrote to; a change is a failure.
TEST(WipeJob, AMediumThatChangedIsAFailureNamedInTheLastLine) {
  for (const bool during : {true, false}) {
    SCOPED_TRACE(during ? "seen during the fill" : "seen at the end");
    JobRig rig(volumeOf(16 << 20));
    const std::string change = "the image file /x/e.img was deleted";
    if (during) rig.volume->onCreateFile = [&](const std::string&) { rig.volume->mediumChangeText = change; };
    auto outcome = std::make_shared<WipeOutcome>();
    auto job = rig.makeJob(0);
    job->SetOutcome(outcome);
    if (!during) {
      // Only the end's check, with the contents, sees it.
      rig.window.onUiCall = [&](const std::string& what) {
        if (what == "setWipeStatus" && !rig.window.statuses.empty() &&
            rig.window.statuses.back().phase == WipePhase::Removing) {
          rig.volume->mediumChangeText = change;
        }
      };
    }
    ASSERT_TRUE(rig.window.runJob(std::move(job)));
    const auto lines = texts(rig.window);
    const std::string said = during ? "Drive E: changed while it was erased: " + change +
                                          "; the rest of its free space was not erased."
                                    : "Drive E: changed while it was erased: " + change + ".";
    EXPECT_NE(std::find(lines.begin(), lines.end(), said), lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Wipe failed: E: changed while it was erased, so nothing on it counts as erased.");
    EXPECT_EQ(outcome->shortfalls, std::vector<WipeShortfall>{WipeShortfall::Medium});
    // Once said, a change is not looked for again at the end.
    EXPECT_EQ(rig.volume->mediumChecks, during ? 0u : 1u);
    if (during) {
      EXPECT_LT(rig.volume->peakUsedBytes, int64_t{16} << 20) << "the fill ends once the medium changed";
    }
  }
}

}  // namespace
}  // namespace nullvane
