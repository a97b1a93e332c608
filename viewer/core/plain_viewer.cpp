/*
 * Scroll moves are clamped to the bar's range and passed to requestClusterNumber, which clamps
 * again to the spin range and starts a read only when the value changes. The outcome comes back
 * through showCluster or showReadFailure, each of which overwrites what the other left and logs
 * the read under the current value.
 */
#include "viewer/core/plain_viewer.h"

#include <algorithm>

#include "platform/core/ascii_case.h"
#include "viewer/core/volume_refresh.h"

namespace nullvane::viewer {

PlainClusterViewer::PlainClusterViewer(RawVolumeSource& source, DriveInfoRows& rows)
    : disk_(source), rows_(rows) {}

void PlainClusterViewer::bindDrive(char letter) {
  letter = asciiLower(letter);
  if (letter < 'a' || letter > 'z') return;
  if (letter_ != 0 && letter_ == letter) return;
  letter_ = letter;
  // The letter is already stored here, so binding it again once SuppressDriveChange is cleared
  // refreshes nothing.
  if (SuppressDriveChange) return;
  refreshVolume(*this, disk_, letter_, rows_);
}

void PlainClusterViewer::requestClusterNumber(int32_t number) {
  const int32_t clamped = spinClamp(number, min_, max_);
  if (clamped != value_) {
    value_ = clamped;
    clusterChanged();
  }
  if (min_ != max_ && clamped != number) sayHeldBack(*this, disk_, number);
}

void PlainClusterViewer::setScrollPosition(int32_t position) {
  int32_t clamped = std::clamp(position, 0, scrollMax_);
  if (clamped == scrollPosition_) return;
  scrollPosition_ = clamped;
  requestClusterNumber(scrollPosition_);
}

void PlainClusterViewer::setScrollMax(int32_t maximum) {
  scrollMax_ = std::max(maximum, 0);
  // Lowering the maximum from 100 to 40 with the bar at 70 moves it to 40 and requests cluster 40.
  if (scrollPosition_ > scrollMax_) {
    scrollPosition_ = scrollMax_;
    requestClusterNumber(scrollPosition_);
  }
}

void PlainClusterViewer::showCluster(std::span<const uint8_t> bytes) {
  contents_.assign(bytes.begin(), bytes.end());
  failed_ = false;
  reason_.clear();
  readLog_.push_back({value_, true});
}

void PlainClusterViewer::showReadFailure(const std::string& reason) {
  contents_.clear();
  failed_ = true;
  reason_ = reason;
  readLog_.push_back({value_, false});
}

}  // namespace nullvane::viewer
