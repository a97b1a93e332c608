// nullvane-faultfs: a FUSE file system of the tests' own. It shows one image
// file, passed straight through to the real file below it, and fails or holds
// writes when a test asks, so the wipe can meet a device that breaks while it
// writes. This kernel has no device-mapper, and chmod does not stop root.
//
//   nullvane-faultfs IMAGE MOUNTPOINT [--log FILE] [FUSE options]
//
// MOUNTPOINT/<name of IMAGE> is the image; MOUNTPOINT/.faultfs is the control
// file. Write one command to it:
//
//   fail-next [MIN]      the next write (of at least MIN bytes) fails with EIO,
//                        later ones work again
//   fail-after BYTES     once BYTES bytes have been written, every write fails
//                        with EIO (a device that died)
//   readonly on|off      writes and opens for writing fail with EROFS
//   shrink SIZE          the image becomes SIZE bytes long and, like a block
//                        device that got smaller, takes no write beyond it
//   freeze-at N          the N-th write (counted from the mount) waits until
//                        "thaw"; a write whose process is killed meanwhile is
//                        dropped at once (counted in "dropped"), as if the
//                        crash had come just before it
//   freeze-next          the next write to come waits until "thaw"; sent
//                        while a write waits, the one after it
//   thaw                 lets a frozen write go on
//   delay MICROSECONDS   every write waits this long first (0: none), so a
//                        fill that would end in a blink lasts long enough
//                        for a test to break the device under it
//   alter-reads OFF LEN  reads return the bytes of [OFF, OFF+LEN) inverted
//                        (a medium that lost what it was given; the image
//                        itself keeps the real bytes)
//   fail-reads OFF LEN   reads that reach [OFF, OFF+LEN) fail with EIO
//   reset                back to plain pass-through (counters stay)
//
// The image can be deleted (unlink, rm): its name goes, and whoever has it
// open goes on reading and writing it, as with any deleted file; the file
// below stays for the test to look at.
//
// Reading it gives "key value" lines: writes, bytes, failed, frozen (the
// number of the write that waits, 0 for none), dropped, altered (reads that
// met the altered range), readfailed (reads failed on purpose).
//
// All data writes go to the image directly (direct I/O, no page cache), so
// what a killed process had written is exactly what the image holds.

#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kControlName = ".faultfs";
constexpr uint64_t kImageHandle = 1;
constexpr uint64_t kControlHandle = 2;
// A frozen write that nobody thaws lets go by itself, so a test that died
// halfway never leaves a process stuck in this file system.
constexpr auto kFreezeLimit = std::chrono::seconds(120);

struct FaultState {
  std::mutex mutex;
  std::condition_variable changed;
  int backing = -1;
  std::string imageName;  // "/drive.img"
  FILE* log = nullptr;

  uint64_t writes = 0;
  uint64_t bytes = 0;
  uint64_t failed = 0;
  uint64_t dropped = 0;

  bool failNext = false;
  uint64_t failNextMinimum = 0;
  std::optional<uint64_t> failAfterBytes;
  bool dead = false;  // fail-after has been reached
  bool readOnly = false;
  std::optional<uint64_t> sizeLimit;
  std::optional<uint64_t> freezeAt;
  uint64_t delayMicros = 0;
  uint64_t frozenWrite = 0;

  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool overlaps(uint64_t from, uint64_t size) const { return from < offset + length && offset < from + size; }
  };
  std::optional<Range> alterReads;
  std::optional<Range> failReads;
  uint64_t altered = 0;
  uint64_t readFailed = 0;
  uint64_t thaws = 0;  // "thaw" and "reset" commands so far
  bool deleted = false;  // the image was unlinked: open handles only
};

FaultState gState;

enum class Target { None, Root, Image, Control };

Target targetOf(const char* path) {
  if (path == nullptr) return Target::None;  // a handle whose name is gone
  if (std::strcmp(path, "/") == 0) return Target::Root;
  if (gState.imageName == path) {
    std::lock_guard lock(gState.mutex);
    return gState.deleted ? Target::None : Target::Image;
  }
  if (std::strcmp(path, "/.faultfs") == 0) return Target::Control;
  return Target::None;
}

std::optional<uint64_t> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string statusText() {
  std::lock_guard lock(gState.mutex);
  std::ostringstream out;
  out << "writes " << gState.writes << "\n"
      << "bytes " << gState.bytes << "\n"
      << "failed " << gState.failed << "\n"
      << "frozen " << gState.frozenWrite << "\n"
      << "dropped " << gState.dropped << "\n"
      << "altered " << gState.altered << "\n"
      << "readfailed " << gState.readFailed << "\n";
  return out.str();
}

// One command; false when it is not understood.
bool runCommand(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  std::string argument;
  std::string second;
  in >> verb >> argument >> second;
  std::lock_guard lock(gState.mutex);
  if (verb == "alter-reads" || verb == "fail-reads") {
    auto offset = parseNumber(argument);
    auto length = parseNumber(second);
    if (!offset || !length || *length == 0) return false;
    (verb == "alter-reads" ? gState.alterReads : gState.failReads) = FaultState::Range{*offset, *length};
    return true;
  }
  if (!second.empty()) return false;
  if (verb == "fail-next") {
    auto minimum = argument.empty() ? std::optional<uint64_t>(0) : parseNumber(argument);
    if (!minimum) return false;
    gState.failNext = true;
    gState.failNextMinimum = *minimum;
  } else if (verb == "fail-after") {
    auto bytes = parseNumber(argument);
    if (!bytes) return false;
    gState.failAfterBytes = gState.bytes + *bytes;
  } else if (verb == "readonly" && (argument == "on" || argument == "off")) {
    gState.readOnly = argument == "on";
  } else if (verb == "shrink") {
    auto size = parseNumber(argument);
    if (!size || ftruncate(gState.backing, static_cast<off_t>(*size)) != 0) return false;
    gState.sizeLimit = *size;
  } else if (verb == "freeze-at") {
    auto number = parseNumber(argument);
    if (!number || *number == 0) return false;
    gState.freezeAt = *number;
  } else if (verb == "freeze-next" && argument.empty()) {
    // The write counter counts the writes that have come, a held one too.
    gState.freezeAt = gState.writes + 1;
  } else if (verb == "delay") {
    auto micros = parseNumber(argument);
    if (!micros) return false;
    gState.delayMicros = *micros;
  } else if (verb == "thaw" && argument.empty()) {
    ++gState.thaws;
    // A hold armed for a later write (freeze-next while one is held) stays.
    if (!gState.freezeAt || gState.frozenWrite == 0 || *gState.freezeAt <= gState.frozenWrite)
      gState.freezeAt.reset();
    gState.changed.notify_all();
  } else if (verb == "reset" && argument.empty()) {
    gState.failNext = false;
    gState.failAfterBytes.reset();
    gState.dead = false;
    gState.readOnly = false;
    gState.sizeLimit.reset();
    gState.freezeAt.reset();
    gState.delayMicros = 0;
    gState.alterReads.reset();
    gState.failReads.reset();
    ++gState.thaws;
    gState.changed.notify_all();
  } else {
    return false;
  }
  return true;
}

void logWrite(pid_t pid, off_t offset, size_t size, int result) {
  if (gState.log == nullptr) return;
  std::fprintf(gState.log, "%llu %d %lld %zu %d\n", static_cast<unsigned long long>(gState.writes),
               static_cast<int>(pid), static_cast<long long>(offset), size, result);
  std::fflush(gState.log);
}

// --------------------------------------------------------------- operations

void* opInit(fuse_conn_info*, fuse_config* config) {
  config->direct_io = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  // A deleted image is really gone from the directory (no hidden rename),
  // and the calls on a handle still open come without a name.
  config->hard_remove = 1;
  config->nullpath_ok = 1;
  return nullptr;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* info) {
  std::memset(st, 0, sizeof *st);
  const Target target = info != nullptr && info->fh == kImageHandle   ? Target::Image
                        : info != nullptr && info->fh == kControlHandle ? Target::Control
                                                                        : targetOf(path);
  switch (target) {
    case Target::Root:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    case Target::Image: {
      struct stat real {};
      if (fstat(gState.backing, &real) != 0) return -errno;
      *st = real;
      std::lock_guard lock(gState.mutex);
      st->st_nlink = gState.deleted ? 0 : 1;
      if (gState.readOnly) st->st_mode &= ~static_cast<mode_t>(0222);
      return 0;
    }
    case Target::Control:
      st->st_mode = S_IFREG | 0600;
      st->st_nlink = 1;
      st->st_uid = getuid();
      st->st_gid = getgid();
      return 0;
    case Target::None:
      break;
  }
  return -ENOENT;
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (targetOf(path) != Target::Root) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  if (targetOf(gState.imageName.c_str()) == Target::Image) {
    fill(buffer, gState.imageName.c_str() + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
  }
  fill(buffer, kControlName, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int opOpen(const char* path, fuse_file_info* info) {
  info->direct_io = 1;
  switch (targetOf(path)) {
    case Target::Image: {
      std::lock_guard lock(gState.mutex);
      if (gState.readOnly && (info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
      info->fh = kImageHandle;
      return 0;
    }
    case Target::Control:
      info->fh = kControlHandle;
      return 0;
    case Target::Root:
      return -EISDIR;
    case Target::None:
      break;
  }
  return -ENOENT;
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  if (info->fh == kControlHandle) {
    const std::string text = statusText();
    if (offset < 0 || static_cast<size_t>(offset) >= text.size()) return 0;
    const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, text.data() + offset, n);
    return static_cast<int>(n);
  }
  std::optional<FaultState::Range> alter;
  {
    std::lock_guard lock(gState.mutex);
    if (gState.sizeLimit) {
      if (static_cast<uint64_t>(offset) >= *gState.sizeLimit) return 0;
      size = static_cast<size_t>(std::min<uint64_t>(size, *gState.sizeLimit - static_cast<uint64_t>(offset)));
    }
    if (gState.failReads && gState.failReads->overlaps(static_cast<uint64_t>(offset), size)) {
      ++gState.readFailed;
      return -EIO;
    }
    if (gState.alterReads && gState.alterReads->overlaps(static_cast<uint64_t>(offset), size)) {
      ++gState.altered;
      alter = gState.alterReads;
    }
  }
  const ssize_t n = pread(gState.backing, buffer, size, offset);
  if (n < 0) return -errno;
  if (alter) {
    const uint64_t from = std::max<uint64_t>(alter->offset, static_cast<uint64_t>(offset));
    const uint64_t to = std::min<uint64_t>(alter->offset + alter->length, static_cast<uint64_t>(offset) + static_cast<uint64_t>(n));
    for (uint64_t at = from; at < to; ++at) buffer[at - static_cast<uint64_t>(offset)] ^= static_cast<char>(0xFF);
  }
  return static_cast<int>(n);
}

// Whether the process that made this request has a SIGKILL pending. The
// kernel marks the signal pending before kill() returns, while the interrupt
// it sends for the request reaches us later, so a "thaw" that comes right
// after the kill must look at the caller itself to see the crash for certain.
bool callerIsBeingKilled() {
  const fuse_context* context = fuse_get_context();
  if (context == nullptr || context->pid <= 0) return false;
  std::FILE* status = std::fopen(("/proc/" + std::to_string(context->pid) + "/status").c_str(), "r");
  if (status == nullptr) return true;  // already gone
  bool killed = false;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "SigPnd:", 7) != 0 && std::strncmp(line, "ShdPnd:", 7) != 0) continue;
    const unsigned long long mask = std::strtoull(line + 7, nullptr, 16);
    if (mask & (1ull << (SIGKILL - 1))) killed = true;
  }
  std::fclose(status);
  return killed;
}

// The fault to apply to one write, decided under the lock; 0 for none.
int faultFor(std::unique_lock<std::mutex>& lock, uint64_t number, off_t offset, size_t* size) {
  if (gState.freezeAt && number == *gState.freezeAt) {
    gState.frozenWrite = number;
    const uint64_t thawsBefore = gState.thaws;
    gState.changed.notify_all();
    // A kill shows as a SIGKILL pending on the caller at once, and as the
    // kernel's interrupt request when the killed process next runs; looking
    // for either while the write is held drops it whatever comes first, the
    // kill or a "thaw".
    const auto limit = std::chrono::steady_clock::now() + kFreezeLimit;
    bool thawed = false;
    bool killed = false;
    while (!thawed && !killed && std::chrono::steady_clock::now() < limit) {
      thawed = gState.changed.wait_for(lock, std::chrono::milliseconds(5),
                                       [&] { return gState.thaws != thawsBefore; });
      killed = fuse_interrupted() != 0 || callerIsBeingKilled();
    }
    if (gState.frozenWrite == number) gState.frozenWrite = 0;
    if (!thawed) gState.freezeAt.reset();
    if (killed || fuse_interrupted() != 0 || callerIsBeingKilled()) {
      ++gState.dropped;
      gState.changed.notify_all();
      return -EIO;
    }
  }
  if (gState.readOnly) return -EROFS;
  if (gState.failNext && *size >= gState.failNextMinimum) {
    gState.failNext = false;
    return -EIO;
  }
  if (gState.failAfterBytes && gState.bytes + *size > *gState.failAfterBytes) gState.dead = true;
  if (gState.dead) return -EIO;
  if (gState.sizeLimit) {
    if (static_cast<uint64_t>(offset) >= *gState.sizeLimit) return -ENOSPC;
    // A write across the end of a device is cut short there.
    *size = static_cast<size_t>(std::min<uint64_t>(*size, *gState.sizeLimit - static_cast<uint64_t>(offset)));
  }
  return 0;
}

int opWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* info) {
  if (info->fh == kControlHandle) {
    std::string text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return runCommand(text) ? static_cast<int>(size) : -EINVAL;
  }
  const pid_t pid = fuse_get_context()->pid;
  uint64_t delay = 0;
  {
    std::lock_guard lock(gState.mutex);
    delay = gState.delayMicros;
  }
  if (delay != 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  std::unique_lock lock(gState.mutex);
  const uint64_t number = ++gState.writes;
  size_t length = size;
  const int fault = faultFor(lock, number, offset, &length);
  if (fault != 0) {
    ++gState.failed;
    logWrite(pid, offset, size, fault);
    return fault;
  }
  const ssize_t n = pwrite(gState.backing, data, length, offset);
  const int result = n < 0 ? -errno : static_cast<int>(n);
  if (n > 0) gState.bytes += static_cast<uint64_t>(n);
  logWrite(pid, offset, size, result);
  return result;
}

int opTruncate(const char* path, off_t size, fuse_file_info* info) {
  const bool image = info != nullptr ? info->fh == kImageHandle : targetOf(path) == Target::Image;
  if (!image && targetOf(path) == Target::Control) return 0;
  if (!image) return -ENOENT;
  std::lock_guard lock(gState.mutex);
  if (gState.readOnly) return -EROFS;
  if (gState.sizeLimit && static_cast<uint64_t>(size) > *gState.sizeLimit) return -ENOSPC;
  return ftruncate(gState.backing, size) == 0 ? 0 : -errno;
}

int opFsync(const char*, int, fuse_file_info* info) {
  if (info->fh != kImageHandle) return 0;
  {
    std::lock_guard lock(gState.mutex);
    if (gState.dead) return -EIO;
  }
  return fdatasync(gState.backing) == 0 ? 0 : -errno;
}

int opStatfs(const char*, struct statvfs* st) { return fstatvfs(gState.backing, st) == 0 ? 0 : -errno; }

int opRelease(const char*, fuse_file_info*) { return 0; }

int opUnlink(const char* path) {
  if (targetOf(path) != Target::Image) return targetOf(path) == Target::None ? -ENOENT : -EPERM;
  std::lock_guard lock(gState.mutex);
  gState.deleted = true;
  return 0;
}

fuse_operations makeOperations() {
  fuse_operations ops{};
  ops.init = opInit;
  ops.getattr = opGetattr;
  ops.readdir = opReaddir;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.truncate = opTruncate;
  ops.fsync = opFsync;
  ops.statfs = opStatfs;
  ops.release = opRelease;
  ops.unlink = opUnlink;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IMAGE MOUNTPOINT [--log FILE] [FUSE options]\n", argv[0]);
    return 2;
  }
  // A test that dies must not leave its mount behind: SIGTERM makes FUSE
  // unmount and return from fuse_main.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;
  const std::string image = argv[1];
  // Foreground, and a fixed pool of worker threads: a held write occupies one.
  std::vector<char*> fuseArgs{argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                              const_cast<char*>("max_threads=16")};
  std::string logPath;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      logPath = argv[++i];
    } else {
      fuseArgs.push_back(argv[i]);
    }
  }
  gState.backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (gState.backing < 0) {
    std::fprintf(stderr, "nullvane-faultfs: cannot open %s: %s\n", image.c_str(), std::strerror(errno));
    return 1;
  }
  const size_t slash = image.find_last_of('/');
  gState.imageName = "/" + (slash == std::string::npos ? image : image.substr(slash + 1));
  if (gState.imageName == "/" || gState.imageName == std::string("/") + kControlName) {
    std::fprintf(stderr, "nullvane-faultfs: %s cannot be shown under its own name\n", image.c_str());
    return 1;
  }
  if (!logPath.empty()) {
    gState.log = std::fopen(logPath.c_str(), "we");
    if (gState.log == nullptr) {
      std::fprintf(stderr, "nullvane-faultfs: cannot write %s: %s\n", logPath.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const fuse_operations ops = makeOperations();
  const int rc = fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &ops, nullptr);
  if (gState.log != nullptr) std::fclose(gState.log);
  close(gState.backing);
  return rc;
}
