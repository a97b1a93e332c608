#pragma once
// A private X server with a window manager, for the tests that need what a
// user's session has and the offscreen platform fakes: titles as the window
// manager shows them, frames, focus and real input. Xvfb chooses a free
// display itself and names it through -displayfd, so test programs running
// side by side never meet on one display; openbox manages the windows.
// Both are this object's own children and end with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace nullvane::test {

class XSession {
 public:
  XSession() { start(); }
  ~XSession() {
    stop(wm_);
    stop(xvfb_);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool running() const { return display_ >= 0 && problem_.empty(); }
  // Why the session is not there, in words for the skip message.
  const std::string& problem() const { return problem_; }
  std::string display() const { return ":" + std::to_string(display_); }

  // Waits until openbox has taken the screen (it announces itself on the
  // root window); false, with problem() set, when it does not within `ms`.
  bool waitForWindowManager(int ms) {
    if (!running()) return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
      QProcess xprop;
      xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
      if (xprop.waitForFinished(10000) &&
          QString::fromLocal8Bit(xprop.readAllStandardOutput()).contains(QStringLiteral("window id #")))
        return true;
      if (wm_ > 0 && waitpid(wm_, nullptr, WNOHANG) == wm_) {
        wm_ = -1;
        problem_ = "openbox ended before it managed the screen";
        return false;
      }
      QThread::msleep(100);
    }
    problem_ = "openbox did not manage the screen within " + std::to_string(ms / 1000) + " s";
    return false;
  }

 private:
  static std::string findProgram(const char* name) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!found.isEmpty()) return found.toStdString();
    return QStandardPaths::findExecutable(QString::fromLatin1(name), {QStringLiteral("/usr/bin"),
                                                                      QStringLiteral("/usr/local/bin")})
        .toStdString();
  }

  // Forked rather than spawned: the child is told to die with this process,
  // so an aborted test (a watchdog, a crash) leaves no X server behind.
  static pid_t spawn(const std::string& program, std::vector<std::string> args, int keepFd, int keepAs) {
    std::vector<char*> argv;
    args.insert(args.begin(), program);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    if (keepFd >= 0) dup2(keepFd, keepAs);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }

  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  void start() {
    const std::string xvfb = findProgram("Xvfb");
    const std::string openbox = findProgram("openbox");
    if (xvfb.empty() || openbox.empty() || findProgram("xprop").empty() || findProgram("xwininfo").empty()) {
      problem_ = "needs Xvfb, openbox, xprop and xwininfo (Debian: xvfb openbox x11-utils)";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      problem_ = "no pipe for Xvfb's display number";
      return;
    }
    // The write end reaches Xvfb as descriptor 63 (dup2 clears close-on-exec there).
    constexpr int kDisplayFd = 63;
    xvfb_ = spawn(xvfb,
                  {"-displayfd", std::to_string(kDisplayFd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   "-noreset"},
                  fds[1], kDisplayFd);
    close(fds[1]);
    if (xvfb_ <= 0) {
      close(fds[0]);
      problem_ = "Xvfb could not be started";
      return;
    }
    std::string number;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000 && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      const int ready = poll(&p, 1, 500);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      char buffer[32];
      const ssize_t got = read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;  // Xvfb ended without naming a display
      number.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      problem_ = "Xvfb did not start a display";
      stop(xvfb_);
      return;
    }
    display_ = std::atoi(number.c_str());
    setenv("DISPLAY", display().c_str(), 1);
    wm_ = spawn(openbox, {"--sm-disable"}, -1, -1);
    if (wm_ <= 0) problem_ = "openbox could not be started";
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  int display_ = -1;
  std::string problem_;
};

}  // namespace nullvane::test
