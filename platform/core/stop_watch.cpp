/*
 * Sums finished runs in accumulated_ and adds the current one when Elapsed() is asked;
 * formatLongTime() writes such a figure as text.
 */
#include "platform/core/stop_watch.h"

#include <cstdio>

namespace nullvane {

void TssStopWatch::Reset() {
  accumulated_ = {};
  running_ = false;
}

void TssStopWatch::Start() {
  // A repeated Start() must not move started_, or the time run so far is lost.
  if (running_) return;
  started_ = now_();
  running_ = true;
}

void TssStopWatch::Stop() {
  if (!running_) return;
  accumulated_ += now_() - started_;
  running_ = false;
}

std::chrono::milliseconds TssStopWatch::Elapsed() const {
  auto total = accumulated_;
  if (running_) total += now_() - started_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(total);
}

std::string formatLongTime(std::chrono::milliseconds elapsed) {
  // Part seconds are dropped and negatives count as zero: 90061999 ms gives "25:01:01".
  const long long totalSeconds = elapsed.count() < 0 ? 0 : elapsed.count() / 1000;
  const long long hours = totalSeconds / 3600;
  const int minutes = static_cast<int>((totalSeconds / 60) % 60);
  const int seconds = static_cast<int>(totalSeconds % 60);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02d:%02d", hours, minutes, seconds);
  return text;
}

}  // namespace nullvane
