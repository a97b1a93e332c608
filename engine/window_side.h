#pragma once
// The part of the main window a wipe job may reach. The job runs on a worker
// thread; every member below except runOnUiThread() and stopRequestedAnyThread()
// may be called only inside runOnUiThread(), which runs the function on the
// user-interface thread and returns once it has run. The GUI, the CLI and
// the tests each implement it.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/stop_watch.h"

namespace nullvane {

enum class ToolButton { StartWipe, Stoped, Verify, Refresh, Options };

// What a job is doing, for the texts beside the bar, in the order a job
// goes through them. Job control reports the format's phases, the wipe job
// its own.
enum class WipePhase { Idle, Formatting, Zeroing, Erasing, ErasingUnusedAreas, Verifying, Removing };

struct WipeStatus {
  WipePhase phase = WipePhase::Idle;
  int pass = 0;             // 1-based pass of the pending run (not shown: it cycles run by run); 0 outside the fill
  int passes = 0;           // passes of the pattern (writes per block); 0 outside the fill
  // How far the phase is, in its own unit: for the fill, bytes of free space
  // with every pass written (so bytes written = bytesDone x passes).
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;   // what there is to do about; 0 when not known
  bool operator==(const WipeStatus&) const = default;
};

// What a whole job will do, known before it starts, so that one percent
// can span the format, the fill and the steps after it. Each phase weighs
// the bytes it writes or reads; what is not known here is estimated, and
// the phases' own figures correct it as they come.
struct WipePlan {
  int64_t volumeBytes = 0;  // 0: not known
  bool zeroing = false;     // a full format writes zeros over the volume first
  int passes = 1;           // writes per block of the pattern
  bool verify = false;      // the last pass is read back
  bool operator==(const WipePlan&) const = default;
};

class WipeWindowSide {
 public:
  virtual ~WipeWindowSide() = default;
  WipeWindowSide() = default;
  WipeWindowSide(const WipeWindowSide&) = delete;
  WipeWindowSide& operator=(const WipeWindowSide&) = delete;

  // Synchronous hand-over to the user-interface thread.
  virtual void runOnUiThread(const std::function<void()>& fn) = 0;
  // True once Stop has been pressed; safe from any thread, so the worker can
  // skip a hand-over when nothing visible would change.
  virtual bool stopRequestedAnyThread() const = 0;

  // User-interface thread only.
  virtual void AddTaskLog(const std::string& text, int iconIndex) = 0;
  virtual void setProgressMin(int32_t value) = 0;
  virtual void setProgressMax(int32_t value) = 0;
  virtual void setProgressPosition(int32_t value) = 0;
  virtual int32_t progressMin() const = 0;
  virtual int32_t progressMax() const = 0;
  virtual int32_t progressPosition() const = 0;
  virtual bool WipeRunning() const = 0;
  virtual void setWipeRunning(bool running) = 0;
  virtual bool StopRequested() const = 0;
  virtual void setButtonVisible(ToolButton button, bool visible) = 0;
  virtual void setButtonEnabled(ToolButton button, bool enabled) = 0;
  virtual TssStopWatch& stopWatch() = 0;
  // Comes with each progress update of the fill (before the bar moves) and
  // when a phase begins; a window without a text for it ignores it.
  virtual void setWipeStatus(const WipeStatus& /*status*/) {}
  // Before a job's first status: what the job will do.
  virtual void setWipePlan(const WipePlan& /*plan*/) {}
};

}  // namespace nullvane
