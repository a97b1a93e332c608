#include "platform/system/volume_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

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

struct FdOwner {
  int fd = -1;
  ~FdOwner() {
    if (fd >= 0) close(fd);
  }
};

ProbeStatus probeUncached(const std::string& path, ProbeResult* result, std::string* error);

}  // namespace

namespace {

// What identifies the bytes a probe read: an image file's device, inode, size
// and change times, or a loop device's size and its backing file's. Empty
// for anything else (a disk's node tells nothing of writes to it) and for a
// file changed in the last seconds, whose time may not yet tell a later
// change within the same clock tick apart.
std::string probeKey(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  std::string key = path;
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
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_ctim.tv_sec < 3 || now.tv_sec - st.st_mtim.tv_sec < 3) return {};
  return key + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) +
         ':' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

struct CachedProbe {
  ProbeStatus status = ProbeStatus::Failed;
  ProbeResult result;
  std::string error;
};

std::mutex cacheMutex;
std::map<std::string, CachedProbe>& probeCache() {
  static std::map<std::string, CachedProbe> cache;
  return cache;
}

}  // namespace

ProbeStatus probeVolume(const std::string& path, ProbeResult* result, std::string* error) {
  // A command asks about the same image or loop device several times (the
  // drive table's refreshes, the queries of each drive): it is read once
  // while it stays the same, since any write changes what the key holds.
  const std::string key = probeKey(path);
  if (!key.empty()) {
    std::lock_guard lock(cacheMutex);
    if (auto it = probeCache().find(key); it != probeCache().end()) {
      *result = it->second.result;
      if (error) *error = it->second.error;
      return it->second.status;
    }
  }
  std::string why;
  const ProbeStatus status = probeUncached(path, result, &why);
  if (error) *error = why;
  if (!key.empty() && status != ProbeStatus::Failed) {
    std::lock_guard lock(cacheMutex);
    if (probeCache().size() > 256) probeCache().clear();
    probeCache()[key] = CachedProbe{status, *result, why};
  }
  return status;
}

namespace {

ProbeStatus probeUncached(const std::string& path, ProbeResult* result, std::string* error) {
  *result = ProbeResult{};
  // We open the descriptor ourselves so it is certainly read-only and
  // non-blocking (a drive without a medium answers at once).
  FdOwner file;
  do {
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) {
    if (error) {
      const int e = errno;
      *error = (e == EACCES || e == EPERM) ? "Insufficient Rights to read " + path + "."
               : e == ENOMEDIUM            ? "No disk present in " + path + "."
                                           : path + " cannot be read: " + std::strerror(e) + ".";
    }
    return ProbeStatus::Failed;
  }
  ProbeOwner owner;
  owner.probe = blkid_new_probe();
  if (!owner.probe || blkid_probe_set_device(owner.probe, file.fd, 0, 0) != 0) {
    if (error) *error = path + " cannot be examined (it may be empty or have no medium).";
    return ProbeStatus::Failed;
  }
  blkid_probe_enable_superblocks(owner.probe, 1);
  blkid_probe_set_superblocks_flags(owner.probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                                     BLKID_SUBLKS_VERSION | BLKID_SUBLKS_USAGE);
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
