/*
 * Starts programs for tests, feeds or captures their streams, and collects their exit codes. The
 * launches go through spawnProgram, which hands back a bare pid; from then on the caller owns the
 * child and has to reap it. Two functions run a program to its end in one call, while two classes
 * keep a child alive between calls and kill and reap it in their destructors if it has not been
 * reaped yet. The last functions look at processes through /proc, whether or not this code started
 * them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/test_support.h"

// POSIX leaves it to the program to declare this variable; no header has to do it.
extern char** environ;

namespace nullvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Folds both ways of ending into one number, as shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A signal arriving in the test may interrupt waitpid before the child has ended, so EINTR means
// wait again.
void reap(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Where a spawned program's descriptors 0, 1 and 2 come from: a descriptor of
// ours (-1: the test's own), or for standard output a file it writes.
struct Wiring {
  int in = -1;  // -1: /dev/null, so a program that reads never waits on the test's terminal
  int out = -1;
  int err = -1;
  std::string outFile;
};

// Rarer wishes: standard output closed, standard error to a file.
struct MoreWiring {
  bool outClosed = false;
  std::string errFile;
};

// argv[0] found by findProgram, started with LC_ALL=C and no shell, so
// every program a test runs reads its arguments and prints its messages the
// same way on every machine. -1 when it cannot be started.
pid_t spawnProgram(const std::vector<std::string>& argv, const Wiring& wiring, const MoreWiring& more = {}) {
  // The file actions below run in the child in the order they are added, so a later one for the
  // same descriptor wins: with both outFile and out set, out is what the program gets.
  if (argv.empty()) return -1;
  const std::string program = findProgram(argv[0]);
  if (program.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (wiring.in >= 0) {
    // The pipe ends passed in are close-on-exec, but the copy dup2 makes is not, so the child
    // keeps just the copy.
    posix_spawn_file_actions_adddup2(&actions, wiring.in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!wiring.outFile.empty())
    posix_spawn_file_actions_addopen(&actions, 1, wiring.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (wiring.out >= 0) posix_spawn_file_actions_adddup2(&actions, wiring.out, 1);
  if (more.outClosed) posix_spawn_file_actions_addclose(&actions, 1);
  if (wiring.err >= 0) posix_spawn_file_actions_adddup2(&actions, wiring.err, 2);
  if (!more.errFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, more.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited LC_ALL is dropped first, so the child's environment does not hold two entries
    // for it.
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) envStrings.emplace_back(*e);
  }
  envStrings.emplace_back("LC_ALL=C");
  std::vector<char*> envp;
  // Pointers are taken once envStrings is complete; growing the vector afterwards could move the
  // strings and leave the pointers dangling. The same holds for args below.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, hence the test against
  // 0. The child sees argv[0] as the caller wrote it, not the path that was found.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Two pipes with close-on-exec set, so no other program the test starts
// meanwhile keeps an end open and the reader sees the end of the output.
bool makePipes(int (&first)[2], int (&second)[2]) {
  if (pipe2(first, O_CLOEXEC) != 0) return false;
  if (pipe2(second, O_CLOEXEC) == 0) return true;
  close(first[0]);
  close(first[1]);
  return false;
}

}  // namespace

// Standard output and standard error share one pipe, so the result holds both in the order they
// were written. The loop ends at the end of the output, and the exit code is collected after that.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult result;
  int outPipe[2];
  int inPipe[2];
  if (!makePipes(outPipe, inPipe)) return result;
  const pid_t pid = spawnProgram(argv, {inPipe[0], outPipe[1], outPipe[1], {}});
  // Our copies of the child's ends must go: while we held the write end open, read would never
  // report the end of the output.
  close(outPipe[1]);
  close(inPipe[0]);
  if (pid < 0) {
    close(outPipe[0]);
    close(inPipe[1]);
    return result;
  }
  // Feed the input and read the output together, so a chatty tool never
  // blocks on a full pipe while we still write.
  size_t written = 0;
  int inFd = inPipe[1];
  // With nothing to send, closing at once lets a program that reads its input see the end of it.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  char chunk[65536];
  for (;;) {
    // Once the input is closed the count passed to poll drops to 1, so the second entry is not
    // looked at.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    const int n = poll(fds, inFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    // POLLHUP can come while bytes are still in the pipe, so it leads to another read; a read of 0
    // is what marks the end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = read(outPipe[0], chunk, sizeof chunk);
      if (r > 0) {
        result.output.append(chunk, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  // A program may close its output before taking all its input. Closing our end before reap keeps
  // it from waiting for more input while we wait for it.
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  int status = 0;
  reap(pid, &status);
  result.exitCode = exitCodeOf(status);
  return result;
}

std::vector<std::string> BoundedRun::lines() const { return splitLines(out); }

BoundedRun runBounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  BoundedRun run;
  int outPipe[2];
  int errPipe[2];
  if (!makePipes(outPipe, errPipe)) return run;
  const pid_t pid = spawnProgram(argv, {-1, outPipe[1], errPipe[1], {}});
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }
  // The time limit is a fixed point on the steady clock, so neither steady output nor a change of
  // the system time extends it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  char chunk[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      // The kill is followed by the ordinary wait below, so a run that timed out normally reports
      // 137 along with timedOut.
      kill(pid, SIGKILL);
      break;
    }
    // A stream that has ended is stored as -1; poll skips negative descriptors and sets their
    // revents to 0.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The cap keeps a very long timeout within int. With 2500 ms left, poll waits at most 1000 ms,
    // then the loop works out the remainder anew.
    const int n = poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = read(fds[i], chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  rusage usage {};
  // wait4 is used in place of reap because it also returns the child's resource usage; Linux gives
  // ru_maxrss in KiB.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.exitCode = exitCodeOf(status);
  run.peakRssKiB = static_cast<uint64_t>(usage.ru_maxrss);
  return run;
}

// The path is split at slashes, and a part is taken as an index where the value is a list:
// "items/0/name" reads d["items"][0]["name"]. The value comes back as Python prints it, so true
// becomes "True". A failure yields the error text in angle brackets, which a comparison in a test
// then shows.
std::string jsonField(const std::filesystem::path& file, const std::string& path) {
  const BoundedRun run = runBounded(
      {"python3", "-c",
       "import json,sys\n"
       "d=json.load(open(sys.argv[1]))\n"
       "for k in sys.argv[2].split('/'):\n"
       "  d=d[int(k)] if isinstance(d,list) else d[k]\n"
       "print(d)\n",
       file.string(), path},
      std::chrono::seconds(30));
  if (run.exitCode != 0) return "<" + run.err + ">";
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs test -x under the given ids with supplementary groups cleared, so the system itself
// decides. A false answer can also mean that setpriv failed, for instance because the caller may
// not change ids.
bool userCanRun(unsigned uid, unsigned gid, const std::string& program) {
  const BoundedRun probe = runBounded({"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                       "--clear-groups", "test", "-x", program},
                                      60s);
  return probe.exitCode == 0;
}

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv) {
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  // Standard error is not captured here; it stays the test's own.
  const pid_t pid = spawnProgram(argv, {-1, outPipe[1], -1, {}});
  close(outPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    return;
  }
  pid_ = pid;
  outFd_ = outPipe[0];
}

SpawnedProcess::~SpawnedProcess() {
  // A reaped pid may already belong to another process, so the kill depends on reaped_.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    reap(pid_, &status);
  }
  if (outFd_ >= 0) close(outFd_);
}

// Buffered lines come first, then the pipe. Output "a\nb" followed by the end gives "a", then "b",
// then nullopt. After a timeout nullopt is returned too, but an unfinished line stays in the
// buffer for the next call. The timeout applies to each wait for data, not to the whole call.
std::optional<std::string> SpawnedProcess::readLine(int timeoutMs) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (outFd_ < 0) {
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      return line;
    }
    pollfd fd{outFd_, POLLIN, 0};
    const int n = poll(&fd, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t r = read(outFd_, chunk, sizeof chunk);
    if (r > 0) {
      buffer_.append(chunk, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      close(outFd_);
      outFd_ = -1;
    }
  }
}

void SpawnedProcess::sendSignal(int signal) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

bool SpawnedProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t done;
  do {
    // WNOHANG makes waitpid return 0 while the child still runs; when it returns the pid, the
    // child has been reaped and its status must be kept now, as it cannot be asked for again.
    done = waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return true;
  reaped_ = true;
  exitCode_ = exitCodeOf(status);
  return false;
}

void SpawnedProcess::closeOutput() {
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
  buffer_.clear();
}

// Reads the output to its end before waiting, since a child blocked on a full pipe would never
// exit. Once the child is reaped, further calls return the stored code.
int SpawnedProcess::wait(std::vector<std::string>* rest) {
  if (pid_ <= 0) return -1;
  while (auto line = readLine(-1)) {
    if (rest) rest->push_back(*line);
  }
  if (!reaped_) {
    int status = 0;
    reap(pid_, &status);
    reaped_ = true;
    exitCode_ = exitCodeOf(status);
  }
  return exitCode_;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& outputFile)
    : pid_(spawnProgram(argv, {-1, -1, -1, outputFile.string()})) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildStreams& streams)
    : pid_(spawnProgram(argv, {streams.inFd, streams.outFd, -1, streams.outFile.string()},
                        {streams.outClosed, streams.errFile.string()})) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exitCode_) {
    kill(pid_, SIGKILL);
    int status = 0;
    reap(pid_, &status);
  }
}

// A set exitCode_ doubles as the mark that the child has been reaped, so the pid is not used again
// after that.
bool ChildProcess::running() {
  if (pid_ <= 0 || exitCode_) return false;
  int status = 0;
  const pid_t w = waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    exitCode_ = exitCodeOf(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // running() comes before the deadline check, so a child that has already ended yields its code
  // even with a timeout of zero. On a timeout the child is left running.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exitCode_;
}

void ChildProcess::signal(int number) {
  // running() reaps a child that has ended, so the signal cannot reach a stranger that took over
  // its pid.
  if (running()) kill(pid_, number);
}

std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Entries of /proc whose names are not wholly digits are no processes. The test itself is left
    // out, as its own arguments may contain the text.
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    std::string cmdline = readTextFile(fs::path("/proc") / entry->d_name / "cmdline");
    for (char& c : cmdline) {
      // The kernel separates arguments with NUL bytes; with spaces in their place the text can
      // span several, such as "sleep 5".
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// Processes still matching at the deadline are killed, yet the answer remains false. The text must
// therefore be one that no unrelated process carries.
bool waitForNoProcessesMentioning(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto pids = processesMentioning(text);
    if (pids.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t pid : pids) kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

uint64_t peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 6 characters of "VmHWM:"; strtoull passes over the blanks and stops at the unit,
    // so "VmHWM:  5120 kB" gives 5120. If the process is gone, there is no such line and the
    // result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace nullvane::test
