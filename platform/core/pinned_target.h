#pragma once
// The drive a job works on, taken once, when the user confirms it: what the
// device or image is (a block device by its number, an image file by its
// file system and inode), its size and the volume's serial. A job holds one
// descriptor of it from its claim to its end; every later step reaches the
// volume through that descriptor (descriptorPath()) or checks what it opened
// against the identity, so nothing that is renamed over the path or written
// over the device node afterwards is ever taken for it.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/unique_fd.h"

namespace nullvane {

struct TargetIdentity {
  enum class Kind : char { None = 0, Block = 'b', File = 'f', Directory = 'd' };
  Kind kind = Kind::None;
  uint64_t device = 0;  // st_rdev of a block device; st_dev of an image file or folder
  uint64_t inode = 0;   // 0 for a block device
  uint64_t sizeBytes = 0;
  std::string path;  // the device or image as the user named it
  // The volume's serial as libblkid reads it (its UUID text), empty when the
  // volume holds none; `serialKnown` is false when it could not be read.
  std::string serial;
  bool serialKnown = false;

  // The same device or file, whatever its size and contents now.
  bool sameObject(const TargetIdentity& other) const;
  bool sameObject(const struct stat& st) const;
};

// What the open descriptor `fd` is (kind, numbers, size); `path` is kept for
// messages. nullopt with `error` set for anything but a block device, a
// regular file or a folder.
std::optional<TargetIdentity> identityOfDescriptor(int fd, const std::string& path, std::string* error);

// "/proc/self/fd/N": opening it opens the object the descriptor holds, by
// its inode and never by a name, so a step that takes a path works through
// the held descriptor.
std::string descriptorPath(int fd);
// The descriptor a descriptorPath() names; -1 for any other path.
int descriptorOfPath(const std::string& path);

// What differs between what the user confirmed and what a descriptor holds
// now, in words ("another file is at /x.img now", "its size changed from ..."),
// empty when nothing does. The serial is compared only when both are known.
std::string identityChange(const TargetIdentity& confirmed, const TargetIdentity& now);

// The refusal when what was confirmed is no longer what the drive names:
// "Drive G: changed after you confirmed it; nothing was written."
std::string changedAfterConfirmationText(char letter);

// How a job's held descriptor was opened, beyond what fcntl(F_GETFL) tells:
// whether it holds the block device's exclusive claim (O_EXCL, which the
// kernel does not keep in the file's flags), and whether it came from the
// device broker (the user could not open the device by itself).
struct HeldOpen {
  bool exclusive = false;
  bool brokered = false;
};

// The descriptors this process holds of a job's target. openVolumeDevice()
// hands a step that names one (by its descriptorPath()) a duplicate instead
// of opening the device again: a reopen would ask the broker, and so polkit,
// once more, and a second exclusive open would find the device claimed by
// the job itself. Registered by PinnedTarget, and by a library for the time
// a caller lends it one (HeldDescriptorLoan).
void noteHeldDescriptor(int fd, HeldOpen how);
void forgetHeldDescriptor(int fd);
std::optional<HeldOpen> heldDescriptor(int fd);

// A descriptor the caller holds, known as held for this object's life.
class HeldDescriptorLoan {
 public:
  HeldDescriptorLoan(int fd, HeldOpen how);
  ~HeldDescriptorLoan();
  HeldDescriptorLoan(const HeldDescriptorLoan&) = delete;
  HeldDescriptorLoan& operator=(const HeldDescriptorLoan&) = delete;

 private:
  int fd_;
};

// One held descriptor of the confirmed target and what it is.
class PinnedTarget {
 public:
  PinnedTarget(UniqueFd fd, TargetIdentity identity, HeldOpen how = {});
  PinnedTarget(PinnedTarget&& other) noexcept;
  PinnedTarget& operator=(PinnedTarget&& other) noexcept;
  PinnedTarget(const PinnedTarget&) = delete;
  PinnedTarget& operator=(const PinnedTarget&) = delete;
  ~PinnedTarget();
  int fd() const { return fd_.get(); }
  const TargetIdentity& identity() const { return identity_; }
  const HeldOpen& how() const { return how_; }
  std::string path() const { return descriptorPath(fd_.get()); }
  // Whether the descriptor still holds what the identity says (a double of
  // the claim may hand over any descriptor).
  bool holdsIdentity() const;

 private:
  UniqueFd fd_;
  TargetIdentity identity_;
  HeldOpen how_;
};

}  // namespace nullvane
