// The main window as the wipe job sees it: the job's thread reaches the
// progress bar, the status panel and the tool buttons only through these,
// each run on the window's own thread.

#include <QAction>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <exception>

#include "ui/main/Nullvaner_u.h"

namespace nullvane {

void TfrmMain::runOnUiThread(const std::function<void()>& fn) {
  if (QThread::currentThread() == thread()) {
    fn();
    return;
  }
  // Qt's blocking connection orders the hand-over both ways: what the job
  // wrote before it is seen by `fn`, and what `fn` wrote is seen by the job
  // after it. The two flags say the same in our own code, where
  // ThreadSanitizer sees it; Qt's semaphore is in a library it does not
  // instrument.
  std::atomic<bool> handedOver{false};
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  handedOver.store(true, std::memory_order_release);
  QMetaObject::invokeMethod(
      this,
      [&] {
        (void)handedOver.load(std::memory_order_acquire);
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
        done.store(true, std::memory_order_release);
      },
      Qt::BlockingQueuedConnection);
  (void)done.load(std::memory_order_acquire);
  if (failure) std::rethrow_exception(failure);
}

// The job's figures for the bar (its range in the job's own units) are kept
// as the job set them and read back so; what the bar shows while a job's
// status is up is the status line's share of the whole job, so the bar,
// the line and the tray hint never tell two stories.
void TfrmMain::setProgressMin(int32_t value) {
  // A range change keeps the position, clamped into the new range, so the
  // bar never jumps back to empty while a job resizes it.
  FBarMin = value;
  FBarMax = std::max(FBarMax, value);
  FBarPosition = std::clamp(FBarPosition, FBarMin, FBarMax);
  showProgressBar();
  refreshTrayHint();
}

void TfrmMain::setProgressMax(int32_t value) {
  FBarMax = value;
  FBarMin = std::min(FBarMin, value);
  FBarPosition = std::clamp(FBarPosition, FBarMin, FBarMax);
  showProgressBar();
  refreshTrayHint();
}

void TfrmMain::setProgressPosition(int32_t value) {
  FBarPosition = std::clamp(value, FBarMin, FBarMax);
  showProgressBar();
  if (FStatusText.status().phase != WipePhase::Idle) refreshStatusText();
  refreshTrayHint();
}

int32_t TfrmMain::progressMin() const { return FBarMin; }
int32_t TfrmMain::progressMax() const { return FBarMax; }
int32_t TfrmMain::progressPosition() const { return FBarPosition; }

void TfrmMain::showProgressBar() {
  const bool jobShare = FStatusText.status().phase != WipePhase::Idle;
  const int32_t minimum = jobShare ? 0 : FBarMin;
  const int32_t maximum = jobShare ? 100 : FBarMax;
  const int32_t value = jobShare ? FStatusText.percent() : FBarPosition;
  if (ProgressBar->minimum() != minimum || ProgressBar->maximum() != maximum) ProgressBar->setRange(minimum, maximum);
  if (ProgressBar->value() != value) ProgressBar->setValue(value);
}

void TfrmMain::setWipeRunning(bool running) {
  // A job clears the flag only in FinishJob: from then on it touches the
  // window no more and only removes the policy value.
  if (!running && FJob->jobAlive()) {
    FJob->noteJobLetWindowGo();
    // The job has given its verdict before it lets the window go; the
    // hint tells it from here on.
    FJobIncomplete = FJob->result() != WipeResult::Erased;
  }
  FWipeRunning = running;
  refreshTrayHint();
}

void TfrmMain::setStopRequested(bool requested) {
  FStopRequested = requested;
  FStopRequestedMirror.store(requested);
  if (requested) {
    // The wipe under way hears it, a wait for a password too.
    FJob->stop();
    FStatusText.setStopping();
    refreshStatusText();
  }
}

void TfrmMain::setWipeStatus(const WipeStatus& status) {
  FStatusText.setStatus(status, WipeStatusText::Clock::now());
  showProgressBar();
  refreshStatusText();
}

void TfrmMain::setWipePlan(const WipePlan& plan) { FStatusText.setPlan(plan); }

void TfrmMain::refreshStatusText() {
  const QString line = QString::fromStdString(FStatusText.text());
  if (line == FStatusLine) return;
  const bool wasEmpty = FStatusLine.isEmpty();
  FStatusLine = line;
  StatusPanel2->setText(line);
  // The idle panel keeps its fixed width; a job's line takes the room it needs.
  if (line.isEmpty()) {
    StatusPanel2->setFixedWidth(100);
  } else if (wasEmpty) {
    StatusPanel2->setMinimumWidth(100);
    StatusPanel2->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  refreshTrayHint();
}

QToolButton* TfrmMain::button(ToolButton which) const {
  switch (which) {
    case ToolButton::StartWipe: return bStartWipe;
    case ToolButton::Stoped: return bStoped;
    case ToolButton::Verify: return bVerify;
    case ToolButton::Refresh: return bRefresh;
    case ToolButton::Options: return bOptions;
  }
  return bStartWipe;
}

QAction* TfrmMain::buttonAction(ToolButton which) const {
  if (which == ToolButton::StartWipe) return FStartWipeAction;
  if (which == ToolButton::Stoped) return FStopedAction;
  for (QAction* action : ToolBar1->actions())
    if (ToolBar1->widgetForAction(action) == button(which)) return action;
  return nullptr;
}

void TfrmMain::setButtonVisible(ToolButton which, bool visible) {
  if (QAction* action = buttonAction(which)) action->setVisible(visible);
}

void TfrmMain::setButtonEnabled(ToolButton which, bool enabled) { button(which)->setEnabled(enabled); }

bool TfrmMain::buttonVisible(ToolButton which) const {
  const QAction* action = buttonAction(which);
  return action != nullptr && action->isVisible();
}

bool TfrmMain::buttonEnabled(ToolButton which) const { return button(which)->isEnabled(); }

}  // namespace nullvane
