/*
 * Builds a private drive table for each test, runs formats through TFmtChkDsk and keeps the events
 * it raises for the assertions. A test makes an image, may preformat it, attaches it to get a
 * drive letter, then calls format, which empties the info and percent lists before the service's
 * handlers fill them again. The free functions judge the outcome from outside the format code,
 * with command-line tools, direct reads of the image and the kernel's mount list.
 */
#include "tests/integration/format/format_fixture.h"

#include "platform/fmifs/fmifs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "format/fmifs_loader.h"

namespace nullvane::test {

namespace fs = std::filesystem;

namespace {

std::string configDirOf(const TempDir& dir) {
  fs::create_directories(dir.path() / "config");
  return (dir.path() / "config").string();
}

const char kMarker[] = "NULLVANE-FORMAT-MARKER";

}  // namespace

std::vector<std::string>& libraryCallbacks() {
  static std::vector<std::string> seen;
  return seen;
}

// The callback gets no context argument, so entries go to the process-wide list. Data is read for
// commands 14 and 11 alone, and not when it is null; other commands are logged as a bare number.
uint8_t recordLibraryCallback(uint32_t command, uint32_t, void* data) {
  std::string entry = std::to_string(command);
  if (command == 14 && data) entry += ":" + std::string(static_cast<FmifsTextOutput*>(data)->Output);
  if (command == 11 && data) entry += *static_cast<uint8_t*>(data) ? ":ok" : ":failed";
  libraryCallbacks().push_back(entry);
  return 1;
}

// Members are initialised in the order the class declares them, and that order matters: the
// directory exists first, then XDG_CONFIG_HOME points into it, and only then is the hive's default
// path asked for.
FormatFixture::FormatFixture()
    : config("XDG_CONFIG_HOME", configDirOf(dir)),
      hive(HiveRegistry::defaultPath()),
      table(hive),
      volumes(table),
      service(std::make_unique<TFmtChkDsk>(processFmifsLoader(), volumes)) {
  service->onProgressEvent = [this](int32_t p, bool& cancel) {
    percents.push_back(p);
    // Looked up at each event, so a test may set onProgress after construction; what it writes to
    // cancel goes back to the service.
    if (onProgress) onProgress(p, cancel);
  };
  service->onInfoEvent = [this](const std::string& text, bool&) { infos.push_back(text); };
  service->onPhaseEvent = [this](FormatPhase phase) { phases.push_back(phase); };
}

fs::path FormatFixture::makeImage(const std::string& name, uint64_t size) {
  fs::path path = dir.path() / name;
  makeSparseFile(path, size);
  return path;
}

void FormatFixture::preformat(const fs::path& image, const std::string& fsName) {
  CommandResult r;
  if (fsName == "NTFS") {
    r = runCommand({"mkntfs", "-Q", "-F", "-L", "OLD", image.string()});
  } else {
    // Names other than NTFS and FAT32 get plain FAT by size: under 8 MiB uses 12-bit entries, so a
    // 16 MiB image gets 16-bit ones.
    r = runCommand({"mkfs.fat", "-F", fsName == "FAT32" ? "32" : (fs::file_size(image) < 8 * kMiB ? "12" : "16"), "-n",
                    "OLD", image.string()});
  }
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

char FormatFixture::attach(const std::string& path, ImageKind kind) {
  std::string error;
  char letter = table.attachImage(path, 0, kind, &error);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure the
  // caller still receives 0.
  EXPECT_NE(letter, 0) << error;
  return letter;
}

bool FormatFixture::format(char letter, TFormatFileSys fsKind, bool quick, const std::string& label) {
  infos.clear();
  percents.clear();
  try {
    return service->FormatDisk(rootOf(letter), letter < 'C' ? fmFloppy : fmHardDisk, fsKind, label, quick, 0);
  } catch (...) {
    // Tests that expect a refusal catch it; for all others the events are
    // what tells why the format threw.
    std::cerr << "the format threw; its events were:\n" << eventsText();
    throw;
  }
}

bool FormatFixture::sawInfo(const std::string& text) const {
  return std::find(infos.begin(), infos.end(), text) != infos.end();
}

bool FormatFixture::sawInfoContaining(const std::string& part) const {
  return std::any_of(infos.begin(), infos.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

bool FormatFixture::sawProgress() const { return !percents.empty(); }

std::string FormatFixture::eventsText() const {
  std::string out;
  for (const auto& s : infos) out += "  " + s + "\n";
  return out;
}

std::string blkidValue(const fs::path& path, const std::string& tag) {
  auto r = runCommand({"blkid", "-p", "-o", "value", "-s", tag, path.string()});
  std::string v = r.output;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

CommandResult checkFileSystem(const fs::path& path, const std::string& blkidType) {
  if (blkidType == "ntfs") return runCommand({"ntfsfix", "-n", path.string()});
  return runCommand({"fsck.fat", "-n", path.string()});
}

void writeMarker(const fs::path& path, uint64_t offset) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, kMarker, sizeof kMarker, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof kMarker));
  ::fsync(fd);
  ::close(fd);
}

bool hasMarker(const fs::path& path, uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[sizeof kMarker] = {};
  ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof buffer) && std::equal(buffer, buffer + sizeof buffer, kMarker);
}

std::string digestOf(const fs::path& path) {
  auto r = runCommand({"sha256sum", path.string()});
  // The output is the digest, then the file name; cutting at the first space lets files with
  // different names but equal contents compare equal.
  return r.output.substr(0, r.output.find(' '));
}

NtfsMount::NtfsMount(const std::string& device, const fs::path& target, const std::string& options)
    : target_(target) {
  fs::create_directories(target);
  auto r = runCommand({"ntfs-3g", "-o", options, device, target.string()});
  ok_ = r.exitCode == 0;
  if (!ok_) error_ = r.output;
}

NtfsMount::~NtfsMount() {
  // The format library may have mounted it again itself; whatever is there goes.
  for (int i = 0; i < 50 && mountAt(target_); ++i) {
    // After a successful unmount the loop looks at once for another mount underneath. A refused
    // one, as on a busy volume, waits 100 ms, so 50 tries take about 5 seconds at most.
    if (::umount2(target_.c_str(), 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The last resort is a lazy detach, which takes the mount out of the tree even while files on it
  // are open.
  if (mountAt(target_)) ::umount2(target_.c_str(), MNT_DETACH);
}

std::optional<MountLine> mountAt(const fs::path& target) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::optional<MountLine> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options;
    fields >> id >> parent >> device >> root >> point >> options;
    // Compared as text, so the target must be spelled as the kernel lists it: absolute and with
    // symbolic links resolved.
    if (point != target.string()) continue;
    std::string word;
    // The number of optional fields varies, so they are skipped up to the lone dash that precedes
    // type and source.
    while (fields >> word && word != "-") {
    }
    MountLine m;
    m.device = device;
    m.options = options;
    fields >> m.fsType >> m.source;
    found = m;  // the last one is the one on top
  }
  return found;
}

}  // namespace nullvane::test
