#include "cli/console_window_side.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/printable_text.h"

namespace nullvane::cli {

namespace {

std::atomic<bool> standardOutputClosed{false};

// Standard output is looked at no more often than this while nothing is
// printed: one poll() per progress hand-over would cost nothing, but a
// fixed pace keeps it independent of how often those come.
constexpr int64_t kOutputWatchMs = 100;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pipe a parent wipe named, taken once and kept from every program this
// one starts (mkfs); anything but a pipe is ignored, so a stray variable
// never sends progress into a file.
int takeStatusPipe() {
  static const int fd = [] {
    const char* text = std::getenv(ConsoleWindowSide::kStatusPipeVariable);
    if (text == nullptr) return -1;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    unsetenv(ConsoleWindowSide::kStatusPipeVariable);
    struct stat st {};
    if (end == text || *end != '\0' || number < 3 || number > 1 << 20) return -1;
    if (fstat(static_cast<int>(number), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    fcntl(static_cast<int>(number), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(number);
  }();
  return fd;
}

}  // namespace

ConsoleWindowSide::ConsoleWindowSide()
    : uiThread_(std::this_thread::get_id()),
      progressOnTerminal_(isatty(STDERR_FILENO) == 1),
      statusPipe_(takeStatusPipe()) {
  if (standardOutputClosed.load()) outputFailed(EBADF);
}

void ConsoleWindowSide::noteStandardOutputClosed() { standardOutputClosed.store(true); }

void ConsoleWindowSide::outputFailed(int error) {
  int none = 0;
  outputError_.compare_exchange_strong(none, error != 0 ? error : EIO);
  requestStop();
}

// A pipe whose reader has gone reports an error, a terminal that hung up a
// hang-up, a descriptor that is no longer open an invalid one; a file or a
// working terminal only that it can be written.
void ConsoleWindowSide::watchOutput() {
  if (outputError_.load() != 0) return;
  const int64_t now = nowMs();
  if (now - lastOutputWatchMs_ < kOutputWatchMs) return;
  lastOutputWatchMs_ = now;
  pollfd out{STDOUT_FILENO, 0, 0};
  if (::poll(&out, 1, 0) <= 0) return;
  if (out.revents & POLLNVAL) {
    outputFailed(EBADF);
  } else if (out.revents & POLLERR) {
    outputFailed(EPIPE);
  } else if (out.revents & POLLHUP) {
    outputFailed(EIO);
  }
}

void ConsoleWindowSide::runOnUiThread(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == uiThread_) {
    fn();
    return;
  }
  // The worker runs the function itself, one caller at a time: the main
  // thread only waits while a job runs, so this is the window's synchronous
  // hand-over without two thread switches per call (on a busy machine each
  // one waits for a processor).
  std::lock_guard lock(handOverMutex_);
  fn();
}

void ConsoleWindowSide::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void ConsoleWindowSide::serveUntil(const std::function<bool()>& done) {
  while (!done()) {
    std::unique_lock lock(mutex_);
    // A wake-up (the job's end) counts at once, not at the next timeout.
    changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return woken_; });
    woken_ = false;
  }
}

void ConsoleWindowSide::checkWrite(std::FILE* stream, bool ok) {
  if (ok) return;
  const int error = errno;
  if (stream == stdout) {
    outputFailed(error);
  } else if (error == EPIPE) {
    // The progress line is only drawn on a terminal; one that went away
    // goes with its log.
    requestStop();
  }
  std::clearerr(stream);
}

void ConsoleWindowSide::AddTaskLog(const std::string& text, int iconIndex) {
  if (iconIndex == 1) warnings_.push_back(text);
  finishProgressLine();
  errno = 0;
  const bool ok = std::fputs(printableText(text).c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
  checkWrite(stdout, ok);
}

void ConsoleWindowSide::setProgressMax(int32_t value) { max_ = value; }

void ConsoleWindowSide::setWipeStatus(const WipeStatus& status) {
  statusText_.setStatus(status, WipeStatusText::Clock::now());
  watchOutput();
  drawProgress();
}

void ConsoleWindowSide::setProgressPosition(int32_t value) {
  position_ = value;
  watchOutput();
  drawProgress();
}

void ConsoleWindowSide::finishProgressLine() {
  if (!progressLineOpen_) return;
  errno = 0;
  checkWrite(stderr, std::fputc('\n', stderr) != EOF && std::fflush(stderr) == 0);
  progressLineOpen_ = false;
  lastDrawnPercent_ = -1;
}

void ConsoleWindowSide::drawProgress() {
  if (!progressOnTerminal_ && statusPipe_ < 0) return;
  const int64_t range = static_cast<int64_t>(max_) - min_;
  if (range <= 0) return;
  const int64_t done = std::clamp<int64_t>(static_cast<int64_t>(position_) - min_, 0, range);
  // While a job runs, the bar is the status line's share of the whole job.
  const bool jobShare = statusText_.status().phase != WipePhase::Idle;
  const int percent = jobShare ? statusText_.percent() : static_cast<int>(done * 100 / range);
  if (stopRequested_.load()) statusText_.setStopping();
  const std::string text = statusText_.text();
  const int64_t now = nowMs();
  // A terminal cannot show more than a few updates a second; drawing every
  // one would cost more than the fill itself on small blocks.
  // A new phase, a Stop and the job's end show at once.
  const int kind = static_cast<int>(statusText_.status().phase) * 2 + (text == "Stopping\u2026" ? 1 : 0);
  if (percent == lastDrawnPercent_ && text == lastDrawnText_) return;
  if (percent == lastDrawnPercent_ && kind == lastDrawnKind_ && now - lastDrawMs_ < 250) return;
  lastDrawnPercent_ = percent;
  lastDrawnText_ = text;
  lastDrawnKind_ = kind;
  lastDrawMs_ = now;
  if (statusPipe_ >= 0) {
    // One write, so a line never mixes with another; a parent that went
    // away only loses the progress, the job goes on.
    const std::string record = std::to_string(percent) + "\t" + text + "\n";
    if (::write(statusPipe_, record.data(), record.size()) < 0 && errno == EPIPE) statusPipe_ = -1;
  }
  if (!progressOnTerminal_) return;

  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  const int filled = percent * kWidth / 100;
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  // The status line names the share itself.
  errno = 0;
  const int printed = text.empty() ? std::fprintf(stderr, "\r[%s] %3d%%\033[K", bar, percent)
                                   : std::fprintf(stderr, "\r[%s]  %s\033[K", bar, text.c_str());
  checkWrite(stderr, printed >= 0 && std::fflush(stderr) == 0);
  progressLineOpen_ = true;
}

}  // namespace nullvane::cli
