#pragma once
// Helpers every test shares: a temporary directory that removes itself,
// external tools run from an argument vector, sparse images, loop devices
// that detach themselves, and visible skips when a tool or root is missing.

#include <gtest/gtest.h>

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

// A sparse file of `size` bytes.
void makeSparseFile(const std::filesystem::path& path, uint64_t size);
std::vector<uint8_t> readFileBytes(const std::filesystem::path& path);
// Offset of the first occurrence of `needle` in the file, read in chunks.
std::optional<uint64_t> findInFile(const std::filesystem::path& path, const std::vector<uint8_t>& needle);

// Attaches a file to a free loop device and detaches it on destruction.
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& image);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }
  const std::string& error() const { return error_; }

 private:
  std::string device_;
  std::string error_;
};

// A program started in the background (argv[0] found by findProgram,
// LC_ALL=C, no shell) whose
// standard output is read line by line while it runs; standard error goes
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
#define NULLVANE_REQUIRE_ROOT()                                                   \
  do {                                                                            \
    if (!::nullvane::test::runningAsRoot()) GTEST_SKIP() << "needs root (loop devices, mounts)"; \
  } while (0)
