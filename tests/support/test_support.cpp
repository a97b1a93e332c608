/*
 * Gives tests pieces of the host system that are undone when their owner goes out of scope, plus
 * small file and text helpers. TempDir throws when it fails, while LoopDevice and TmpfsMount keep
 * the tool's error text and stay not ok, after which their destructors do nothing. They reach
 * losetup, mount and umount through runCommand. Locals are destroyed in reverse order, so declare
 * a TempDir before the devices and mounts that use paths inside it.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nullvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nullvane-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer ending in a NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string findProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // An unset PATH leaves an empty first entry, which the loop skips, and the two fixed directories
  // are still searched.
  const std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // Moved on before the checks below, so that skipping an empty entry cannot loop forever.
    start = end + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

bool toolAvailable(const std::string& name) {
  const std::string program = findProgram(name);
  // findProgram returns a name with a slash unchecked, hence the second test here.
  return !program.empty() && access(program.c_str(), X_OK) == 0;
}

bool runningAsRoot() { return geteuid() == 0; }

void makeSparseFile(const fs::path& path, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  // Growing an empty file by ftruncate writes no data, so the size may exceed the free space of
  // the disk.
  int rc = ftruncate(fd, static_cast<off_t>(size));
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + path.string());
}

std::vector<uint8_t> readFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<uint64_t> findInFile(const fs::path& path, const std::vector<uint8_t>& needle) {
  // An empty needle matches at offset 0 without the file being opened.
  if (needle.empty()) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const size_t chunkSize = 4 << 20;
  std::vector<uint8_t> window;
  uint64_t windowStart = 0;
  std::vector<uint8_t> chunk(chunkSize);
  while (in) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunkSize));
    size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    window.insert(window.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    auto it = std::search(window.begin(), window.end(), needle.begin(), needle.end());
    if (it != window.end()) return windowStart + static_cast<uint64_t>(it - window.begin());
    // Keep the tail that could start a match across the chunk boundary.
    size_t keep = needle.size() - 1;
    // With a 3-byte needle 2 bytes are kept: after a first chunk of 4194304 bytes windowStart
    // becomes 4194302, so offsets stay those of the file. The tail is shorter than the needle and
    // cannot hold a whole match.
    if (window.size() > keep) {
      windowStart += window.size() - keep;
      window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
    }
  }
  return std::nullopt;
}

std::string readTextFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "a\n\nb\n" gives "a", "" and "b": blank lines count, but a final newline adds no empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

char attachedLetter(int exitCode, const std::string& output) {
  if (exitCode != 0) return 0;
  char letter = 0;
  for (const std::string& line : splitLines(output)) {
    if (line.size() != 2 || line[0] < 'A' || line[0] > 'Z' || line[1] != ':') continue;
    if (letter != 0) return 0;
    letter = line[0];
  }
  return letter;
}

LoopDevice::LoopDevice(const fs::path& image) {
  auto r = runCommand({"losetup", "--find", "--show", image.string()});
  if (r.exitCode != 0) {
    error_ = r.output;
    return;
  }
  device_ = r.output.substr(0, r.output.find('\n'));
  struct stat st {};
  // Device and inode identify the image whatever path the kernel later reports for it.
  if (::stat(image.c_str(), &st) == 0) {
    imageDevice_ = st.st_dev;
    imageInode_ = st.st_ino;
  }
}

LoopDevice::~LoopDevice() {
  if (device_.empty()) return;
  const CommandResult detached = runCommand({"losetup", "--detach", device_});
  if (detached.exitCode != 0) {
    std::cerr << "losetup --detach " << device_ << " failed: " << detached.output;
    return;
  }
  // Bound to our image until the last holder closes it; afterwards unbound,
  // or bound by someone else to another file.
  const std::string backingFile =
      "/sys/block/" + fs::path(device_).filename().string() + "/loop/backing_file";
  // False as soon as the backing file cannot be read or its path no longer leads to the same
  // inode, which ends the wait.
  auto stillOurs = [&] {
    std::ifstream in(backingFile);
    std::string backing;
    if (!std::getline(in, backing) || backing.empty()) return false;
    struct stat st {};
    return ::stat(backing.c_str(), &st) == 0 && st.st_dev == imageDevice_ && st.st_ino == imageInode_;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stillOurs()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << device_ << " was still held a minute after it was detached\n";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TmpfsMount::TmpfsMount(const fs::path& dir, uint64_t bytes) : dir_(dir) {
  // A failure here is not reported at once; the mount below then fails and supplies the error.
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (!runningAsRoot()) {
    error_ = "mounting a tmpfs needs root";
    return;
  }
  const CommandResult mounted =
      runCommand({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(bytes) + ",mode=0755", "nullvane-test", dir_.string()});
  if (mounted.exitCode != 0) {
    error_ = "mount -t tmpfs failed: " + mounted.output;
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  if (!mounted_) return;
  // A plain umount fails while something is still using the mount; the lazy one detaches it from
  // the tree anyway.
  if (runCommand({"umount", dir_.string()}).exitCode != 0) runCommand({"umount", "-l", dir_.string()});
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
  // old_ empty, distinct from one set to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace nullvane::test
