#pragma once
// Measures a job's elapsed time on a monotonic clock, so a change of the
// wall clock during a wipe does not bend the figure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace nullvane {

class TssStopWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` reads the clock; tests pass their own to set the time that passes.
  explicit TssStopWatch(Now now = &Clock::now) : now_(std::move(now)) {}

  void Reset();
  void Start();
  void Stop();
  bool Running() const { return running_; }
  std::chrono::milliseconds Elapsed() const;

 private:
  Now now_;
  Clock::time_point started_{};
  Clock::duration accumulated_{};
  bool running_ = false;
};

// "HH:MM:SS" with two digits each; from 24 hours on the hours are written in
// full ("25:03:07"), since a time-of-day format would wrap.
std::string formatLongTime(std::chrono::milliseconds elapsed);

}  // namespace nullvane
