#pragma once
// The wipe job's window side for a terminal. The main thread plays the
// user-interface thread and waits while a job runs; the job's hand-overs run
// on the job's threads, one at a time. Each log line goes to standard output
// in the order sent, and a one-line progress bar to standard error when that
// is a terminal, with the job's phase, pass, rate and time left beside it.
// The log is the user's account of the wipe: once it cannot be written (a
// reader that went away, "wipe ... | head"; a closed standard output; a
// terminal that hung up; a full disk under a redirection) it is the Stop
// button, and the command ends with a failure status however the job ends.
// Standard output is also looked at while the fill prints nothing, so a
// reader that went away stops the job within a moment, not at its end.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/window_side.h"
#include "engine/wipe_status_text.h"

namespace nullvane::cli {

class ConsoleWindowSide final : public WipeWindowSide {
 public:
  // Call on the thread that serves as the user-interface thread.
  ConsoleWindowSide();

  void runOnUiThread(const std::function<void()>& fn) override;
  bool stopRequestedAnyThread() const override { return stopRequested_.load(); }

  void AddTaskLog(const std::string& text, int iconIndex) override;
  void setProgressMin(int32_t value) override { min_ = value; }
  void setProgressMax(int32_t value) override;
  void setProgressPosition(int32_t value) override;
  int32_t progressMin() const override { return min_; }
  int32_t progressMax() const override { return max_; }
  int32_t progressPosition() const override { return position_; }
  bool WipeRunning() const override { return wipeRunning_; }
  void setWipeRunning(bool running) override { wipeRunning_ = running; }
  bool StopRequested() const override { return stopRequested_.load(); }
  void setButtonVisible(ToolButton, bool) override {}
  void setButtonEnabled(ToolButton, bool) override {}
  TssStopWatch& stopWatch() override { return stopWatch_; }
  void setWipeStatus(const WipeStatus& status) override;
  void setWipePlan(const WipePlan& plan) override { statusText_.setPlan(plan); }
  const WipeStatus& wipeStatus() const { return statusText_.status(); }

  // The Stop button: Ctrl-C lands here (from the signal watcher, any thread).
  void requestStop() {
    stopRequested_.store(true);
    wake();
  }
  // A log that cannot be written keeps its stop.
  void clearStop() {
    if (outputError_.load() == 0) stopRequested_.store(false);
  }

  // Waits on this (the user-interface) thread until `done` returns true;
  // `done` is checked at every wake-up.
  void serveUntil(const std::function<bool()>& done);
  // Wakes serveUntil so it re-checks its condition.
  void wake();

  // Every warning line logged, in order.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The errno of the first write to standard output that failed; 0 while
  // every line got out.
  int outputError() const { return outputError_.load(); }
  // Ends the progress line so the next output starts on a fresh line.
  void finishProgressLine();

  // main found standard output closed (and put /dev/null in its place).
  static void noteStandardOutputClosed();
  // The environment variable through which a wipe of several drives hands
  // each of its single wipes a pipe for its progress: one line
  // "PERCENT<TAB>STATUS TEXT" per change worth showing.
  static constexpr const char* kStatusPipeVariable = "NULLVANE_STATUS_FD";

 private:
  void drawProgress();
  void checkWrite(std::FILE* stream, bool ok);
  void outputFailed(int error);
  void watchOutput();

  std::thread::id uiThread_;
  std::recursive_mutex handOverMutex_;  // one hand-over at a time; a hand-over may hand over again
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;

  int32_t min_ = 0;
  int32_t max_ = 100;
  int32_t position_ = 0;
  bool wipeRunning_ = false;
  std::atomic<bool> stopRequested_{false};
  std::vector<std::string> warnings_;
  std::atomic<int> outputError_{0};
  int64_t lastOutputWatchMs_ = 0;
  bool progressOnTerminal_ = false;
  int statusPipe_ = -1;  // see kStatusPipeVariable; -1 without one
  bool progressLineOpen_ = false;
  int lastDrawnPercent_ = -1;
  int64_t lastDrawMs_ = 0;
  std::string lastDrawnText_;
  int lastDrawnKind_ = -1;
  WipeStatusText statusText_;
  TssStopWatch stopWatch_;
};

}  // namespace nullvane::cli
