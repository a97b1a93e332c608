#include "tests/reliability/support/reliability_support.h"

#include "platform/fat/fat_volume.h"
#include "platform/ntfs/ntfs_volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace nullvane::test {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> environmentWithCLocale() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// argv[0] found by findProgram, started with the given descriptors as 1 and 2 (-1: the test's own),
// or standard output into `outFile`.
pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd, const std::string& outFile = {}) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!outFile.empty()) posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<std::string> envStrings = environmentWithCLocale();
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string program = findProgram(argv[0]);
  pid_t pid = -1;
  const int rc =
      program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string readTextFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ------------------------------------------------------------ processes

std::vector<std::string> BoundedRun::lines() const { return splitLines(out); }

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

bool userCanRun(unsigned uid, unsigned gid, const std::string& program) {
  const BoundedRun probe = runBounded({"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                       "--clear-groups", "test", "-x", program},
                                      std::chrono::seconds(60));
  return probe.exitCode == 0;
}

BoundedRun runBounded(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  BoundedRun run;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return run;
  }
  const pid_t pid = spawn(argv, outPipe[1], errPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  char chunk[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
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
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.exitCode = exitCodeOf(status);
  run.peakRssKiB = static_cast<uint64_t>(usage.ru_maxrss);
  return run;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& outputFile)
    : pid_(spawn(argv, -1, -1, outputFile.string())) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exitCode_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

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
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exitCode_;
}

void ChildProcess::signal(int number) {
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
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    std::string cmdline = readTextFile(fs::path("/proc") / entry->d_name / "cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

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
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

TmpfsMount::TmpfsMount(const fs::path& dir, uint64_t bytes) : dir_(dir) {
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
  if (runCommand({"umount", dir_.string()}).exitCode != 0) runCommand({"umount", "-l", dir_.string()});
}

// ------------------------------------------------------------ the fault layer

bool fuseUsable(std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "needs /dev/fuse";
    return false;
  }
  if (!toolAvailable("fusermount3")) {
    *why = "needs fusermount3 (fuse3)";
    return false;
  }
  if (runningAsRoot()) return true;
  // Others mount through fusermount3's set-user-ID bit.
  for (const char* path : {"/usr/bin/fusermount3", "/bin/fusermount3"}) {
    struct stat st {};
    if (stat(path, &st) == 0 && (st.st_mode & S_ISUID) != 0 && st.st_uid == 0) return true;
  }
  *why = "needs root, or fusermount3 set-user-ID root, to mount the fault layer";
  return false;
}

FaultFs::FaultFs(const fs::path& backingImage, const fs::path& mountDir, const fs::path& writeLog)
    : mountDir_(mountDir), image_(mountDir / backingImage.filename()), control_(mountDir / ".faultfs") {
  std::error_code ec;
  fs::create_directories(mountDir_, ec);
  std::vector<std::string> argv{NULLVANE_FAULTFS_PATH, backingImage.string(), mountDir_.string()};
  if (!writeLog.empty()) {
    argv.push_back("--log");
    argv.push_back(writeLog.string());
  }
  daemon_ = std::make_unique<ChildProcess>(argv);
  if (!daemon_->started()) {
    error_ = "nullvane-faultfs could not be started";
    return;
  }
  // A bound for a daemon that hangs, generous for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    struct statfs st {};
    constexpr long kFuseMagic = 0x65735546;
    if (statfs(mountDir_.c_str(), &st) == 0 && st.f_type == kFuseMagic && access(control_.c_str(), F_OK) == 0) {
      mounted_ = true;
      return;
    }
    if (!daemon_->running()) {
      error_ = "nullvane-faultfs ended before it had mounted " + mountDir_.string();
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  error_ = "nullvane-faultfs did not mount " + mountDir_.string() + " within a minute";
}

FaultFs::~FaultFs() { unmount(); }

void FaultFs::unmount() {
  if (mounted_) {
    command("reset");  // lets a frozen write go, or the unmount would wait for it
    if (runCommand({"fusermount3", "-u", mountDir_.string()}).exitCode != 0) {
      runCommand({"fusermount3", "-u", "-z", mountDir_.string()});
    }
    mounted_ = false;
  }
  if (daemon_ && daemon_->started() && !daemon_->waitFor(60s)) {
    daemon_->signal(SIGKILL);
    daemon_->waitFor(30s);
    runCommand({"fusermount3", "-u", "-z", mountDir_.string()});
  }
}

bool FaultFs::command(const std::string& line) {
  const int fd = open(control_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size());
}

std::map<std::string, uint64_t> FaultFs::status() const {
  std::map<std::string, uint64_t> values;
  std::istringstream in(readTextFile(control_));
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) values[key] = value;
  return values;
}

uint64_t FaultFs::value(const std::string& key) const {
  const auto values = status();
  const auto it = values.find(key);
  return it == values.end() ? 0 : it->second;
}

bool FaultFs::waitUntil(const std::function<bool(const std::map<std::string, uint64_t>&)>& done,
                        std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done(status())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<WriteRecord> readWriteLog(const fs::path& log) {
  std::vector<WriteRecord> records;
  std::istringstream in(readTextFile(log));
  WriteRecord r;
  long long pid = 0;
  while (in >> r.number >> pid >> r.offset >> r.size >> r.result) {
    r.pid = static_cast<pid_t>(pid);
    records.push_back(r);
  }
  return records;
}

// ------------------------------------------------------------ volumes

const char* volumeKindName(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Fat12: return "FAT12";
    case VolumeKind::Fat16: return "FAT16";
    case VolumeKind::Fat32: return "FAT32";
    case VolumeKind::Ntfs: return "NTFS";
  }
  return "?";
}

const std::vector<uint8_t>& staleFiller() {
  static const std::vector<uint8_t> filler = [] {
    const std::string text = "STALE-OLD-BYTES.";
    return std::vector<uint8_t>(text.begin(), text.end());
  }();
  return filler;
}

std::vector<uint8_t> randomMarker() {
  std::random_device seed;
  std::mt19937 random(seed());
  const std::string tag = "NVMARK";
  std::vector<uint8_t> marker(tag.begin(), tag.end());
  while (marker.size() < 16) marker.push_back(static_cast<uint8_t>('A' + random() % 26));
  return marker;
}

bool makeVolume(const fs::path& image, VolumeKind kind, int mib, std::string* error) {
  return makeVolume(image, kind, mib, 0, error);
}

bool makeVolume(const fs::path& image, VolumeKind kind, int mib, uint32_t clusterBytes, std::string* error,
                uint32_t extraSectors) {
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 20);
    const auto& filler = staleFiller();
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(filler[i % filler.size()]);
    for (int i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    for (uint32_t i = 0; i < extraSectors; ++i) out.write(chunk.data(), 512);
    if (!out) {
      *error = "cannot write " + image.string();
      return false;
    }
  }
  std::vector<std::string> argv;
  if (kind == VolumeKind::Ntfs) {
    argv = {"mkntfs", "-Q", "-F", "-L", "OLDLABEL"};
    if (clusterBytes != 0) argv.insert(argv.end(), {"-c", std::to_string(clusterBytes)});
  } else {
    const char* bits = kind == VolumeKind::Fat12 ? "12" : kind == VolumeKind::Fat16 ? "16" : "32";
    argv = {"mkfs.fat", "-F", bits, "-n", "OLDLABEL"};
    if (clusterBytes != 0) argv.insert(argv.end(), {"-S", "512", "-s", std::to_string(clusterBytes / 512)});
  }
  argv.push_back(image.string());
  const CommandResult made = runCommand(argv);
  if (made.exitCode != 0) {
    *error = made.output;
    return false;
  }
  return true;
}

bool writeMarkerFiles(const fs::path& image, VolumeKind kind, const std::vector<uint8_t>& marker,
                      const fs::path& scratch, std::string* error) {
  const bool ntfs = kind == VolumeKind::Ntfs;
  if (!ntfs) {
    CommandResult made = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", image.string(), "::OLDDIR"});
    if (made.exitCode != 0) {
      *error = made.output;
      return false;
    }
  }
  struct Placed {
    size_t size;
    const char* name;
  };
  std::vector<Placed> files = {{40, "TINY40.BIN"}, {700, "SMALL700.BIN"}, {5000, "MID5000.BIN"},
                               {70001, "BIG70001.BIN"}};
  if (!ntfs) files.push_back({1500, "OLDDIR/DEEP1500.BIN"});
  for (const Placed& file : files) {
    const fs::path source = scratch / ("marker-" + std::to_string(file.size));
    {
      std::ofstream out(source, std::ios::binary | std::ios::trunc);
      for (size_t written = 0; written < file.size; written += marker.size()) {
        out.write(reinterpret_cast<const char*>(marker.data()),
                  static_cast<std::streamsize>(std::min(marker.size(), file.size - written)));
      }
    }
    CommandResult copied =
        ntfs ? runCommand({"ntfscp", "-f", image.string(), source.string(), file.name})
             : runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image.string(), source.string(),
                           std::string("::") + file.name});
    if (copied.exitCode != 0) {
      *error = copied.output;
      return false;
    }
  }
  if (!findInFile(image, marker)) {
    *error = "the marker is not on the image after copying it there";
    return false;
  }
  return true;
}

std::string probedType(const fs::path& image) {
  CommandResult type = runCommand({"blkid", "-p", "-o", "value", "-s", "TYPE", image.string()});
  std::string text = type.exitCode == 0 ? type.output : std::string();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string checkCleanVolume(const fs::path& image) {
  const std::string type = probedType(image);
  if (type == "ntfs") {
    CommandResult check = runCommand({"ntfsfix", "-n", image.string()});
    if (check.exitCode != 0) return "ntfsfix -n reports a damaged volume:\n" + check.output;
    CommandResult listing = runCommand({"ntfsls", "-a", "-f", image.string()});
    if (listing.exitCode != 0) return "ntfsls cannot list the root:\n" + listing.output;
    if (listing.output.find("$nullvane") != std::string::npos) return "the scratch directory is left:\n" + listing.output;
    return {};
  }
  if (type == "vfat") {
    CommandResult check = runCommand({"fsck.fat", "-n", image.string()});
    if (check.exitCode != 0) return "fsck.fat -n reports a damaged volume:\n" + check.output;
    CommandResult listing = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-a", "-i", image.string(), "::"});
    if (listing.output.find("nullvane") != std::string::npos || listing.output.find("NULLVA") != std::string::npos)
      return "the scratch directory is left:\n" + listing.output;
    return {};
  }
  return "no FAT or NTFS file system on the image (blkid says \"" + type + "\")";
}

namespace {

uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint64_t>(le32(b, at)) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

std::vector<uint8_t> readRange(const fs::path& image, uint64_t offset, size_t length) {
  std::vector<uint8_t> data(length);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

ClusterMap fatFreeClusters(const fs::path& image, const std::vector<uint8_t>& boot) {
  ClusterMap map;
  // BPB fields (offsets of the FAT boot sector).
  const uint32_t bytesPerSector = le16(boot, 11);
  const uint32_t sectorsPerCluster = boot[13];
  const uint32_t reserved = le16(boot, 14);
  const uint32_t fatCount = boot[16];
  const uint32_t rootEntries = le16(boot, 17);
  const uint32_t totalSectors = le16(boot, 19) != 0 ? le16(boot, 19) : le32(boot, 32);
  const uint32_t fatSectors = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
  if (bytesPerSector == 0 || sectorsPerCluster == 0 || fatSectors == 0) {
    map.error = "not a FAT boot sector";
    return map;
  }
  const uint32_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint64_t firstData = reserved + uint64_t{fatCount} * fatSectors + rootSectors;
  const uint64_t clusters = (totalSectors - firstData) / sectorsPerCluster;
  const int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  const auto fat = readRange(image, uint64_t{reserved} * bytesPerSector, size_t{fatSectors} * bytesPerSector);
  map.clusterSize = uint64_t{bytesPerSector} * sectorsPerCluster;
  for (uint64_t n = 2; n < clusters + 2; ++n) {
    uint32_t entry = 0;
    if (bits == 12) {
      const size_t at = static_cast<size_t>(n + n / 2);
      if (at + 1 >= fat.size()) break;
      const uint32_t pair = le16(fat, at);
      entry = (n & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    } else if (bits == 16) {
      if (n * 2 + 1 >= fat.size()) break;
      entry = le16(fat, static_cast<size_t>(n * 2));
    } else {
      if (n * 4 + 3 >= fat.size()) break;
      entry = le32(fat, static_cast<size_t>(n * 4)) & 0x0FFFFFFF;
    }
    if (entry == 0) map.freeOffsets.push_back((firstData + (n - 2) * sectorsPerCluster) * bytesPerSector);
  }
  return map;
}

ClusterMap ntfsFreeClusters(const fs::path& image, const std::vector<uint8_t>& boot) {
  ClusterMap map;
  const uint32_t bytesPerSector = le16(boot, 0x0B);
  const uint32_t sectorsPerCluster = boot[0x0D] <= 0x80 ? boot[0x0D] : 1u << (256 - boot[0x0D]);
  const uint64_t totalSectors = le64(boot, 0x28);
  if (bytesPerSector == 0 || sectorsPerCluster == 0) {
    map.error = "not an NTFS boot sector";
    return map;
  }
  const BoundedRun bitmap = runBounded({"ntfscat", "-f", image.string(), "$Bitmap"}, 60s);
  if (bitmap.exitCode != 0) {
    map.error = "ntfscat cannot read $Bitmap: " + bitmap.err;
    return map;
  }
  map.clusterSize = uint64_t{bytesPerSector} * sectorsPerCluster;
  const uint64_t clusters = totalSectors / sectorsPerCluster;
  for (uint64_t lcn = 0; lcn < clusters && lcn / 8 < bitmap.out.size(); ++lcn) {
    const auto byte = static_cast<uint8_t>(bitmap.out[static_cast<size_t>(lcn / 8)]);
    if ((byte & (1u << (lcn % 8))) == 0) map.freeOffsets.push_back(lcn * map.clusterSize);
  }
  return map;
}

}  // namespace

ClusterMap freeClusters(const fs::path& image) {
  const auto boot = readRange(image, 0, 512);
  if (boot.size() < 512) return ClusterMap{0, {}, "the image is shorter than one sector"};
  if (std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0) return ntfsFreeClusters(image, boot);
  return fatFreeClusters(image, boot);
}

// ------------------------------------------------------------ the CLI

CliWorld::CliWorld() : config_("XDG_CONFIG_HOME", (temp_.path() / "config").string()) {}

std::vector<std::string> CliWorld::cliArgv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{NULLVANE_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

BoundedRun CliWorld::cli(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return runBounded(cliArgv(args), timeout);
}

::testing::AssertionResult CliWorld::attach(const fs::path& image, char* letter, const std::string& type) {
  *letter = 0;
  const BoundedRun run = cli({"attach", image.string(), "--type", type}, 60s);
  const bool oneLetter = run.out.size() == 3 && run.out[0] >= 'A' && run.out[0] <= 'Z' && run.out.substr(1) == ":\n";
  if (run.exitCode != 0 || !oneLetter)
    return ::testing::AssertionFailure() << "attach " << image << ": exit " << run.exitCode << "\n"
                                         << run.out << run.err;
  *letter = run.out[0];
  return ::testing::AssertionSuccess();
}

std::string checkJobEnded(const std::vector<std::string>& lines, char letter) {
  const std::string drive = std::string(1, letter) + ":";
  const std::string all = ::testing::PrintToString(lines);
  size_t start = 0;
  while (start < lines.size() && lines[start].rfind("Start erasing disk " + drive + " (", 0) != 0) ++start;
  if (start == lines.size()) return "no \"Start erasing disk " + drive + " (...)\" line in " + all;
  if (start + 1 >= lines.size() || lines[start + 1] != "Secure erasing disk " + drive)
    return "no \"Secure erasing disk " + drive + "\" after the start line in " + all;
  if (lines.size() < start + 4) return "the job's closing lines are missing in " + all;
  if (lines.back() != "Completed.") return "the last line is not \"Completed.\" in " + all;
  static const std::regex elapsed("Elapsed Time: [0-9]{2}:[0-9]{2}:[0-9]{2}");
  if (!std::regex_match(lines[lines.size() - 2], elapsed))
    return "no \"Elapsed Time: hh:mm:ss\" before \"Completed.\" in " + all;
  return {};
}

}  // namespace nullvane::test

// ------------------------------------------------------------ hostile old data

namespace nullvane::test {

namespace {

std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool writeWhole(VolumeFiles& files, const std::string& path, const std::vector<uint8_t>& marker, size_t size,
                std::string* error) {
  auto file = files.createFile(path);
  if (!file) {
    *error = "cannot create " + path + " on the old volume: " + files.lastFailure().message;
    return false;
  }
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = marker[i % marker.size()];
  for (size_t done = 0; done < size;) {
    const int64_t n = file->writeAt(done, data.data() + done, size - done);
    if (n <= 0) {
      *error = "cannot write " + path + " on the old volume: " + files.lastFailure().message;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (!file->close()) {
    *error = "cannot close " + path + " on the old volume: " + files.lastFailure().message;
    return false;
  }
  return true;
}

}  // namespace

bool writeHostileFiles(const fs::path& image, OldData* old, std::string* error) {
  const auto marker = randomMarker();
  // Eight of the marker's random capitals name everything, so a piece of a
  // name found later can only come from this volume.
  std::string tag(marker.begin() + 6, marker.begin() + 14);
  std::string lower = tag;
  for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
  const std::u16string lower16(lower.begin(), lower.end());
  const std::u16string tag16(tag.begin(), tag.end());

  old->needles.clear();
  old->needles.push_back({"the stale filler", staleFiller()});
  old->needles.push_back({"the old files' content", marker});
  // FAT keeps long names in pieces of five characters: the first piece.
  old->needles.push_back({"an ASCII name in UTF-16", utf16le(u"nv" + lower16.substr(0, 3))});
  old->needles.push_back({"a non-ASCII name in UTF-16", utf16le(u"\u014A\u00D8" + tag16.substr(0, 3))});
  old->needles.push_back({"a short name", bytesOf("NV" + tag.substr(0, 4))});

  std::string why;
  const bool ntfs = probedType(image) == "ntfs";
  auto files = ntfs ? openNtfsVolume(image.string(), &why) : openFatVolume(image.string(), &why);
  if (!files) {
    *error = "cannot open the old volume: " + why;
    return false;
  }
  const std::string asciiDir = "nv" + lower + "dir";
  const std::string otherDir = "\u014A\u00D8" + tag + "-d\u00EDr";
  const std::vector<std::string> dirs = {asciiDir, asciiDir + "/" + otherDir, asciiDir + "/" + otherDir + "/nv" + lower + "deep"};
  for (const std::string& dir : dirs) {
    if (!files->createDirectory(dir)) {
      *error = "cannot create " + dir + " on the old volume: " + files->lastFailure().message;
      return false;
    }
  }
  for (int i = 0; i < 240; ++i) {
    const std::string& dir = dirs[static_cast<size_t>(i) % dirs.size()];
    const std::string name = i % 2 == 0 ? "nv" + lower + "-" + std::to_string(i) + ".txt"
                                        : "\u014A\u00D8" + tag + "-\u00F1-" + std::to_string(i);
    if (!writeWhole(*files, dir + "/" + name, marker, 40 + static_cast<size_t>(i) * 5 % 660, error)) return false;
  }
  for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{{"nv" + lower + "-big.bin", 1 << 20},
                                                                             {"\u014A\u00D8" + tag + "-big", 300001}}) {
    if (!writeWhole(*files, dirs[1] + "/" + name, marker, size, error)) return false;
  }
  for (int i = 0; i < 24; ++i) {
    const std::string path = dirs[2] + "/nv" + lower + "-gone-" + std::to_string(i);
    if (!writeWhole(*files, path, marker, i % 2 == 0 ? 300 : 20000, error)) return false;
  }
  for (int i = 0; i < 24; ++i) {
    const std::string path = dirs[2] + "/nv" + lower + "-gone-" + std::to_string(i);
    if (!files->deleteFile(path)) {
      *error = "cannot delete " + path + " on the old volume: " + files->lastFailure().message;
      return false;
    }
  }
  if (!files->flush()) {
    *error = "cannot flush the old volume: " + files->lastFailure().message;
    return false;
  }
  return true;
}

std::vector<std::string> findOldData(const fs::path& image, const OldData& old) {
  std::vector<std::string> found;
  std::ifstream in(image, std::ios::binary);
  size_t longest = 0;
  for (const auto& needle : old.needles) longest = std::max(longest, needle.second.size());
  std::vector<bool> seen(old.needles.size(), false);
  std::vector<char> chunk((size_t{4} << 20) + longest);
  uint64_t base = 0;
  size_t carried = 0;
  for (;;) {
    in.read(chunk.data() + carried, static_cast<std::streamsize>(chunk.size() - carried));
    const size_t have = carried + static_cast<size_t>(in.gcount());
    if (have == carried) break;
    for (size_t k = 0; k < old.needles.size(); ++k) {
      if (seen[k]) continue;
      const auto& bytes = old.needles[k].second;
      const void* hit = memmem(chunk.data(), have, bytes.data(), bytes.size());
      if (hit != nullptr) {
        seen[k] = true;
        found.push_back(old.needles[k].first + " at byte " +
                        std::to_string(base + static_cast<uint64_t>(static_cast<const char*>(hit) - chunk.data())));
      }
    }
    carried = std::min(have, longest - 1);
    std::memmove(chunk.data(), chunk.data() + have - carried, carried);
    base += have - carried;
  }
  return found;
}

}  // namespace nullvane::test
