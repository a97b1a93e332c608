/*
 * Starts a command-line tool, turns its output into line and percentage events while it runs, and
 * reports how it ended. runTool calls startTool, which spawns the tool with both output streams on
 * one pipe, then superviseTool, which feeds what it reads to an OutputDecoder and hands the
 * resulting events to the caller's callback. The decoder keeps an unfinished line between calls to
 * feed, so finish has to follow the last feed to release the rest. A callback that returns false
 * gets the tool's whole process group signalled.
 */
#include "platform/fmifs/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/core/errno_text.h"
#include "platform/core/unique_fd.h"

namespace nullvane::fmifs {

namespace {

constexpr size_t kMaxLine = 4096;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The percentage a text ends with ("...  42%"), or -1.
int trailingPercent(const std::string& text) {
  // At most three digits before the sign are taken, so std::stoi cannot overflow: "  42%" gives
  // 42, while "250%" and a bare "%" give -1.
  if (text.empty() || text.back() != '%') return -1;
  size_t end = text.size() - 1;
  size_t begin = end;
  while (begin > 0 && isDigit(text[begin - 1]) && end - begin < 3) --begin;
  if (begin == end) return -1;
  int value = std::stoi(text.substr(begin, end - begin));
  return value <= 100 ? value : -1;
}

std::string cleanLine(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    // Where char is signed, bytes from 0x80 up would compare as below 0x20 without this cast, and
    // UTF-8 text would turn into blanks.
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

}  // namespace

void OutputDecoder::percentAtEnd(std::vector<ToolEvent>& events) {
  int p = trailingPercent(line_);
  // lastPercent_ is not reset at a line end, so a value repeated right after itself gives no
  // second event, even on the next line.
  if (p >= 0 && p != lastPercent_) {
    lastPercent_ = p;
    events.push_back({ToolEvent::Kind::Percent, {}, p});
  }
}

void OutputDecoder::endLine(std::vector<ToolEvent>& events) {
  std::string text = cleanLine(line_);
  if (!text.empty()) events.push_back({ToolEvent::Kind::Line, std::move(text), 0});
  line_.clear();
  progressLine_ = false;
}

void OutputDecoder::feed(std::string_view bytes, std::vector<ToolEvent>& events) {
  for (char c : bytes) {
    // The flag is a member because the two halves of a CRLF can arrive in separate reads and must
    // still end just one line.
    if (pendingCr_) {
      pendingCr_ = false;
      if (c == '\n') continue;  // the second half of a CRLF
    }
    switch (c) {
      case '\n':
        endLine(events);
        break;
      case '\r':
        endLine(events);
        pendingCr_ = true;
        break;
      case '\b':
        // The first backspace shows that the percentage before it was a
        // progress display, not part of the text.
        if (!progressLine_) {
          // This has to come before the pop below removes the '%'. For "0%\b\b1%" the first
          // backspace reports 0, and the second '%' reports 1 at once because progressLine_ is now
          // set.
          progressLine_ = true;
          percentAtEnd(events);
        }
        if (!line_.empty()) line_.pop_back();
        break;
      default:
        line_.push_back(c);
        if (c == '%' && progressLine_) percentAtEnd(events);
        // Output without line ends is cut into pieces of kMaxLine bytes, which keeps line_
        // bounded.
        if (line_.size() >= kMaxLine) endLine(events);
        break;
    }
  }
}

void OutputDecoder::finish(std::vector<ToolEvent>& events) {
  pendingCr_ = false;
  endLine(events);
}

const std::vector<std::string>& systemToolDirs() {
  static const std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  return dirs;
}

std::string findTool(const std::string& name, const std::vector<std::string>& dirs) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test too, so only regular files count; stat follows symbolic
    // links to decide.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return {};
}

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

int statusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A tool ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

namespace {

// The tool, started in a process group of its own with standard output and
// error on one pipe; its read end and process id, or why it did not start.
struct StartedTool {
  pid_t pid = -1;
  UniqueFd output;
  std::string error;
};

StartedTool startTool(const std::string& program, const std::vector<std::string>& args) {
  StartedTool started;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the tool; the copies made by adddup2 lack the flag
  // and survive as its descriptors 1 and 2.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    started.error = std::string("cannot create a pipe: ") + errnoText(errno);
    return started;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t allSignals;
  sigfillset(&allSignals);
  // Blocked and ignored signals are inherited across exec, so without these two settings a tool
  // could start deaf to SIGTERM.
  posix_spawnattr_setsigmask(&setup.attr, &noSignals);
  posix_spawnattr_setsigdefault(&setup.attr, &allSignals);
  // Group 0 means a new group numbered like the child's pid, which is what lets superviseTool
  // signal kill(-pid).
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvStrings is complete, since a later push_back could move the
  // strings.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string lcAll = "LC_ALL=C";
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {lcAll.data(), path.data(), nullptr};

  const int rc = posix_spawn(&started.pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  // posix_spawn returns the error number instead of setting errno, and the pid is then
  // unspecified; runTool relies on -1.
  if (rc != 0) {
    started.pid = -1;
    started.error = errnoText(rc);
    return started;
  }
  started.output = std::move(readEnd);
  return started;
}

// Reads the tool's output into events for `onEvent` until the tool has
// exited and its output is drained; a refused event stops the tool
// (SIGTERM to its group, SIGKILL two seconds later). Returns the wait status.
int superviseTool(pid_t pid, int output, const std::function<bool(const ToolEvent&)>& onEvent, bool* stopped) {
  OutputDecoder decoder;
  std::vector<ToolEvent> events;
  bool stopRequested = false;
  bool exited = false;
  bool eof = false;
  int status = 0;
  auto stopTime = std::chrono::steady_clock::time_point{};
  bool killed = false;
  char buffer[8192];

  auto deliver = [&] {
    for (const auto& e : events) {
      // After a refusal the remaining events are dropped, but the pipe is still read so the tool
      // cannot block on a full one while ending.
      if (!stopRequested && !onEvent(e)) {
        stopRequested = true;
        *stopped = true;
        kill(-pid, SIGTERM);
        stopTime = std::chrono::steady_clock::now();
      }
    }
    events.clear();
  };

  // A daemon the tool leaves behind (ntfs-3g) detaches from the pipe, but in
  // case one does not, an exited tool gets only a short grace for its last
  // output.
  auto exitTime = std::chrono::steady_clock::time_point{};
  while (!(exited && eof)) {
    pollfd pfd{output, POLLIN, 0};
    // The 100 ms limit lets the exit check and the deadlines below run while the tool is silent.
    int n = poll(&pfd, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      ssize_t got = read(output, buffer, sizeof buffer);
      if (got > 0) {
        decoder.feed(std::string_view(buffer, static_cast<size_t>(got)), events);
        deliver();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        exitTime = std::chrono::steady_clock::now();
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (exited && !eof && n == 0 && now - exitTime > std::chrono::milliseconds(500)) break;
    // Once waitpid has reaped the tool its pid may be reused, so SIGKILL is sent only before that.
    if (stopRequested && !exited && !killed && now - stopTime > std::chrono::seconds(2)) {
      kill(-pid, SIGKILL);
      killed = true;
    }
  }
  // Reached without an exit only when poll failed; this wait then blocks until the tool ends,
  // leaving no zombie.
  if (!exited) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  decoder.finish(events);
  deliver();
  return status;
}

}  // namespace

ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                const std::function<bool(const ToolEvent&)>& onEvent) {
  ToolRun run;
  StartedTool tool = startTool(program, args);
  if (tool.pid < 0) {
    run.startError = tool.error;
    return run;
  }
  run.started = true;
  run.exitStatus = statusToCode(superviseTool(tool.pid, tool.output.get(), onEvent, &run.stopped));
  return run;
}

}  // namespace nullvane::fmifs
