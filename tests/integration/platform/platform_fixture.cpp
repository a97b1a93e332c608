/*
 * Makes FAT and NTFS images with the mkfs tools, reads facts about them back through blkid, dd,
 * mdir and ntfscluster, and mounts volumes for the length of a scope. The external tools run
 * through runCommand, and the helpers turn its exit code and output into a path, a map or an
 * optional number, where an empty result means the tool gave none. ScopedMount mounts in its
 * constructor and unmounts at the latest in its destructor. After a normal unmount it scans /proc
 * until no other process names the mount directory, so that the next user of the device does not
 * meet a daemon still holding it.
 */
#include "tests/integration/platform/platform_fixture.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace nullvane::test {

namespace fs = std::filesystem;

namespace {

// True once no process but this one names `dir` on its command line, within
// `limit`. A FUSE file system's daemon (ntfs-3g) goes on flushing and holding
// its device for a while after the unmount returned, the longer the busier
// the machine.
bool waitForDaemonsOf(const fs::path& dir, std::chrono::seconds limit) {
  // The steady clock keeps the limit right even when the wall clock is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // This process is left out of the scan: its own command line may name the directory, and it
  // would then wait for itself until the limit.
  const std::string self = std::to_string(getpid());
  for (;;) {
    bool named = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      // Only all-digit names under /proc are processes; entries such as self or meminfo are passed
      // over.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
      // A process that ended since the listing cannot be opened; its text stays empty and matches
      // nothing.
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      std::string cmdline = text.str();
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      if (cmdline.find(dir.string()) != std::string::npos) named = true;
    }
    if (!named) return true;
    // Checked after a full scan, so even a limit of zero looks at the processes once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

fs::path makeFatImage(const TempDir& dir, const std::string& name, int fatBits, int megabytes,
                      const std::string& label, const std::string& volumeId, std::string* log) {
  const fs::path path = dir / name;
  // Widened to 64 bits before the shift, so 2048 megabytes and more do not overflow an int; 4
  // gives 4194304 bytes.
  makeSparseFile(path, static_cast<uint64_t>(megabytes) << 20);
  std::vector<std::string> argv{"mkfs.fat", "-F", std::to_string(fatBits), "-i", volumeId};
  if (!label.empty()) {
    argv.push_back("-n");
    argv.push_back(label);
  }
  argv.push_back(path.string());
  const auto r = runCommand(argv);
  if (log) *log = r.output;
  return r.exitCode == 0 ? path : fs::path();
}

fs::path makeNtfsImage(const TempDir& dir, const std::string& name, int megabytes, const std::string& label,
                       std::string* log) {
  const fs::path path = dir / name;
  makeSparseFile(path, static_cast<uint64_t>(megabytes) << 20);
  // -Q skips zeroing the volume and looking for bad sectors; -F makes mkntfs accept a regular file
  // instead of a block device.
  std::vector<std::string> argv{"mkntfs", "-Q", "-F"};
  if (!label.empty()) {
    argv.push_back("-L");
    argv.push_back(label);
  }
  argv.push_back(path.string());
  const auto r = runCommand(argv);
  if (log) *log = r.output;
  return r.exitCode == 0 ? path : fs::path();
}

std::map<std::string, std::string> blkidExport(const std::string& path) {
  std::map<std::string, std::string> fields;
  const auto r = runCommand({"blkid", "-p", "-o", "export", path});
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Split at the first '=', so a value may hold more of them; lines without one are skipped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::string ddHead(const std::string& path, int count) {
  return runCommand({"dd", "if=" + path, "bs=" + std::to_string(count), "count=1", "status=none"}).output;
}

namespace {

// Collects digits backwards from the first `marker`, putting each in front of the last. From "8
// 357 888 bytes free" it gets 8357888 with digitsWithBlanks; without it, blanks are passed over
// only until the first digit is found, and the result is 888.
std::optional<int64_t> numberBefore(const std::string& text, const std::string& marker, bool digitsWithBlanks) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string digits;
  size_t i = at;
  while (i > 0) {
    const char c = text[i - 1];
    if (c >= '0' && c <= '9') {
      digits.insert(digits.begin(), c);
    } else if (!(c == ' ' && (digitsWithBlanks || digits.empty()))) {
      break;
    }
    --i;
  }
  if (digits.empty()) return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

std::optional<int64_t> fatFreeBytesByMtools(const std::string& image) {
  // mdir ends with "                          8 357 888 bytes free".
  ScopedEnv quiet("MTOOLS_SKIP_CHECK", "1");
  const auto r = runCommand({"mdir", "-i", image, "::"});
  if (r.exitCode != 0) return std::nullopt;
  return numberBefore(r.output, " bytes free", true);
}

std::optional<int64_t> ntfsFreeBytesByNtfscluster(const std::string& image) {
  // "bytes of free space     : 14213120"
  const auto r = runCommand({"ntfscluster", "-i", image});
  const size_t at = r.output.find("bytes of free space");
  if (at == std::string::npos) return std::nullopt;
  const size_t colon = r.output.find(':', at);
  if (colon == std::string::npos) return std::nullopt;
  try {
    // stoll skips the blanks after the colon and stops behind the digits; text without a number
    // throws and ends as an empty result.
    return std::stoll(r.output.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
}

// A failed mount does not throw: ok() turns false, output() keeps what the command printed, and
// the destructor has nothing to undo.
ScopedMount::ScopedMount(std::vector<std::string> mountCommand, fs::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  const auto r = runCommand(mountCommand);
  output_ = r.output;
  mounted_ = r.exitCode == 0;
}

bool ScopedMount::unmount() {
  if (!mounted_) return true;
  // fusermount -u is the way for a user without root rights to take down their own FUSE mount,
  // where umount may refuse.
  if (runCommand({"umount", dir_.string()}).exitCode == 0 || runCommand({"fusermount", "-u", dir_.string()}).exitCode == 0) {
    mounted_ = false;
    // Whoever opens the device next finds it free.
    return waitForDaemonsOf(dir_, std::chrono::seconds(60));
  }
  // Busy for a moment (a FUSE daemon still flushing): lazy unmount as a last resort.
  mounted_ = runCommand({"umount", "-l", dir_.string()}).exitCode != 0;
  return !mounted_;
}

ScopedMount::~ScopedMount() { unmount(); }

// Walks down from Z and stops at D, so A, B and C are never offered.
char lastFreeLetter(const DriveTable& table) {
  for (char l = 'Z'; l >= 'D'; --l) {
    if (!table.find(l)) return l;
  }
  return 0;
}

}  // namespace nullvane::test
