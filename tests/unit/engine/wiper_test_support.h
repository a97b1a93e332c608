// What the wipe job's unit tests share: the volume they start from, and
// the window and volume a finished job must leave behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "engine/patterns.h"
#include "engine/wiper_u.h"
#include "tests/unit/engine/engine_doubles.h"

namespace nullvane::test::wiper {

using test::FakeVolume;
using test::JobRig;
using test::TestWindow;
using namespace std::chrono_literals;

inline constexpr uint64_t kLimit = uint64_t{1} << 31;
inline constexpr const char* kDir = "$nullvane";
// The warning after "Canceled.": a stopped job erased only part of the free space.
inline constexpr const char* kPartlyErased = "The free space of drive E: was only partly erased.";

inline FakeVolume::Config volumeOf(int64_t available, uint32_t block = 1024) {
  FakeVolume::Config c;
  c.available = available;
  c.blockSize = block;
  return c;
}

// Bytes a full fill file takes on a volume with 4096-byte clusters.
inline int64_t fullFileClusters(uint32_t block) { return static_cast<int64_t>((kLimit + block + 4095) / 4096 * 4096); }

inline std::vector<std::string> texts(const TestWindow& w) {
  std::vector<std::string> t;
  for (const auto& line : w.log) t.push_back(line.text);
  return t;
}

inline std::string startLine(int pattern) {
  return "Start erasing disk E: (" + std::string(erasingPatterns()[static_cast<size_t>(pattern)].listText) + ")";
}

inline bool isElapsedLine(const std::string& text) {
  return std::regex_match(text, std::regex(R"(Elapsed Time: \d{2,}:\d{2}:\d{2})"));
}

// The window and the volume as a finished job must leave them; the bar is
// full only after a job that erased everything (not `stopped` or failed).
inline void expectFinished(JobRig& rig, bool stopped) {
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

// The job's lines from its start to `last`, its last line, with the elapsed
// time before it.
inline void expectJobLog(const TestWindow& w, int pattern, const std::vector<std::string>& middle,
                         const std::string& last) {
  auto t = texts(w);
  std::vector<std::string> head = {startLine(pattern), "Secure erasing disk E:"};
  head.insert(head.end(), middle.begin(), middle.end());
  ASSERT_EQ(t.size(), head.size() + 2) << ::testing::PrintToString(t);
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(t[i], head[i]);
  EXPECT_TRUE(isElapsedLine(t[head.size()])) << t[head.size()];
  EXPECT_EQ(t.back(), last);
}

inline void expectCompletedLog(const TestWindow& w, int pattern, const std::vector<std::string>& middle = {}) {
  expectJobLog(w, pattern, middle, "Completed.");
}

// The last line of a job that left the free space of E: unerased.
inline constexpr const char* kFreeSpaceFailed = "Wipe failed: the free space of E: was not all erased.";

// A failed job: its warnings, then the elapsed time and `last` (a warning
// too) instead of "Completed.".
inline void expectFailedLog(const TestWindow& w, int pattern, const std::vector<std::string>& middle,
                            const std::string& last = kFreeSpaceFailed) {
  expectJobLog(w, pattern, middle, last);
  if (!w.log.empty()) {
    EXPECT_EQ(w.log.back().icon, 1) << "the failure is a warning";
  }
}

}  // namespace nullvane::test::wiper
