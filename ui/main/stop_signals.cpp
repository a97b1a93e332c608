/*
 * Turns SIGTERM, SIGHUP and SIGINT into a Qt signal by way of a pipe. The constructor makes the
 * pipe before it installs the handler; a caught signal then becomes one byte, which the notifier
 * has readSignals fetch on the object's thread. Pipe and saved actions are process-wide, so the
 * destructor restores the old actions before it closes the pipe.
 */
#include "ui/main/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace nullvane {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGHUP, SIGINT};

// The pipe's two ends; the handler only writes to the second.
int pipeFds[2] = {-1, -1};
struct sigaction previous[kStopSignals.size()];

extern "C" void writeSignalNumber(int signal) {
  // write may set errno, which the interrupted code may be about to read.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // A full pipe already holds a request: losing one more changes nothing.
  [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &number, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
  if (pipeFds[0] >= 0) return;  // another instance holds the signals
  // Non-blocking, so the handler cannot hang on a full pipe and the loop in readSignals ends on an
  // empty one.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeFds[0] = pipeFds[1] = -1;
    return;
  }
  FNotifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, &StopSignals::readSignals);
  struct sigaction action {};
  action.sa_handler = writeSignalNumber;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kStopSignals.size(); ++i) sigaction(kStopSignals[i], &action, &previous[i]);
}

StopSignals::~StopSignals() {
  if (!FNotifier) return;
  for (size_t i = 0; i < kStopSignals.size(); ++i) sigaction(kStopSignals[i], &previous[i], nullptr);
  FNotifier.reset();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  pipeFds[0] = pipeFds[1] = -1;
}

void StopSignals::readSignals() {
  unsigned char numbers[16];
  for (;;) {
    const ssize_t got = ::read(pipeFds[0], numbers, sizeof numbers);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) emit received(numbers[i]);
  }
}

}  // namespace nullvane
