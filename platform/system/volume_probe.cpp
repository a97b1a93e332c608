#include "platform/system/volume_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/system_snapshot.h"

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

ProbeStatus probeVolume(const std::string& path, ProbeResult* result, std::string* error) {
  // Within a snapshot scope an image file is read once while it stays the
  // same file, with the same size and times; any write changes those. A
  // device's node tells nothing of writes to it, so devices are always read.
  SnapshotScope* scope = SnapshotScope::current();
  std::string key;
  struct stat st {};
  if (scope && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    key = path + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
          std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
          std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
          std::to_string(st.st_ctim.tv_nsec);
    if (auto it = scope->probes.find(key); it != scope->probes.end()) {
      *result = it->second.result;
      if (error) *error = it->second.error;
      return it->second.status;
    }
  }
  std::string why;
  const ProbeStatus status = probeUncached(path, result, &why);
  if (error) *error = why;
  if (!key.empty()) scope->probes[key] = SnapshotScope::CachedProbe{status, *result, why};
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
