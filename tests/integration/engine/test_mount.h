#pragma once
// A file system the test mounts on a folder of its own TempDir, unmounted
// however the test ends (a loop device that `mount -o loop` set up goes
// with it).

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace nullvane::test {

class TestMount {
 public:
  // `argv` is the mount command without its last word, the mount point.
  TestMount(const std::filesystem::path& point, std::vector<std::string> argv) : point_(point) {
    std::filesystem::create_directories(point_);
    argv.push_back(point_.string());
    const CommandResult r = runCommand(argv);
    mounted_ = r.exitCode == 0;
    error_ = r.output;
  }
  ~TestMount() { unmount(); }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  // False when it was busy and is only detached lazily.
  bool unmount() {
    if (!mounted_) return true;
    mounted_ = false;
    if (runCommand({"umount", point_.string()}).exitCode == 0) return true;
    // udev may still be probing a loop device over a file of it: once its
    // queue is empty the file is closed.
    runCommand({"udevadm", "settle", "--timeout=30"});
    if (runCommand({"umount", point_.string()}).exitCode == 0) return true;
    runCommand({"umount", "-l", point_.string()});
    return false;
  }
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& point() const { return point_; }

 private:
  std::filesystem::path point_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace nullvane::test
