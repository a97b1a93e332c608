#pragma once
// Helpers every test shares: a temporary directory that removes itself,
// external tools run from an argument vector (to their end, with a deadline,
// or in the background), sparse images, loop devices and tmpfs mounts that
// go away by themselves, and visible skips when a tool or root is missing.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nullvane::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exitCode = -1;   // -1 when the program could not be started
  std::string output;  // standard output and standard error together
};

// The program a test runs: a name with a slash as it is, otherwise the first
// executable of that name on PATH and then in /usr/sbin and /sbin, where
// Debian keeps mkfs.fat, mkntfs, losetup and blkid but an ordinary user's
// PATH does not look. Empty when there is none.
std::string findProgram(const std::string& name);
// Runs argv[0] (found by findProgram) with LC_ALL=C, no shell.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});
bool toolAvailable(const std::string& name);
bool runningAsRoot();

struct BoundedRun {
  int exitCode = -1;  // 128 + signal when killed; -1 when it could not start
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
  // Peak resident set of the program and the children it waited for, in KiB.
  uint64_t peakRssKiB = 0;
  std::vector<std::string> lines() const;
};

// Runs argv (argv[0] found by findProgram, LC_ALL=C, stdin from /dev/null)
// to its end, its standard output and error kept apart; past `timeout` it is
// killed and `timedOut` set, so a hang fails the test instead of stalling it.
BoundedRun runBounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A field of a JSON file, "a/b/c" deep (a number for a list's item), as
// Python prints it ("True", "12", "text"); "<error>" when there is none. The
// reader is independent of the program's own writer.
std::string jsonField(const std::filesystem::path& file, const std::string& path);

// Whether uid/gid (without groups) can run `program`: a checkout in a folder
// only root may enter (mktemp -d gives 0700) keeps another user out of the
// whole build tree, and the cases that run as that user cannot be run there.
bool userCanRun(unsigned uid, unsigned gid, const std::string& program);

std::vector<std::string> splitLines(const std::string& text);
// The whole file; empty when it cannot be read.
std::string readTextFile(const std::filesystem::path& path);

// The letter a successful "nullvane-cli attach" printed on a line of its own
// ("X:"); 0 when the run failed, or printed no such line or more than one.
// Other lines (a notice on standard error, read together with the output)
// are passed over, never taken for the letter.
char attachedLetter(int exitCode, const std::string& output);

// A sparse file of `size` bytes.
void makeSparseFile(const std::filesystem::path& path, uint64_t size);
std::vector<uint8_t> readFileBytes(const std::filesystem::path& path);
// Offset of the first occurrence of `needle` in the file, read in chunks.
std::optional<uint64_t> findInFile(const std::filesystem::path& path, const std::vector<uint8_t>& needle);

// Attaches a file to a free loop device and detaches it on destruction.
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& image);
  // Detaches it and waits until the kernel has let go of the image: a
  // detach while a program still holds the device (a FUSE daemon finishing
  // after its unmount, udev's probe) only takes effect at the last close.
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }
  const std::string& error() const { return error_; }

 private:
  std::string device_;
  std::string error_;
  dev_t imageDevice_ = 0;
  ino_t imageInode_ = 0;
};

// A program started in the background (argv[0] found by findProgram,
// LC_ALL=C, no shell) whose standard output is read line by line while it runs; standard error goes
// to the test's own. Killed and reaped on destruction if still running.
class SpawnedProcess {
 public:
  explicit SpawnedProcess(const std::vector<std::string>& argv);
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The next line without its '\n'; nullopt at the end of the output or
  // when nothing came within `timeoutMs`.
  std::optional<std::string> readLine(int timeoutMs);
  void sendSignal(int signal);
  // Whether it has not exited yet (reaps it when it has; wait() then still
  // returns the rest of its output and its exit code).
  bool running();
  // Closes our end of its standard output, as a reader that goes away does
  // ("... | head -1"); its next write fails with EPIPE.
  void closeOutput();
  // Reads the rest of the output (lines kept in `rest`) and returns the exit
  // code (128 + signal when killed).
  int wait(std::vector<std::string>* rest = nullptr);

 private:
  int pid_ = -1;
  int outFd_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int exitCode_ = -1;
};

// Where a background program's standard input comes from (a pipe's read
// end, or /dev/null) and its output and error go: a descriptor of the
// test's (a pipe's write end), a file, or for the output nowhere at all
// (closed, as "program >&-" leaves it). Unset, where the test's own go.
struct ChildStreams {
  int inFd = -1;  // -1: /dev/null
  int outFd = -1;
  std::filesystem::path outFile;
  bool outClosed = false;
  std::filesystem::path errFile;
};

// A background program of the test's own, reaped on destruction (killed
// first if it still runs). Its standard output goes to `outputFile` when one
// is given; otherwise, like its standard error, where the test's own goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile = {});
  ChildProcess(const std::vector<std::string>& argv, const ChildStreams& streams);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // The exit code once it has ended within `timeout`.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  void signal(int number);

 private:
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

// Processes other than this one whose command line contains `text` (a
// temporary directory of the test: only what the test started names it).
std::vector<pid_t> processesMentioning(const std::string& text);
// Waits until there are none; on timeout kills them (by PID) and returns false.
bool waitForNoProcessesMentioning(const std::string& text, std::chrono::milliseconds timeout);

// Peak resident set (VmHWM) of a running process in KiB, 0 when unknown.
uint64_t peakResidentKiB(pid_t pid);

// A tmpfs of `bytes` mounted at `dir` (created if missing), unmounted on
// destruction. Needs root; ok() is false otherwise, with the reason in error().
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& dir, uint64_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace nullvane::test

// Skip the current test with a reason that shows in the test output.
#define NULLVANE_REQUIRE_TOOL(tool)                                         \
  do {                                                                      \
    if (!::nullvane::test::toolAvailable(tool)) GTEST_SKIP() << "needs " << (tool); \
  } while (0)
#define NULLVANE_REQUIRE_USER_CAN_RUN(uid, gid, program)                                                 \
  do {                                                                                                  \
    if (!::nullvane::test::userCanRun((uid), (gid), (program)))                                         \
      GTEST_SKIP() << "uid " << (uid) << " cannot reach " << (program)                                   \
                   << " (the build tree lies in a folder only its owner may enter)";                    \
  } while (0)
#define NULLVANE_REQUIRE_ROOT()                                                   \
  do {                                                                            \
    if (!::nullvane::test::runningAsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)"; \
  } while (0)
