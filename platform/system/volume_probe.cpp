#include "platform/system/volume_probe.h"

#include "platform/system/system_snapshot.h"

#include "platform/core/device_broker.h"
#include "platform/core/unique_fd.h"
#include "platform/core/errno_text.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace nullvane {

namespace {

std::string lookup(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || !data) return {};
  // libblkid counts the terminating NUL in `length`.
  std::string value(data, length);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

struct ProbeOwner {
  blkid_probe probe = nullptr;
  ~ProbeOwner() {
    if (probe) blkid_free_probe(probe);
  }
};

// `read` says whether the volume itself was read; without the rights to
// open it, what udev found on it may stand in for the list.
ProbeStatus probeUncached(const std::string& path, ProbeResult* result, std::string* error, bool* read);
ProbeStatus probeOpened(int fd, const std::string& path, ProbeResult* result, std::string* error);

}  // namespace

namespace {

// What identifies the bytes a probe read: an image file's device, inode, size
// and change times to the nanosecond, or a loop device's size and its
// backing file's. Empty for anything else (a disk's node tells nothing of
// writes to it). No clock is consulted: the kernel stamps a change to a file
// whose times have been looked at (the stat below) with a time of its own,
// finer than the clock tick where need be, so the next change always shows
// in the times, however soon it comes.
std::string probeKey(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  // A held descriptor's path is keyed by what it holds, so what the drive
  // list read of the same volume serves a job's checks too.
  std::string key = deviceNodeOf(path);
  if (S_ISBLK(st.st_mode)) {
    if (major(st.st_rdev) != 7) return {};  // loop devices only
    const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::string backing, size, offset;
    std::ifstream(sys + "/loop/backing_file") >> backing;
    std::ifstream(sys + "/size") >> size;
    std::ifstream(sys + "/loop/offset") >> offset;
    if (backing.empty() || size.empty()) return {};
    key += '\n' + std::to_string(st.st_rdev) + ':' + size + ':' + offset;
    if (stat(backing.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    key += '\n' + backing;
  } else if (!S_ISREG(st.st_mode)) {
    return {};
  }
  return key + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) +
         ':' + std::to_string(st.st_blocks) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
         std::to_string(st.st_ctim.tv_nsec);
}

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The facts of this process and of earlier ones: one line per fact, the key
// and the value in hexadecimal, in the user's cache folder.
class FactStore {
 public:
  std::optional<std::string> recall(const std::string& key) {
    std::lock_guard lock(mutex_);
    load();
    auto it = facts_.find(key);
    if (it == facts_.end()) return std::nullopt;
    return it->second;
  }

  void keep(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    load();
    auto it = facts_.find(key);
    if (it != facts_.end() && it->second == value) return;
    if (facts_.size() >= kMaxFacts) facts_.clear();  // old volumes' facts: start afresh
    facts_[key] = value;
    if (holds_ > 0) {
      dirty_ = true;
      return;
    }
    save();
  }

  void hold() {
    std::lock_guard lock(mutex_);
    ++holds_;
  }

  void release() {
    std::lock_guard lock(mutex_);
    if (--holds_ > 0 || !dirty_) return;
    dirty_ = false;
    save();
  }

 private:
  static constexpr size_t kMaxFacts = 512;

  static std::string folder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return std::string(cache) + "/nullvane";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.cache/nullvane";
    return {};
  }

  void load() {
    if (loaded_) return;
    loaded_ = true;
    const std::string dir = folder();
    if (dir.empty()) return;
    std::ifstream in(dir + "/volume-facts");
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      auto key = unhex(line.substr(0, space));
      auto value = unhex(line.substr(space + 1));
      if (key && value) facts_[*key] = *value;
    }
  }

  // A whole new file in place of the old, so a reader never sees half of
  // one; a file that cannot be written only means reading the volume again.
  void save() {
    const std::string dir = folder();
    if (dir.empty()) return;
    const size_t parent = dir.rfind('/');
    if (parent > 0) mkdir(dir.substr(0, parent).c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    std::string temp = dir + "/.volume-facts.XXXXXX";
    UniqueFd file(mkstemp(temp.data()));
    if (!file) return;
    std::string text;
    for (const auto& [key, value] : facts_) text += hex(key) + ' ' + hex(value) + '\n';
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
      const ssize_t w = ::write(file.get(), text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += static_cast<size_t>(w);
    }
    ok = file.closeChecked() && ok;
    if (!ok || std::rename(temp.c_str(), (dir + "/volume-facts").c_str()) != 0) unlink(temp.c_str());
  }

  std::mutex mutex_;
  bool loaded_ = false;
  int holds_ = 0;       // batches alive: saving waits for the last
  bool dirty_ = false;  // kept while held, not saved yet
  std::map<std::string, std::string> facts_;
};

FactStore& factStore() {
  static FactStore store;
  return store;
}

std::string probeText(ProbeStatus status, const ProbeResult& r) {
  const std::string fields[] = {std::to_string(static_cast<int>(status)), r.type, r.version, r.label, r.uuid,
                                r.usage, r.partitionTableType, r.partitionUuid};
  std::string text;
  for (const auto& f : fields) text += hex(f) + ' ';
  return text;
}

bool readProbeText(const std::string& text, ProbeStatus* status, ProbeResult* r) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    if (space == std::string::npos) return false;
    auto field = unhex(text.substr(at, space - at));
    if (!field) return false;
    fields.push_back(*field);
    at = space + 1;
  }
  if (fields.size() != 8 || (fields[0] != "0" && fields[0] != "1")) return false;
  *status = fields[0] == "0" ? ProbeStatus::Found : ProbeStatus::Nothing;
  *r = ProbeResult{fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]};
  return true;
}

}  // namespace

VolumeFacts::VolumeFacts(const std::string& path) : key_(probeKey(path)) {}

VolumeFactsBatch::VolumeFactsBatch() { factStore().hold(); }

VolumeFactsBatch::~VolumeFactsBatch() { factStore().release(); }

std::optional<std::string> VolumeFacts::recall(const std::string& name) const {
  if (key_.empty()) return std::nullopt;
  if (SnapshotScope* scope = SnapshotScope::current()) {
    if (auto kept = scope->recall(name + '\n' + key_)) return kept;
  }
  return factStore().recall(name + '\n' + key_);
}

void VolumeFacts::keep(const std::string& name, const std::string& value) const {
  if (key_.empty()) return;
  if (SnapshotScope* scope = SnapshotScope::current()) scope->keep(name + '\n' + key_, value);
  factStore().keep(name + '\n' + key_, value);
}

ProbeStatus probeVolume(const std::string& path, ProbeResult* result, std::string* error) {
  // A command asks about the same image or loop device several times (the
  // drive table's refreshes, the queries of each drive), and the next
  // command asks again: it is read once while it stays the same.
  const VolumeFacts facts(path);
  if (auto kept = facts.recall("probe")) {
    ProbeStatus status = ProbeStatus::Failed;
    if (readProbeText(*kept, &status, result)) {
      if (error) error->clear();
      return status;
    }
  }
  std::string why;
  bool read = false;
  const ProbeStatus status = probeUncached(path, result, &why, &read);
  if (error) *error = why;
  // A failure (no rights, no medium) is not a fact of the volume, a finding
  // that comes with a warning keeps its words only when read, and what udev
  // said in place of a read is for a list only: a query that may open the
  // volume reads it.
  if (read && status != ProbeStatus::Failed && why.empty()) facts.keep("probe", probeText(status, *result));
  return status;
}

void runSideBySide(size_t count, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  // A few threads are enough to hide each probe's latency; more only crowd
  // a machine others share.
  const size_t threads = std::min<size_t>({count, std::max(1u, std::thread::hardware_concurrency()), 8});
  std::atomic<size_t> next{0};
  auto worker = [&] {
    const QuietDeviceAccess quiet;
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  } catch (const std::system_error&) {
    // No thread to be had: the calls run here, one after the other.
  }
  worker();
  for (auto& thread : pool) thread.join();
}

void probeVolumesAhead(const std::vector<std::string>& paths) {
  struct Ahead {
    std::string path;
    std::optional<VolumeFacts> facts;
    ProbeStatus status = ProbeStatus::Failed;
    ProbeResult result;
    std::string why;
    bool read = false;
  };
  std::vector<Ahead> todo;
  for (const auto& path : paths) {
    bool seen = false;
    for (const auto& t : todo) seen = seen || t.path == path;
    if (seen) continue;
    VolumeFacts facts(path);
    if (!facts.keepable() || facts.recall("probe")) continue;
    todo.push_back(Ahead{path, std::move(facts), ProbeStatus::Failed, {}, {}, false});
  }
  if (todo.size() < 2) return;  // one probe gains nothing from a thread
  runSideBySide(todo.size(), [&](size_t i) {
    Ahead& t = todo[i];
    const UniqueFd file(::open(t.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return;  // no rights of our own: probeVolume() knows what else to do
    t.read = true;
    t.status = probeOpened(file.get(), t.path, &t.result, &t.why);
  });
  const VolumeFactsBatch batch;
  for (const auto& t : todo) {
    // As probeVolume() keeps them: a finding read without a warning.
    if (t.read && t.status != ProbeStatus::Failed && t.why.empty()) t.facts->keep("probe", probeText(t.status, t.result));
  }
}

namespace {

ProbeStatus probeUncached(const std::string& path, ProbeResult* result, std::string* error, bool* read) {
  *result = ProbeResult{};
  *read = false;
  // We open the descriptor ourselves so it is certainly read-only and
  // non-blocking (a drive without a medium answers at once).
  const UniqueFd file(openVolumeDevice(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0 && deviceAccessQuiet() && lastBrokerFailure() && deviceBroker()) {
    // Not opened for a list: what udev found on the device will do.
    if (auto identity = deviceBroker()->identify(path)) {
      result->type = identity->type;
      result->version = identity->version;
      result->label = identity->label;
      result->uuid = identity->uuid;
      result->usage = identity->usage;
      return result->type.empty() ? ProbeStatus::Nothing : ProbeStatus::Found;
    }
  }
  if (file.get() < 0) {
    if (error) {
      const int e = errno;
      const auto refused = lastBrokerFailure();
      *error = refused                     ? refused->message + "."
               : (e == EACCES || e == EPERM) ? "Insufficient Rights to read " + path + "."
               : e == ENOMEDIUM            ? "No disk present in " + path + "."
                                           : path + " cannot be read: " + errnoText(e) + ".";
    }
    return ProbeStatus::Failed;
  }
  *read = true;
  return probeOpened(file.get(), path, result, error);
}

// libblkid 2.38 takes a volume of 64 MiB or more for a member of a ZFS pool
// when the uberblock areas of its four labels hold at least four uberblock
// magics between them (either byte order, at every KiB). The labels are
// 256 KiB each, two at the start and two at the end (aligned down to 256
// KiB), their uberblocks in the second half; the library reads the four
// labels whole, a megabyte, for every probe. Half of that, read into a
// buffer kept for the thread, says whether that prober can match at all;
// when it cannot, it
// is left out and the probe finds what it would have found. Any other
// version of the library, or a place that cannot be read, is left to the
// library to judge.
constexpr uint64_t kZfsLabelBytes = 256 * 1024;
constexpr uint64_t kZfsUberblocksAt = 128 * 1024;
constexpr uint64_t kZfsSmallest = 64 * 1024 * 1024;
constexpr uint64_t kUberblockMagic = 0x00bab10c;
constexpr int kZfsWanted = 4;

bool zfsProberIsKnown() {
  static const bool known = [] {
    const char* version = nullptr;
    blkid_get_library_version(&version, nullptr);
    return version && std::strncmp(version, "2.38", 4) == 0 && (version[4] == '\0' || version[4] == '.');
  }();
  return known;
}

// Uberblock magics in one label's uberblock area; nullopt when it cannot be
// read whole. Read, not mapped: a file cut short while it is looked at must
// not end the process with SIGBUS.
std::optional<int> uberblockMagics(int fd, uint64_t labelOffset) {
  constexpr size_t kArea = kZfsLabelBytes - kZfsUberblocksAt;
  thread_local std::vector<unsigned char> area(kArea);  // kept: a new buffer per probe costs its page faults
  const uint64_t start = labelOffset + kZfsUberblocksAt;
  // A hole in a sparse image reads as zeros, which hold no magic: only the
  // area from its first data on is read (where the file system says where
  // that is; a block device does not, and is read whole).
  size_t got = 0;
  const off_t data = ::lseek(fd, static_cast<off_t>(start), SEEK_DATA);
  if (data < 0 && errno == ENXIO) return 0;  // nothing but holes from here to the end
  if (data >= static_cast<off_t>(start + kArea)) return 0;
  if (data > static_cast<off_t>(start)) {
    // Slots before the data are zeros; the buffer's start is left out of the count.
    got = static_cast<size_t>(static_cast<uint64_t>(data) - start) / 1024 * 1024;
    std::memset(area.data(), 0, got);
  }
  while (got < kArea) {
    const ssize_t n = ::pread(fd, area.data() + got, kArea - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  int found = 0;
  for (size_t at = 0; at < kArea; at += 1024) {
    uint64_t magic = 0;
    std::memcpy(&magic, area.data() + at, sizeof magic);
    if (magic == kUberblockMagic) ++found;
    if (magic == __builtin_bswap64(kUberblockMagic)) ++found;
  }
  return found;
}

bool cannotBeZfsMember(int fd) {
  if (!zfsProberIsKnown()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  uint64_t size = 0;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
  } else if (!S_ISBLK(st.st_mode) || ::ioctl(fd, BLKGETSIZE64, &size) != 0) {
    return false;
  }
  if (size < kZfsSmallest) return true;  // the library's own lower bound
  const uint64_t align = size % kZfsLabelBytes;
  int found = 0;
  for (const uint64_t label : {uint64_t{0}, kZfsLabelBytes, size - 2 * kZfsLabelBytes - align,
                               size - kZfsLabelBytes - align}) {
    const auto magics = uberblockMagics(fd, label);
    if (!magics) return false;  // a read error is the library's to report
    found += *magics;
  }
  return found < kZfsWanted;
}

ProbeStatus probeOpened(int fd, const std::string& path, ProbeResult* result, std::string* error) {
  *result = ProbeResult{};
  ProbeOwner owner;
  owner.probe = blkid_new_probe();
  if (!owner.probe || blkid_probe_set_device(owner.probe, fd, 0, 0) != 0) {
    if (error) *error = path + " cannot be examined (it may be empty or have no medium).";
    return ProbeStatus::Failed;
  }
  blkid_probe_enable_superblocks(owner.probe, 1);
  blkid_probe_set_superblocks_flags(owner.probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                                     BLKID_SUBLKS_VERSION | BLKID_SUBLKS_USAGE);
  if (cannotBeZfsMember(fd)) {
    char zfs[] = "zfs_member";
    char* names[] = {zfs, nullptr};
    blkid_probe_filter_superblocks_type(owner.probe, BLKID_FLTR_NOTIN, names);
  }
  blkid_probe_enable_partitions(owner.probe, 1);
  blkid_probe_set_partitions_flags(owner.probe, BLKID_PARTS_ENTRY_DETAILS);
  const int rc = blkid_do_safeprobe(owner.probe);
  if (rc < 0) {
    // -2: two file systems claim the device; -1: an I/O error.
    if (error) {
      *error = rc == -2 ? path + " carries signatures of more than one file system."
                        : path + " could not be read to look for a file system.";
    }
    return rc == -2 ? ProbeStatus::Nothing : ProbeStatus::Failed;
  }
  result->type = lookup(owner.probe, "TYPE");
  result->version = lookup(owner.probe, "VERSION");
  result->label = lookup(owner.probe, "LABEL");
  result->uuid = lookup(owner.probe, "UUID");
  result->usage = lookup(owner.probe, "USAGE");
  result->partitionTableType = lookup(owner.probe, "PTTYPE");
  result->partitionUuid = lookup(owner.probe, "PART_ENTRY_UUID");
  if (rc == 1 || (result->type.empty() && result->partitionTableType.empty())) return ProbeStatus::Nothing;
  return ProbeStatus::Found;
}

}  // namespace

}  // namespace nullvane
