#pragma once
// Ctrl-C, SIGTERM and SIGHUP for the whole process. They are blocked in every
// thread (so no handler runs in the middle of a write, and no thread a
// library starts can be killed by one) and taken by one thread with sigwait.
// While a route is set they stop the job the way the Stop button does;
// otherwise they end the process as they always would, unless the command
// asked for them to be held: then a signal that comes before its route is
// kept and handed to the route as soon as there is one (a second one while
// the first is kept ends the process, so a start that hangs can still be
// interrupted).

#include <functional>

namespace nullvane::cli {

// Call first in main, before any other thread exists: threads inherit the
// blocked signals from the thread that creates them. `holdStops` is for a
// command that may write to a drive (wipe): from this moment on a stop
// signal never kills it outright, wherever it is in its start.
void startStopSignalThread(bool holdStops);

// A stop signal has come while held (and no route took it yet, or since).
bool stopSignalHeld();

// While it lives, a stop signal calls `stop` (on the signal thread) instead
// of ending the process; a signal held before it calls `stop` at once.
class StopSignalRoute {
 public:
  explicit StopSignalRoute(std::function<void()> stop);
  ~StopSignalRoute();
  StopSignalRoute(const StopSignalRoute&) = delete;
  StopSignalRoute& operator=(const StopSignalRoute&) = delete;
};

// While it lives, a stop signal ends the process at once with `status`
// (after a newline on standard error): for a question that waits before
// anything is written.
class StopSignalsEndProcess {
 public:
  explicit StopSignalsEndProcess(int status);

 private:
  StopSignalRoute route_;
};

}  // namespace nullvane::cli
