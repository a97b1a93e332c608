#pragma once
// The line beside the progress bar, as the window's status bar, its tray
// hint and the CLI's progress line show it: what the job is doing (the
// phase by name, the pattern's writes per block), how far the whole job is
// (JobProgress), how fast the drive writes and how long the rest of the job
// will take; "Stopping…" from the Stop until the job ends.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "engine/job_progress.h"
#include "engine/window_side.h"

namespace nullvane {

class WipeStatusText {
 public:
  using Clock = std::chrono::steady_clock;

  // A new status seen at `now`. An idle status (the job's end) also ends
  // the "Stopping…" that a Stop began.
  void setStatus(const WipeStatus& status, Clock::time_point now);
  // What the next job will do (before its first status).
  void setPlan(const WipePlan& plan) { progress_.setPlan(plan); }
  void setStopping();
  const WipeStatus& status() const { return status_; }
  // The whole job's percent the text shows; it never goes back in a job.
  int percent() const { return progress_.percent(); }

  // Empty while idle.
  std::string text() const;

 private:
  WipeStatus status_;
  JobProgress progress_;
  bool stopping_ = false;
  // (time, work done) of the current phase over the last few seconds.
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

// "00:01:12"; "27:46:40" past a day.
std::string durationText(std::chrono::seconds duration);

}  // namespace nullvane
