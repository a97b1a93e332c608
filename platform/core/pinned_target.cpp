/*
 * Turns an open descriptor into an identity with fstat, compares such identities, and keeps a
 * process-wide table of the descriptors held for a job. identityOfDescriptor() builds the record
 * that identityChange() and sameObject() compare later, and a PinnedTarget stores one beside its
 * descriptor. Constructing a PinnedTarget or a HeldDescriptorLoan enters the number in the table,
 * where heldDescriptor() finds it. The table is keyed by bare numbers, so an entry must go before
 * its descriptor closes.
 */
#include "platform/core/pinned_target.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/core/device_size.h"
#include "platform/core/errno_text.h"

namespace nullvane {

namespace {

constexpr const char kDescriptorFolder[] = "/proc/self/fd/";

std::mutex heldLock;
// Does not lock by itself: callers take heldLock first and keep it while they use the returned
// reference.
std::map<int, HeldOpen>& heldDescriptors() {
  static std::map<int, HeldOpen> held;
  return held;
}

const char* kindName(TargetIdentity::Kind kind) {
  switch (kind) {
    case TargetIdentity::Kind::Block: return "a block device";
    case TargetIdentity::Kind::File: return "an image file";
    case TargetIdentity::Kind::Directory: return "a folder";
    case TargetIdentity::Kind::None: break;
  }
  return "nothing";
}

}  // namespace

// For block devices both inodes stay 0, so the device number alone decides; size and serial are
// left out on purpose.
bool TargetIdentity::sameObject(const TargetIdentity& other) const {
  return kind == other.kind && device == other.device && inode == other.inode;
}

// An identity of kind None matches nothing here, so a default-constructed one never passes for an
// open file.
bool TargetIdentity::sameObject(const struct stat& st) const {
  switch (kind) {
    case Kind::Block: return S_ISBLK(st.st_mode) && static_cast<uint64_t>(st.st_rdev) == device;
    case Kind::File:
      return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == device &&
             static_cast<uint64_t>(st.st_ino) == inode;
    case Kind::Directory:
      return S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == device &&
             static_cast<uint64_t>(st.st_ino) == inode;
    case Kind::None: break;
  }
  return false;
}

std::optional<TargetIdentity> identityOfDescriptor(int fd, const std::string& path, std::string* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (error) *error = "Cannot examine " + path + ": " + errnoText(errno);
    return std::nullopt;
  }
  TargetIdentity identity;
  identity.path = path;
  if (S_ISBLK(st.st_mode)) {
    identity.kind = TargetIdentity::Kind::Block;
    // st_rdev is the device the node stands for; st_dev would be the file system the node lies on.
    // Two nodes for one device therefore give the same identity.
    identity.device = st.st_rdev;
    const auto size = deviceSize(fd, st);
    if (!size) {
      if (error) *error = "Cannot measure " + path + ": " + errnoText(errno);
      return std::nullopt;
    }
    identity.sizeBytes = *size;
  } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    identity.kind = S_ISREG(st.st_mode) ? TargetIdentity::Kind::File : TargetIdentity::Kind::Directory;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    // A folder's size is set to 0 because its st_size says nothing about the volume. The serial is
    // not read here, so serialKnown stays false until a caller fills it in.
    identity.sizeBytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  } else {
    if (error) *error = path + " is neither an image file nor a block device.";
    return std::nullopt;
  }
  return identity;
}

std::string descriptorPath(int fd) { return kDescriptorFolder + std::to_string(fd); }

int descriptorOfPath(const std::string& path) {
  const std::string folder = kDescriptorFolder;
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return -1;
  int fd = 0;
  for (size_t i = folder.size(); i < path.size(); ++i) {
    // The bound is tested before multiplying, so fd is at most 16777216 and the next value at most
    // 167772169, which fits an int. "/proc/self/fd/12" gives 1, then 12; "/proc/self/fd/12/x"
    // gives -1 at the slash.
    if (path[i] < '0' || path[i] > '9' || fd > 1 << 24) return -1;
    fd = fd * 10 + (path[i] - '0');
  }
  return fd;
}

// Goes from the coarsest difference to the finest and reports only the first, since a size or
// serial means little once the object itself is another.
std::string identityChange(const TargetIdentity& confirmed, const TargetIdentity& now) {
  if (confirmed.kind != now.kind) {
    return confirmed.path + " was " + kindName(confirmed.kind) + " and is " + kindName(now.kind) + " now";
  }
  if (!confirmed.sameObject(now)) {
    return confirmed.kind == TargetIdentity::Kind::Block ? confirmed.path + " is a different device now"
                                                          : "another file is at " + confirmed.path + " now";
  }
  if (confirmed.kind != TargetIdentity::Kind::Directory && confirmed.sizeBytes != now.sizeBytes) {
    return "the size of " + confirmed.path + " changed from " + std::to_string(confirmed.sizeBytes) + " to " +
           std::to_string(now.sizeBytes) + " bytes";
  }
  if (confirmed.serialKnown && now.serialKnown && confirmed.serial != now.serial) {
    // An empty serial that is known counts as a value, shown as "none", so a volume that gained or
    // lost its serial is reported too.
    return confirmed.path + " holds a different volume now (serial " +
           (confirmed.serial.empty() ? std::string("none") : confirmed.serial) + " before, " +
           (now.serial.empty() ? std::string("none") : now.serial) + " now)";
  }
  return {};
}

std::string changedAfterConfirmationText(char letter) {
  return std::string("Drive ") + letter + ": changed after you confirmed it; nothing was written.";
}

void noteHeldDescriptor(int fd, HeldOpen how) {
  if (fd < 0) return;
  const std::lock_guard<std::mutex> hold(heldLock);
  // Noting a number again replaces its earlier entry.
  heldDescriptors()[fd] = how;
}

void forgetHeldDescriptor(int fd) {
  const std::lock_guard<std::mutex> hold(heldLock);
  heldDescriptors().erase(fd);
}

std::optional<HeldOpen> heldDescriptor(int fd) {
  const std::lock_guard<std::mutex> hold(heldLock);
  const auto& held = heldDescriptors();
  const auto it = held.find(fd);
  // No entry means the descriptor was not noted as held, which differs from an entry whose flags
  // are both false.
  if (it == held.end()) return std::nullopt;
  return it->second;
}

// Only the table entry belongs to the loan; the descriptor is not closed here and must stay open
// for the loan's life.
HeldDescriptorLoan::HeldDescriptorLoan(int fd, HeldOpen how) : fd_(fd) { noteHeldDescriptor(fd, how); }
HeldDescriptorLoan::~HeldDescriptorLoan() { forgetHeldDescriptor(fd_); }

PinnedTarget::PinnedTarget(UniqueFd fd, TargetIdentity identity, HeldOpen how)
    : fd_(std::move(fd)), identity_(std::move(identity)), how_(how) {
  // Reads the number from fd_, since the parameter has been moved from by now.
  noteHeldDescriptor(fd_.get(), how_);
}

// The table is left alone: the number does not change in a move, so the entry made by the first
// owner still holds.
PinnedTarget::PinnedTarget(PinnedTarget&& other) noexcept
    : fd_(std::move(other.fd_)), identity_(std::move(other.identity_)), how_(other.how_) {}

PinnedTarget& PinnedTarget::operator=(PinnedTarget&& other) noexcept {
  if (this != &other) {
    // The old number is dropped from the table while fd_ still has it; the incoming number is
    // already noted.
    if (fd_.valid()) forgetHeldDescriptor(fd_.get());
    fd_ = std::move(other.fd_);
    identity_ = std::move(other.identity_);
    how_ = other.how_;
  }
  return *this;
}

PinnedTarget::~PinnedTarget() {
  // Forgotten before it closes: the number may be reused at once.
  if (fd_.valid()) forgetHeldDescriptor(fd_.get());
}

bool PinnedTarget::holdsIdentity() const {
  struct stat st {};
  return fd_.valid() && ::fstat(fd_.get(), &st) == 0 && identity_.sameObject(st);
}

}  // namespace nullvane
