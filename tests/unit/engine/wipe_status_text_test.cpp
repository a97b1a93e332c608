/*
 * Replays hand-written wipe statuses into the status line and checks the exact text that comes
 * out; no job runs and no clock is read, since the caller passes each time in. The text depends on
 * earlier updates as well as the latest one: the rate, the highest percent shown and a requested
 * stop all carry over, so the order of the calls matters. A default status ends the job and
 * empties the line. The last test checks the duration format by itself, at both ends of its range.
 */
#include "engine/wipe_status_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace nullvane {
namespace {

using namespace std::chrono_literals;
using Clock = WipeStatusText::Clock;

// One update of a replayed job; the time is an offset from the case's start, not from the step
// before.
struct Step {
  std::chrono::milliseconds at;
  WipeStatus status;
};

TEST(WipeStatusText, NamesThePhaseThePassTheShareTheRateAndTheTimeLeft) {
  // Decimal megabytes, as the line shows them: 2500 of these in a second read as 2.50 GB/s.
  const int64_t MB = 1000000;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Expected after the last step only; the texts in between are not compared.
    std::string text;
  };
  // Percents are cut, not rounded: 2500 of 4000 MB is 62.5% and shows 62%. The 1500 MB left at
  // 2500 MB/s take 0.6 s and show as 00:00:01. In the case of the last few seconds, 180 MB in 9 s
  // would average 20 MB/s, but the recent steps gain 40 MB per 4 s, so 10 MB/s is expected and the
  // remaining 820 MB take 82 s.
  const Case cases[] = {
      {"idle", {}, ""},
      {"the fill's first moment: no rate yet",
       {{0ms, {WipePhase::Erasing, 0, 35, 0, 350 * MB}}},
       "Erasing, 35 writes per block: 0%"},
      // The fill counts free space with every pass written: 1 MB of it a
      // second is 8 MB written a second with 8 passes.
      {"8 passes at 8 MB/s",
       {{0ms, {WipePhase::Erasing, 0, 8, 0, 100 * MB}}, {1000ms, {WipePhase::Erasing, 0, 8, 1 * MB, 100 * MB}},
        {2000ms, {WipePhase::Erasing, 0, 8, 2 * MB, 100 * MB}}},
       "Erasing, 8 writes per block: 2%, 8.0 MB/s, 00:01:38 left"},
      {"one pass names none",
       {{0ms, {WipePhase::Erasing, 0, 1, 0, 4000 * MB}}, {1000ms, {WipePhase::Erasing, 0, 1, 2500 * MB, 4000 * MB}}},
       "Erasing: 62%, 2.50 GB/s, 00:00:01 left"},
      {"a slow drive",
       {{0ms, {WipePhase::Erasing, 0, 8, 0, 10 * MB}}, {1000ms, {WipePhase::Erasing, 0, 8, 32000, 10 * MB}},
        {2000ms, {WipePhase::Erasing, 0, 8, 64000, 10 * MB}}},
       "Erasing, 8 writes per block: 0%, 256 KB/s, 00:05:11 left"},
      {"the percent is the job's own figures",
       {{0ms, {WipePhase::Erasing, 0, 3, 220, 1000}}},
       "Erasing, 3 writes per block: 22%"},
      {"the percent never goes back within a phase",
       {{0ms, {WipePhase::Erasing, 0, 1, 50, 100}}, {10ms, {WipePhase::Erasing, 0, 1, 40, 100}}},
       "Erasing: 50%"},
      {"the rate follows the last few seconds",
       {{0ms, {WipePhase::Erasing, 1, 1, 0, 1000 * MB}},
        {1000ms, {WipePhase::Erasing, 1, 1, 100 * MB, 1000 * MB}},
        {5000ms, {WipePhase::Erasing, 1, 1, 140 * MB, 1000 * MB}},
        {9000ms, {WipePhase::Erasing, 1, 1, 180 * MB, 1000 * MB}}},
       "Erasing: 18%, 10.0 MB/s, 00:01:22 left"},
      {"formatting counts percent: a time left, no rate",
       {{0ms, {WipePhase::Formatting, 0, 0, 0, 100}}, {2000ms, {WipePhase::Formatting, 0, 0, 40, 100}}},
       "Formatting: 40%, 00:00:03 left"},
      {"a new phase starts its rate afresh",
       {{0ms, {WipePhase::Erasing, 0, 3, 0, 300 * MB}}, {5000ms, {WipePhase::Erasing, 0, 3, 100 * MB, 300 * MB}},
        {5100ms, {WipePhase::Verifying, 0, 0, 0, 3 * MB}}},
       "Verifying: 99%"},
      // Without a plan the job knows no phase before it comes: what is done
      // stays shown rather than go back.
      {"no plan: a later phase never takes the percent back",
       {{0ms, {WipePhase::Zeroing, 0, 0, 0, 100}}, {5000ms, {WipePhase::Zeroing, 0, 0, 100, 100}},
        {5100ms, {WipePhase::Erasing, 0, 3, 0, 300 * MB}}},
       "Erasing, 3 writes per block: 99%"},
      {"removing", {{0ms, {WipePhase::Removing, 0, 0, 0, 0}}}, "Removing the fill files: 0%"},
      {"the phases after the fill by name",
       {{0ms, {WipePhase::Erasing, 0, 1, 10, 10}}, {10ms, {WipePhase::ErasingUnusedAreas, 0, 0, 0, 0}}},
       "Erasing unused areas: 99%"},
      {"verifying", {{0ms, {WipePhase::Verifying, 0, 0, 1, 4}}}, "Verifying: 25%"},
      {"the job's end", {{0ms, {WipePhase::Erasing, 1, 1, 0, 10}}, {10ms, WipeStatus{}}}, ""},
  };
  for (const Case& c : cases) {
    // A fresh object per case, so no percent or rate leaks in from the case before.
    WipeStatusText text;
    const Clock::time_point start{};
    for (const Step& s : c.steps) text.setStatus(s.status, start + s.at);
    EXPECT_EQ(text.text(), c.text) << c.name;
  }
}

TEST(WipeStatusText, AStopShowsStoppingUntilTheJobEnds) {
  WipeStatusText text;
  const Clock::time_point start{};
  // A stop without a job must leave no trace.
  text.setStopping();
  EXPECT_EQ(text.text(), "") << "no job, nothing to stop";
  text.setStatus({WipePhase::Erasing, 2, 3, 10, 300}, start);
  text.setStopping();
  EXPECT_EQ(text.text(), "Stopping\u2026");
  text.setStatus({WipePhase::Erasing, 3, 3, 20, 300}, start + 1s);
  EXPECT_EQ(text.text(), "Stopping\u2026");
  // Even a change of phase must not bring the normal text back.
  text.setStatus({WipePhase::Removing}, start + 2s);
  EXPECT_EQ(text.text(), "Stopping\u2026");
  text.setStatus(WipeStatus{}, start + 3s);
  EXPECT_EQ(text.text(), "");
  text.setStatus({WipePhase::Formatting, 0, 0, 0, 100}, start + 4s);
  EXPECT_EQ(text.text(), "Formatting: 0%") << "the next job starts without the stop";
}

TEST(WipeStatusText, DurationsPastADayKeepTheirHours) {
  // 27 h is 97200 s; the remaining 2800 s are 46 min 40 s. Hours do not wrap at 24.
  EXPECT_EQ(durationText(std::chrono::seconds(100000)), "27:46:40");
  // A negative duration is shown as zero.
  EXPECT_EQ(durationText(std::chrono::seconds(-5)), "00:00:00");
}

}  // namespace
}  // namespace nullvane
