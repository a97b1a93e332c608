#pragma once
// Ctrl-C, SIGTERM and SIGHUP for the whole process. They are blocked in every
// thread (so no handler runs in the middle of a write, and no thread a
// library starts can be killed by one) and taken by one thread with sigwait.
// While a job runs they stop it the way the Stop button does; otherwise they
// end the process as they always would.

#include <functional>

namespace nullvane::cli {

// Call first in main, before any other thread exists: threads inherit the
// blocked signals from the thread that creates them.
void startStopSignalThread();

// While it lives, a stop signal calls `stop` (on the signal thread) instead
// of ending the process.
class StopSignalRoute {
 public:
  explicit StopSignalRoute(std::function<void()> stop);
  ~StopSignalRoute();
  StopSignalRoute(const StopSignalRoute&) = delete;
  StopSignalRoute& operator=(const StopSignalRoute&) = delete;
};

}  // namespace nullvane::cli
