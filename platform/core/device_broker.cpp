#include "platform/core/device_broker.h"

#include "platform/core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/core/errno_text.h"
#include "platform/core/pinned_target.h"

namespace nullvane {

namespace {

std::atomic<DeviceBroker*> installed{nullptr};
thread_local std::optional<BrokerFailure> lastFailure;
thread_local bool quiet = false;
thread_local const std::atomic<bool>* waitStop = nullptr;
thread_local std::string waitEnded;
std::mutex absenceLock;
BrokerAbsence absent;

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

BrokerWaitStop::BrokerWaitStop(const std::atomic<bool>& stop) : previous_(waitStop), previousEnded_(waitEnded) {
  waitStop = &stop;
  waitEnded.clear();
}
BrokerWaitStop::~BrokerWaitStop() {
  waitStop = previous_;
  waitEnded = previousEnded_;
}
std::string BrokerWaitStop::endedWait() const { return waitEnded; }
bool brokerWaitStopped() { return waitStop != nullptr && waitStop->load(); }
void noteBrokerWaitEnded(const std::string& words) {
  if (waitStop != nullptr) waitEnded = words;
}

QuietDeviceAccess::QuietDeviceAccess() : previous_(quiet) { quiet = true; }
QuietDeviceAccess::~QuietDeviceAccess() { quiet = previous_; }
bool deviceAccessQuiet() { return quiet; }

void installDeviceBroker(DeviceBroker* broker) { installed.store(broker); }

DeviceBroker* deviceBroker() { return installed.load(); }

std::optional<BrokerFailure> lastBrokerFailure() { return lastFailure; }

void noteBrokerAbsence(BrokerAbsence absence) {
  const std::lock_guard<std::mutex> hold(absenceLock);
  absent = std::move(absence);
}

BrokerAbsence brokerAbsence() {
  const std::lock_guard<std::mutex> hold(absenceLock);
  return absent;
}

std::string deviceNodeOf(const std::string& path) {
  if (descriptorOfPath(path) < 0) return path;
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  if (length <= 0) return path;
  return std::string(target, static_cast<size_t>(length));
}

int openVolumeDevice(const std::string& path, int flags, bool* brokered) {
  lastFailure.reset();
  if (brokered) *brokered = false;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  const int openError = errno;
  struct stat st {};
  const bool device = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  // A held descriptor of a device the user may not open (the broker gave
  // it) serves every later open its access mode covers, without asking again;
  // an exclusive or direct open needs a descriptor of its own.
  if (const int held = descriptorOfPath(path); device && held >= 0 && (flags & (O_EXCL | O_DIRECT)) == 0) {
    const int heldMode = ::fcntl(held, F_GETFL);
    const int wanted = flags & O_ACCMODE;
    if (heldMode >= 0 && ((heldMode & O_ACCMODE) == O_RDWR || (heldMode & O_ACCMODE) == wanted)) {
      fd = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) {
        if (brokered) *brokered = true;
        return fd;
      }
    }
  }
  DeviceBroker* broker = deviceBroker();
  if (!broker && device) {
    if (const BrokerAbsence absence = brokerAbsence(); !absence.why.empty()) {
      BrokerFailure failure;
      failure.kind = BrokerFailure::Kind::Refused;
      failure.message = "No rights to open " + deviceNodeOf(path) + " (" + errnoText(openError) + "), and " +
                        absence.why;
      lastFailure = failure;
    }
  }
  if (!broker || !device) {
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
  // The broker knows devices by their names; what it hands back is checked
  // against the device `path` stands for (a held descriptor's included).
  UniqueFd handed(broker->openDevice(deviceNodeOf(path), flags & (O_ACCMODE | O_EXCL | O_DIRECT), &failure));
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
