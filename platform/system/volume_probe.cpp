#include "platform/system/volume_probe.h"

#include "platform/core/device_broker.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

ProbeStatus probeVolume(const std::string& path, ProbeResult* result, std::string* error) {
  *result = ProbeResult{};
  // We open the descriptor ourselves so it is certainly read-only and
  // non-blocking (a drive without a medium answers at once).
  FdOwner file;
  file.fd = openVolumeDevice(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0 && deviceAccessQuiet() && lastBrokerFailure() && deviceBroker()) {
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
  if (file.fd < 0) {
    if (error) {
      const int e = errno;
      const auto refused = lastBrokerFailure();
      *error = refused                     ? refused->message + "."
               : (e == EACCES || e == EPERM) ? "Insufficient Rights to read " + path + "."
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

}  // namespace nullvane
