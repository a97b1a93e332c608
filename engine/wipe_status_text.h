#pragma once
// The line beside the progress bar, as the window's status bar, its tray
// hint and the CLI's progress line show it: what the job is doing (the
// phase, the pass within the pattern), how far it is, how fast the drive
// writes and how long the rest will take; "Stopping…" from the Stop until
// the job ends.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "engine/window_side.h"

namespace nullvane {

class WipeStatusText {
 public:
  using Clock = std::chrono::steady_clock;

  // A new status seen at `now`. An idle status (the job's end) also ends
  // the "Stopping…" that a Stop began.
  void setStatus(const WipeStatus& status, Clock::time_point now);
  void setStopping();
  const WipeStatus& status() const { return status_; }
  // The percent the last text showed (the phase's highest so far).
  int percent() const { return shownPercent_; }

  // The text for a bar at `percent` of its range (used when the status has
  // no figures of its own); empty while idle.
  std::string text(int percent) const;

  // The format service's phase after it printed `line`: it announces the
  // zeros it writes over the volume before its file system is made.
  static WipePhase formatPhaseAfter(WipePhase phase, const std::string& line);

 private:
  WipeStatus status_;
  bool stopping_ = false;
  // The highest percent shown in this phase: a text never goes back.
  mutable int shownPercent_ = 0;
  // (time, bytes done) of the current phase over the last few seconds.
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

// "00:01:12"; "27:46:40" past a day.
std::string durationText(std::chrono::seconds duration);

}  // namespace nullvane
