#include "cli/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace nullvane::cli {

namespace {

std::mutex routeMutex;
std::function<void()> route;
bool holding = false;            // under routeMutex
std::atomic<bool> held{false};   // a signal came while holding and no route was set

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void serveSignals() {
  const sigset_t set = stopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::unique_lock lock(routeMutex);
    if (route) {
      route();
      continue;
    }
    // Nothing is being written without a route: a second signal while one
    // is held (a drive lookup that hangs) ends the process as usual.
    if (holding && !held.exchange(true)) continue;
    lock.unlock();
    // No job to stop: the signal's own default, the end of the process.
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    sigaction(signal, &dflt, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
  }
}

}  // namespace

void startStopSignalThread(bool holdStops) {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  {
    std::lock_guard lock(routeMutex);
    holding = holdStops;
  }
  std::thread(serveSignals).detach();
}

bool stopSignalHeld() { return held.load(); }

StopSignalRoute::StopSignalRoute(std::function<void()> stop) {
  std::lock_guard lock(routeMutex);
  route = std::move(stop);
  if (held.exchange(false) && route) route();
}

StopSignalRoute::~StopSignalRoute() {
  std::lock_guard lock(routeMutex);
  route = nullptr;
}

StopSignalsEndProcess::StopSignalsEndProcess(int status)
    : route_([status] {
        const char newline = '\n';
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, &newline, 1);
        _exit(status);
      }) {}

}  // namespace nullvane::cli
