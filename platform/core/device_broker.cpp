#include "platform/core/device_broker.h"

#include "platform/core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace nullvane {

namespace {

std::atomic<DeviceBroker*> installed{nullptr};
thread_local std::optional<BrokerFailure> lastFailure;
thread_local bool quiet = false;

int errnoFor(BrokerFailure::Kind kind) {
  switch (kind) {
    case BrokerFailure::Kind::Refused:
    case BrokerFailure::Kind::NeedsAgent:
      return EACCES;
    case BrokerFailure::Kind::Busy:
      return EBUSY;
    case BrokerFailure::Kind::Failed:
      break;
  }
  return EIO;
}

}  // namespace

QuietDeviceAccess::QuietDeviceAccess() : previous_(quiet) { quiet = true; }
QuietDeviceAccess::~QuietDeviceAccess() { quiet = previous_; }
bool deviceAccessQuiet() { return quiet; }

void installDeviceBroker(DeviceBroker* broker) { installed.store(broker); }

DeviceBroker* deviceBroker() { return installed.load(); }

std::optional<BrokerFailure> lastBrokerFailure() { return lastFailure; }

int openVolumeDevice(const std::string& path, int flags, bool* brokered) {
  lastFailure.reset();
  if (brokered) *brokered = false;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  const int openError = errno;
  DeviceBroker* broker = deviceBroker();
  struct stat st {};
  if (!broker || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    errno = openError;
    return -1;
  }
  BrokerFailure failure;
  if (quiet) {
    // A list opens nothing through the broker: the device stays untouched
    // and polkit is not asked; what the system knows of it has to do.
    failure.kind = BrokerFailure::Kind::Refused;
    failure.message = "Not opened while listing drives: " + path;
    lastFailure = failure;
    errno = EACCES;
    return -1;
  }
  UniqueFd handed(broker->openDevice(path, flags & (O_ACCMODE | O_EXCL | O_DIRECT), &failure));
  if (!handed) {
    lastFailure = failure;
    errno = errnoFor(failure.kind);
    return -1;
  }
  // What the broker handed over is the device we asked for, or nothing.
  struct stat opened {};
  if (::fstat(handed.get(), &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != st.st_rdev) {
    handed.reset();
    errno = ENXIO;
    return -1;
  }
  if (brokered) *brokered = true;
  return handed.release();
}

}  // namespace nullvane
