// The wipe job's progress: how the fill's written blocks become positions of
// the bar and status lines, and how seldom they are handed to the window's
// thread without a person seeing any difference.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/wiper_u.h"

namespace nullvane {

namespace {

// The bar is handed a new position only when it moves by at least this
// fraction of its range (finer than the tray hint's whole percent and than
// one pixel of a bar up to 1024 pixels wide), or when kStatusInterval has
// passed since the last hand-over, so the rate and the time left beside it
// stay fresh. A hand-over wakes the window's thread, and made at every step
// (256 KiB) they cost more than a tenth of a fast volume's fill time.
constexpr int32_t kVisibleResolution = 1024;
constexpr std::chrono::milliseconds kStatusInterval{250};

}  // namespace

// Counts `blocks` written block positions into FBytesWritten and makes the
// progress updates that fall among them. False when one of them saw a stop;
// the blocks after it are already written and count as covered.
//
// The updates of one run all come at once, after its last write: only the
// last of them can show the window anything the others would not, so the
// others are passed over unless a stop waits to be seen.
bool TNullvaner::AccountBlocks(int64_t blocks) {
  if (FStopped) {
    // Seen at a pass of this run; the one "Canceled." is logged.
    FBytesWritten += blocks * blockSize_;
    return false;
  }
  bool updated = false;
  while (blocks > 0) {
    const int64_t toUpdate = cadence_.blocksToNextUpdate();
    if (blocks < toUpdate) {
      FBytesWritten += blocks * blockSize_;
      cadence_.pass(blocks);
      // A run shorter than the step (a slow drive's, or the fill's first)
      // still moves the bar once it is done.
      if (!updated) ProgressUpdate(false);
      return !FStopped;
    }
    FBytesWritten += toUpdate * blockSize_;
    blocks -= toUpdate;
    const bool lastOfRun = blocks < FProgressStep;
    if (lastOfRun || services_.window.stopRequestedAnyThread()) {
      // Between two queries nothing reads the free-space figures, so of the
      // updates within one run only the last needs to ask the volume.
      ProgressUpdate(lastOfRun);
      updated = true;
      if (FStopped) {
        FBytesWritten += blocks * blockSize_;
        return false;
      }
    }
    cadence_.updated();
  }
  return true;
}

// One progress update of the fill: free space, then ReportProgress on the
// user-interface thread. The hand-over is skipped when it could change
// nothing a person sees: no stop has been requested (so ReportProgress would
// set no FStopped and log no "Canceled."), the bar would move by less than
// 1/kVisibleResolution of its range, and the texts beside it were refreshed
// less than kStatusInterval ago. The position that was due is kept, and the
// fill's end hands over any that is still pending, so the window ends with
// exactly the figures an update at every step would leave.
void TNullvaner::ProgressUpdate(bool queryFreeSpace, bool passOfARun) {
  if (FStopped) return;
  if (queryFreeSpace) QueryFreeSpace();
  progressBytes_ = std::max(progressBytes_, FBytesWritten);
  reportedPosition_ = ProgressUnits(progressBytes_);
  const int64_t moved = std::abs(static_cast<int64_t>(reportedPosition_) - shownPosition_);
  const auto now = services_.now();
  // A pass of a run is shown only once the last hand-over is kStatusInterval
  // old: while runs are still small on a fast drive, passes come far more
  // often than a window can redraw their texts.
  const bool visible = passOfARun ? false : moved >= visibleStep_;
  if (!services_.window.stopRequestedAnyThread() && !visible && now - lastHandOver_ < kStatusInterval) {
    return;
  }
  const WipeStatus status = FillStatus();
  OnUiThread([this, &status] {
    services_.window.setWipeStatus(status);
    ReportProgress();
  });
  shownPosition_ = reportedPosition_;
  lastHandOver_ = now;
  WatchMedium();
}

bool TNullvaner::stopWanted() { return FStopped || mediumChanged_ || services_.window.stopRequestedAnyThread(); }

// A pass of the pending run is done: its share of the run's positions moves
// the bar, and the next pass is the one the texts name.
void TNullvaner::passWritten(size_t pass, size_t passes, int64_t blocks) {
  const int64_t runBytes = blocks * static_cast<int64_t>(blockSize_);
  const auto done = static_cast<int64_t>(pass + 1);
  passBytes_ = passBytesBefore_ + runBytes * done;
  progressBytes_ = std::max(progressBytes_, FBytesWritten + runBytes * done / static_cast<int64_t>(passes));
  currentPass_ = static_cast<int>(pass) + 2;
  ProgressUpdate(false, true);
}

WipeStatus TNullvaner::FillStatus() const {
  return WipeStatus{WipePhase::Erasing, currentPass_, passCount_, passBytes_, passBytesTotal_};
}

void TNullvaner::ShowStatus(const WipeStatus& status) {
  OnUiThread([this, &status] { services_.window.setWipeStatus(status); });
}

void TNullvaner::ShowPendingProgress() {
  if (reportedPosition_ == shownPosition_) return;
  OnUiThread([this] { services_.window.setProgressPosition(reportedPosition_); });
  shownPosition_ = reportedPosition_;
}

int32_t TNullvaner::ProgressUnits(int64_t bytes) const {
  // Halves go to the even neighbour (the default rounding mode).
  const double units = std::nearbyint(static_cast<double>(bytes) / static_cast<double>(FProgressDivisor));
  return static_cast<int32_t>(std::clamp(units, 0.0, static_cast<double>(std::numeric_limits<int32_t>::max())));
}

void TNullvaner::BeginProgress() {
  WipeWindowSide& window = services_.window;
  window.setProgressMin(0);
  window.setProgressPosition(0);
  const int32_t maximum = ProgressUnits(FTotalFree);
  window.setProgressMax(maximum);
  window.setWipeRunning(true);
  window.setButtonVisible(ToolButton::StartWipe, false);
  window.setButtonVisible(ToolButton::Stoped, true);
  shownPosition_ = 0;
  reportedPosition_ = 0;
  visibleStep_ = std::max<int32_t>(1, maximum / kVisibleResolution);
}

void TNullvaner::ReportProgress() {
  WipeWindowSide& window = services_.window;
  if (window.StopRequested()) FStopped = true;
  if (FStopped) {
    window.AddTaskLog("Canceled.", 0);
    window.AddTaskLog("The free space of drive " + FDriveText + " was only partly erased.", 1);
  }
  window.setProgressPosition(ProgressUnits(FBytesWritten));
}

void TNullvaner::ShowFinalProgress() { services_.window.setProgressPosition(result_ == WipeResult::Erased ? 100 : 0); }

}  // namespace nullvane
