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
    case WipePhase::Removing: return "Removing the fill files";
    case WipePhase::Idle: break;
  }
  return "";
}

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

// Whole percent of the phase's own figures, rounded down: 100 only when done.
int sharePercent(const WipeStatus& status) {
  const double share = static_cast<double>(status.bytesDone) / static_cast<double>(status.bytesTotal);
  return static_cast<int>(std::floor(std::clamp(share, 0.0, 1.0) * 100.0));
}

}  // namespace

std::string durationText(std::chrono::seconds duration) {
  const long long s = std::max<long long>(0, duration.count());
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return text;
}

void WipeStatusText::setStatus(const WipeStatus& status, Clock::time_point now) {
  if (status.phase != status_.phase) shownPercent_ = 0;
  if (status.bytesTotal > 0) shownPercent_ = std::max(shownPercent_, sharePercent(status));
  if (status.phase != status_.phase || status.bytesDone < status_.bytesDone) samples_.clear();
  if (status.phase == WipePhase::Idle) stopping_ = false;
  status_ = status;
  samples_.emplace_back(now, status.bytesDone);
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
}

void WipeStatusText::setStopping() {
  if (status_.phase != WipePhase::Idle) stopping_ = true;
}

std::string WipeStatusText::text(int percent) const {
  if (status_.phase == WipePhase::Idle) return {};
  if (stopping_) return "Stopping\u2026";
  std::string text = phaseName(status_.phase);
  if (status_.phase == WipePhase::Removing) return text;
  if (status_.phase == WipePhase::Erasing && status_.passes > 1) {
    // What the pattern does to every block, which does not change while it
    // runs (the pattern's list text names its passes its own way).
    text += ", " + std::to_string(status_.passes) + " writes per block";
  }
  // The phase's own figures when it has them (setStatus took them), so the
  // percent and the time left are one story; it never goes back within a phase.
  if (status_.bytesTotal <= 0) shownPercent_ = std::max(shownPercent_, std::clamp(percent, 0, 100));
  text += ": " + std::to_string(shownPercent_) + "%";
  if (samples_.size() < 2) return text;
  const auto span = samples_.back().first - samples_.front().first;
  if (span < kLeastSpan) return text;
  const double seconds = std::chrono::duration<double>(span).count();
  const double rate = static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
  if (rate <= 0) return text;
  // The format's phases count percent, not bytes: no rate to tell there.
  // The fill's figures count each block once for all its passes; the drive
  // writes every pass.
  if (status_.phase == WipePhase::Erasing) text += ", " + rateText(rate * std::max(1, status_.passes));
  if (status_.bytesTotal > status_.bytesDone) {
    const double left = static_cast<double>(status_.bytesTotal - status_.bytesDone) / rate;
    text += ", " + durationText(std::chrono::seconds(std::llround(left))) + " left";
  }
  return text;
}

WipePhase WipeStatusText::formatPhaseAfter(WipePhase phase, const std::string& line) {
  if (line.rfind("Writing zeros over ", 0) == 0) return WipePhase::Zeroing;
  return phase == WipePhase::Zeroing ? WipePhase::Formatting : phase;
}

}  // namespace nullvane
