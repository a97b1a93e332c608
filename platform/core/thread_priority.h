#pragma once
// The six thread priorities a wipe job can run at.

namespace nullvane {

enum class ThreadPriority {
  Idle,         // SCHED_IDLE and the idle I/O class
  Lowest,
  BelowNormal,
  Normal,
  AboveNormal,
  Highest,
};

// Applies `priority` to the calling thread. A raise the system refuses (no
// CAP_SYS_NICE) leaves the thread as it was; that is not an error.
void applyThreadPriority(ThreadPriority priority);

}  // namespace nullvane
