// One job through every phase on a simulated drive that does a fixed number
// of bytes of work a second (writes and reads alike): the line names each
// phase in order, its percent follows the drive's own share of the job and
// never goes back, reaches 100 at no moment of a running job, and its time
// left is the time the drive still takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/job_progress.h"
#include "engine/wipe_status_text.h"

namespace nullvane {
namespace {

using namespace std::chrono_literals;
using Clock = WipeStatusText::Clock;

constexpr int64_t MB = 1000000;

struct Moment {
  double at;  // seconds of the drive's clock
  WipeStatus status;
};

// A job as the format and the fill report it, every quarter second of the
// drive's time. `bytesPerSecond` of work: zeros, every pass of the fill and
// its read-back, the read-back of the unused areas.
struct SimulatedJob {
  int64_t volume = 1000 * MB;
  int64_t freeSpace = 980 * MB;
  int passes = 3;
  bool verify = true;
  bool zeroing = true;
  double bytesPerSecond = 100.0 * MB;
  std::optional<double> stopAt;  // the Stop, in seconds of the fill

  std::vector<Moment> moments() const {
    std::vector<Moment> out;
    double t = 0;
    out.push_back({t, {WipePhase::Formatting, 0, 0, 0, 100}});
    if (zeroing) {
      out.push_back({t, {WipePhase::Zeroing, 0, 0, 0, 100}});
      const double seconds = static_cast<double>(volume) / bytesPerSecond;
      for (double s = 0.25; s < seconds; s += 0.25) {
        out.push_back({t + s, {WipePhase::Zeroing, 0, 0, static_cast<int64_t>(s / seconds * 100), 100}});
      }
      t += seconds;
      out.push_back({t, {WipePhase::Zeroing, 0, 0, 100, 100}});
      out.push_back({t, {WipePhase::Formatting, 0, 0, 0, 100}});
    }
    // The file system: a tenth of a second per fifth.
    for (int p = 20; p <= 100; p += 20) {
      t += 0.1;
      out.push_back({t, {WipePhase::Formatting, 0, 0, p, 100}});
    }
    const int multiple = passes + (verify ? 1 : 0);
    const double fillSeconds = static_cast<double>(freeSpace * multiple) / bytesPerSecond;
    out.push_back({t, {WipePhase::Erasing, 1, passes, 0, freeSpace}});
    double end = fillSeconds;
    if (stopAt) end = std::min(end, *stopAt);
    for (double s = 0.25; s < end; s += 0.25) {
      const auto done = static_cast<int64_t>(s * bytesPerSecond / multiple);
      out.push_back({t + s, {WipePhase::Erasing, 1, passes, done, freeSpace}});
    }
    t += end;
    if (!stopAt) {
      out.push_back({t, {WipePhase::Erasing, 1, passes, freeSpace, freeSpace}});
      out.push_back({t, {WipePhase::ErasingUnusedAreas}});
      t += 0.05;
      out.push_back({t, {WipePhase::ErasingUnusedAreas, 0, 0, 1, 1}});
      const int64_t areas = 6 * MB;
      out.push_back({t, {WipePhase::Verifying, 0, 0, 0, areas}});
      t += static_cast<double>(areas) / bytesPerSecond;
      out.push_back({t, {WipePhase::Verifying, 0, 0, areas, areas}});
    }
    out.push_back({t, {WipePhase::Removing}});
    t += 0.05;
    out.push_back({t, WipeStatus{}});
    return out;
  }

  WipePlan plan() const { return {volume, zeroing, passes, verify}; }
};

// "Zeroing: 12%, 00:00:41 left" -> "Zeroing"
std::string phaseNameOf(const std::string& text) { return text.substr(0, text.find_first_of(",:")); }

int percentOf(const std::string& text) {
  const size_t colon = text.find(": ");
  return colon == std::string::npos ? -1 : std::stoi(text.substr(colon + 2));
}

std::optional<int> secondsLeftOf(const std::string& text) {
  const size_t at = text.find(" left");
  if (at == std::string::npos || at < 8) return std::nullopt;
  int h = 0, m = 0, s = 0;
  if (std::sscanf(text.c_str() + at - 8, "%d:%d:%d", &h, &m, &s) != 3) return std::nullopt;
  return h * 3600 + m * 60 + s;
}

struct Seen {
  double at;
  std::string text;
};

std::vector<Seen> run(const SimulatedJob& job, const WipePlan& plan) {
  WipeStatusText line;
  line.setPlan(plan);
  std::vector<Seen> seen;
  for (const Moment& m : job.moments()) {
    line.setStatus(m.status, Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(m.at)));
    if (m.status.phase != WipePhase::Idle) seen.push_back({m.at, line.text()});
  }
  EXPECT_EQ(line.text(), "") << "the job's end leaves no line";
  return seen;
}

TEST(JobProgress, OneJobThroughEveryPhaseTellsOneStory) {
  const SimulatedJob job;
  const std::vector<Seen> seen = run(job, job.plan());
  const double end = job.moments().back().at;

  std::vector<std::string> names;
  int last = 0;
  int timesLeft = 0;
  for (const Seen& s : seen) {
    const std::string name = phaseNameOf(s.text);
    if (names.empty() || names.back() != name) names.push_back(name);
    const int percent = percentOf(s.text);
    ASSERT_GE(percent, last) << "went back at " << s.at << " s: " << s.text;
    ASSERT_LT(percent, 100) << "100 before the end at " << s.at << " s: " << s.text;
    last = percent;
    // The drive does the same work every second: the share of the job is
    // the share of its time.
    EXPECT_NEAR(percent, 100.0 * s.at / end, 3.0) << s.at << " s: " << s.text;
    if (const auto left = secondsLeftOf(s.text)) {
      ++timesLeft;
      EXPECT_NEAR(*left, end - s.at, 0.05 * end) << s.at << " s: " << s.text;
      // The percent and the time left are the same figures.
      EXPECT_NEAR(100.0 - percent, 100.0 * *left / end, 5.0) << s.at << " s: " << s.text;
    }
  }
  const std::vector<std::string> order = {"Formatting", "Zeroing", "Formatting", "Erasing",
                                          "Erasing unused areas", "Verifying", "Removing the fill files"};
  EXPECT_EQ(names, order);
  EXPECT_GT(timesLeft, 100) << "the zeros and the fill tell a time left";
  EXPECT_GE(last, 98) << "the last step begins near the end";
}

TEST(JobProgress, CorrectionsAndAStopNeverTakeThePercentBack) {
  struct Case {
    const char* name;
    SimulatedJob job;
    WipePlan plan;
  };
  SimulatedJob quickTurnedFull;  // the plan says quick: the zeros come unannounced
  WipePlan quickPlan = quickTurnedFull.plan();
  quickPlan.zeroing = false;
  SimulatedJob moreFree;  // the plan guesses the free space low
  WipePlan smallPlan = moreFree.plan();
  smallPlan.volumeBytes = 200 * MB;
  SimulatedJob stopped;
  stopped.stopAt = 3.0;
  SimulatedJob mounted;  // no size known, no unused areas reached
  const Case cases[] = {
      {"a quick format turned full", quickTurnedFull, quickPlan},
      {"the free space larger than planned", moreFree, smallPlan},
      {"stopped during the fill", stopped, stopped.plan()},
      {"no plan", mounted, WipePlan{}},
  };
  for (const Case& c : cases) {
    int last = 0;
    for (const Seen& s : run(c.job, c.plan)) {
      const int percent = percentOf(s.text);
      EXPECT_GE(percent, last) << c.name << " at " << s.at << " s: " << s.text;
      EXPECT_LT(percent, 100) << c.name << " at " << s.at << " s: " << s.text;
      last = std::max(last, percent);
    }
  }
}

TEST(JobProgress, ANewJobStartsFromNothing) {
  JobProgress progress;
  progress.setPlan({100 * MB, false, 1, false});
  progress.see({WipePhase::Erasing, 1, 1, 50 * MB, 99 * MB});
  EXPECT_GT(progress.percent(), 40);
  progress.see(WipeStatus{});
  progress.setPlan({100 * MB, false, 1, false});
  progress.see({WipePhase::Formatting, 0, 0, 0, 100});
  EXPECT_EQ(progress.percent(), 0);
  // Planned work of every phase weighs in: the format is a small part.
  progress.see({WipePhase::Formatting, 0, 0, 100, 100});
  EXPECT_LE(progress.percent(), 2);
}

}  // namespace
}  // namespace nullvane
