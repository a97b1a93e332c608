#include "engine/wipe_status_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nullvane {

namespace {

// The rate is taken over about this much of the past: long enough to even
// out one pass's sync, short enough to follow a drive that slows down.
constexpr std::chrono::seconds kRateWindow{4};
// Less than this of the past says too little.
constexpr std::chrono::milliseconds kLeastSpan{900};

const char* phaseName(WipePhase phase) {
  switch (phase) {
    case WipePhase::Formatting: return "Formatting";
    case WipePhase::Zeroing: return "Zeroing";
    case WipePhase::Erasing: return "Erasing";
    case WipePhase::ErasingUnusedAreas: return "Erasing unused areas";
    case WipePhase::Verifying: return "Verifying";
    case WipePhase::Removing: return "Removing the fill files";
    case WipePhase::Idle: break;
  }
  return "";
}

// The unit is chosen before rounding, so 999,960,000 gives "1000.0 MB/s", not GB.
std::string rateText(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1e9) {
    std::snprintf(text, sizeof text, "%.2f GB/s", bytesPerSecond / 1e9);
  } else if (bytesPerSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f KB/s", bytesPerSecond / 1e3);
  }
  return text;
}

}  // namespace

std::string durationText(std::chrono::seconds duration) {
  const long long s = std::max<long long>(0, duration.count());
  char text[32];
  // Hours don't wrap into days; 4330 seconds give "01:12:10".
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return text;
}

void WipeStatusText::setStatus(const WipeStatus& status, Clock::time_point now) {
  const int stage = progress_.stage();
  const int64_t before = progress_.phaseWorkDone();
  progress_.see(status);
  // A new phase writes or reads at its own pace: its rate starts afresh.
  if (status.phase != status_.phase || progress_.stage() != stage || progress_.phaseWorkDone() < before) samples_.clear();
  if (status.phase == WipePhase::Idle) stopping_ = false;
  status_ = status;
  samples_.emplace_back(now, progress_.phaseWorkDone());
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
}

void WipeStatusText::setStopping() {
  // Ignored while idle, or the next job would start out as "Stopping…".
  if (status_.phase != WipePhase::Idle) stopping_ = true;
}

std::string WipeStatusText::text() const {
  if (status_.phase == WipePhase::Idle) return {};
  if (stopping_) return "Stopping\u2026";
  std::string text = phaseName(status_.phase);
  if (status_.phase == WipePhase::Erasing && status_.passes > 1) {
    // What the pattern does to every block, which does not change while it
    // runs (the pattern's list text names its passes its own way).
    text += ", " + std::to_string(status_.passes) + " writes per block";
  }
  // The whole job's share, and the time left of the same figures: the rest
  // of the job's work at the pace of the phase that runs.
  text += ": " + std::to_string(progress_.percent()) + "%";
  if (samples_.size() < 2) return text;
  const auto span = samples_.back().first - samples_.front().first;
  if (span < kLeastSpan) return text;
  const double seconds = std::chrono::duration<double>(span).count();
  const double rate = static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
  if (rate <= 0) return text;
  // The format's phases count percent, not bytes: no rate to tell there.
  // The fill's work counts every pass the drive writes (and the read-back).
  if (status_.phase == WipePhase::Erasing) text += ", " + rateText(rate * progress_.writesPerWork());
  if (const int64_t left = progress_.workLeft(); left > 0) {
    text += ", " + durationText(std::chrono::seconds(std::llround(static_cast<double>(left) / rate))) + " left";
  }
  return text;
}

}  // namespace nullvane
