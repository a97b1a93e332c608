#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/core/device_broker.h"
#include "platform/core/errno_text.h"
#include "platform/core/mountinfo.h"
#include "platform/system/drive_letters.h"
#include "platform/system/drives.h"
#include "platform/system/volume_probe.h"
#include "platform/core/unique_fd.h"

namespace nullvane {

namespace {

// Shared by all users, as the claim must be: a root wipe and a user's wipe
// of the same image exclude each other. Sticky, so nobody removes another's
// lock file; a lock file another user made is opened read-only (flock needs
// no more), never created over.
std::string lockDirectory() {
  struct stat st {};
  if (stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && access("/run/lock", W_OK | X_OK) == 0) return "/run/lock";
  return "/tmp";
}

// "blk-8-17" / "img-2049-1234567": what the volume is, not what it is called.
std::optional<std::string> claimName(const struct stat& st) {
  char name[96];
  if (S_ISBLK(st.st_mode)) {
    std::snprintf(name, sizeof name, "nullvane-drive-blk-%u-%u.lock", major(st.st_rdev), minor(st.st_rdev));
  } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    std::snprintf(name, sizeof name, "nullvane-drive-img-%llu-%llu.lock", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
  } else {
    return std::nullopt;
  }
  return std::string(name);
}

std::string loopBackingFile(dev_t device) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(device), minor(device));
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The lock file goes with the claim, removed while still locked; a process
// that opened it just before checks after its own lock that the name still
// leads to the file it locked (takeLock), so no two ever hold one volume.
class LockFileClaim final : public VolumeAccess::Claim {
 public:
  explicit LockFileClaim(std::optional<PinnedTarget> target) : target_(std::move(target)) {}
  ~LockFileClaim() override {
    for (auto& [fd, path] : held_) {
      unlink(path.c_str());  // another user's file in the sticky folder stays; that is harmless
      fd.reset();            // closing gives the lock up
    }
  }
  const PinnedTarget* target() const override { return target_ ? &*target_ : nullptr; }
  std::vector<std::pair<UniqueFd, std::string>> held_;

 private:
  std::optional<PinnedTarget> target_;
};

// The volume's serial read through `path` (a held descriptor's): its UUID
// text, empty for a volume without one; unknown when it cannot be read.
void readSerial(const std::string& path, TargetIdentity& identity) {
  ProbeResult probe;
  switch (probeVolume(path, &probe, nullptr)) {
    case ProbeStatus::Found:
      identity.serial = probe.uuid;
      identity.serialKnown = true;
      break;
    case ProbeStatus::Nothing:
      identity.serialKnown = true;
      break;
    case ProbeStatus::Failed:
      break;
  }
}

// Whether the kernel's mount table shows a file system of the block device
// `device` mounted (by its number, or by its source for a FUSE mount).
bool mountedDevice(dev_t device) {
  std::string ignored;
  const auto table = readMountInfo("/proc/self/mountinfo", &ignored);
  if (!table) return true;  // unknown: asked for no exclusive claim
  for (const MountEntry& m : *table) {
    if (makedev(m.major, m.minor) == device) return true;
    struct stat source {};
    if (!m.source.empty() && m.source[0] == '/' && stat(m.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode) &&
        source.st_rdev == device) {
      return true;
    }
  }
  return false;
}

// One descriptor of what `drive` names now, and what it is; nullopt with
// `error` set when it cannot be opened, and `noRights` set when that is
// because the user may not open it (directly or through the broker).
//
// A job that writes opens an unmounted block device once, here, read-write
// and exclusively (O_EXCL), and every later step (the in-use test, the
// zeros, the new file system, the fill, the unused areas, verify, audit)
// works through this descriptor: as a user each open asks udisks2, and so
// polkit, again. The exclusive claim lasts the whole job, so nothing mounts
// or claims the device meanwhile, and the steps that want it share this
// one. An image file or a folder is held read-only: a read-write descriptor
// of our own would keep the test for other writers of the image from ever
// passing.
std::optional<PinnedTarget> pinSource(const DriveInfo& drive, const std::string& root, std::string* error,
                                      bool* noRights = nullptr, bool forWriting = false) {
  constexpr int kReadOnly = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  struct stat named {};
  const bool block = stat(drive.source.c_str(), &named) == 0 && S_ISBLK(named.st_mode);
  HeldOpen how;
  int fd = -1;
  bool askedAndRefused = false;
  if (forWriting && block && !mountedDevice(named.st_rdev)) {
    fd = openVolumeDevice(drive.source, O_RDWR | O_EXCL | O_NONBLOCK | O_NOCTTY, &how.brokered);
    how.exclusive = fd >= 0;
    const auto answer = lastBrokerFailure();
    askedAndRefused = fd < 0 && answer && (answer->kind == BrokerFailure::Kind::Refused ||
                                           answer->kind == BrokerFailure::Kind::NeedsAgent);
  }
  // A mounted device, one claimed by something else or one that refuses
  // writers (write-protected) is held for reading, as it was named: the
  // format takes the exclusive claim for itself once the file system is
  // unmounted, and says what holds the device or why it cannot write. One
  // the system refused to open is not asked again.
  if (fd < 0 && !askedAndRefused) fd = openVolumeDevice(drive.source, kReadOnly, &how.brokered);
  if (fd < 0) {
    const int err = errno;
    if (noRights) *noRights = err == EACCES || err == EPERM;
    if (err == ENOENT || err == ENXIO || err == ENODEV || err == ENOMEDIUM) {
      *error = "Drive Not Found: " + root;
    } else if (auto refused = lastBrokerFailure()) {
      *error = refused->message;
    } else {
      *error = "Cannot open " + drive.source + " for " + root + ": " + errnoText(err);
    }
    return std::nullopt;
  }
  UniqueFd held(fd);
  auto identity = identityOfDescriptor(fd, drive.source, error);
  if (!identity) return std::nullopt;
  // Non-blocking only so that a FIFO put at the path could not hang the
  // open; the job's reads and writes through it wait as they should.
  if (const int fileFlags = ::fcntl(fd, F_GETFL); fileFlags >= 0 && identity->kind == TargetIdentity::Kind::Block) {
    ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
  }
  if (identity->kind != TargetIdentity::Kind::Directory) {
    const HeldDescriptorLoan lent(fd, how);  // read through this descriptor, not a second open
    readSerial(descriptorPath(fd), *identity);
  }
  return PinnedTarget(std::move(held), std::move(*identity), how);
}

enum class Take { Taken, Busy, Failed };

Take takeLockOnce(const std::string& path, UniqueFd* held, std::string* why, bool* stale) {
  *stale = false;
  UniqueFd fd;
  for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
    // Open what is there first: in a sticky folder, creating over another
    // user's file is refused (protected_regular) even where opening it is not.
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd && errno == ENOENT) {
      fd.reset(open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd) fchmod(fd.get(), 0644);  // readable by every user whatever the umask
      if (!fd && errno == EEXIST) continue;
    }
    if (!fd) break;
  }
  if (!fd) {
    *why = "the lock file " + path + " cannot be opened: " + errnoText(errno);
    return Take::Failed;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the lock file " + path + " is not a regular file";
    return Take::Failed;
  }
  int rc;
  do {
    rc = flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return Take::Busy;
    *why = "the lock file " + path + " cannot be locked: " + errnoText(err);
    return Take::Failed;
  }
  // Locked a file its holder had already removed: start again with the one there now.
  struct stat named {};
  if (stat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    *stale = true;
    return Take::Failed;
  }
  *held = std::move(fd);
  return Take::Taken;
}

Take takeLock(const std::string& path, UniqueFd* held, std::string* why) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    bool stale = false;
    const Take taken = takeLockOnce(path, held, why, &stale);
    if (!stale) return taken;
  }
  *why = "the lock file " + path + " keeps being replaced";
  return Take::Failed;
}

// The lock files of the volume `pinned` holds (else of what `drive` names).
std::unique_ptr<VolumeAccess::Claim> lockVolume(const DriveInfo& drive, const std::string& root,
                                                std::optional<PinnedTarget> pinned, std::string* error) {
  std::string& message = *error;
  const std::string inUse = "Drive In Use: " + root;
  // Named after what was opened, not after what the path leads to by now.
  struct stat st {};
  if ((pinned ? fstat(pinned->fd(), &st) : stat(drive.source.c_str(), &st)) != 0) {
    message = "Drive Not Found: " + root;
    return nullptr;
  }
  std::vector<struct stat> volumes{st};
  if (S_ISBLK(st.st_mode)) {
    const std::string backing = loopBackingFile(st.st_rdev);
    struct stat image {};
    if (!backing.empty() && stat(backing.c_str(), &image) == 0 && S_ISREG(image.st_mode)) volumes.push_back(image);
  }
  auto claim = std::make_unique<LockFileClaim>(std::move(pinned));
  const std::string dir = lockDirectory();
  for (const auto& volume : volumes) {
    const auto name = claimName(volume);
    if (!name) {
      message = drive.source + " is neither an image file nor a block device.";
      return nullptr;
    }
    UniqueFd fd;
    std::string why;
    const std::string path = dir + "/" + *name;
    switch (takeLock(path, &fd, &why)) {
      case Take::Taken:
        claim->held_.emplace_back(std::move(fd), path);
        break;
      case Take::Busy:
        message = inUse;
        return nullptr;
      case Take::Failed:
        // Without the lock another job could start beside ours: refuse, saying why.
        message = inUse + " (" + why + ")";
        return nullptr;
    }
  }
  return claim;
}

}  // namespace

bool attachedIs(const SourceIdentity& attached, const TargetIdentity& target) {
  switch (attached.kind) {
    case SourceIdentity::Kind::Unknown: return true;
    case SourceIdentity::Kind::Block:
      return target.kind == TargetIdentity::Kind::Block && target.device == attached.device;
    case SourceIdentity::Kind::File:
      return target.kind == TargetIdentity::Kind::File && target.device == attached.device &&
             target.inode == attached.inode;
    case SourceIdentity::Kind::Directory:
      // A RAM disk's root changes with every mount; its mount decides.
      return target.kind == TargetIdentity::Kind::Directory;
  }
  return false;
}

std::optional<TargetIdentity> confirmDriveTarget(const DriveInfo& drive) {
  if (drive.source.empty()) return std::nullopt;
  std::string ignored;
  {
    // Asking is for the claim; a question is not the moment for a password.
    QuietDeviceAccess quiet;
    if (auto pinned = pinSource(drive, std::string(1, drive.letter) + ":\\", &ignored)) return pinned->identity();
  }
  // A device only the broker opens: its number, the size the system
  // reports and what udev read of it stand for it until the claim opens it.
  struct stat st {};
  if (stat(drive.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  TargetIdentity identity;
  identity.kind = TargetIdentity::Kind::Block;
  identity.device = st.st_rdev;
  identity.sizeBytes = drive.sizeBytes;
  identity.path = drive.source;
  if (DeviceBroker* broker = deviceBroker()) {
    // udev may not have read a volume yet: only a serial it found counts.
    if (auto known = broker->identify(drive.source); known && !known->uuid.empty()) {
      identity.serial = known->uuid;
      identity.serialKnown = true;
    }
  }
  return identity;
}

std::unique_ptr<VolumeAccess::Claim> claimVolume(const DriveInfo& drive, const std::string& root,
                                                 const std::optional<TargetIdentity>& confirmed, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  const std::string inUse = "Drive In Use: " + root;
  if (drive.source.empty()) {
    message = "Drive Not Found: " + root;
    return nullptr;
  }
  // A path that no longer leads to what was attached is refused before it
  // is opened (it may be a FIFO now); in the words of the confirmation when
  // what the user confirmed was still the attached image.
  const char letter = drive.letter ? drive.letter : root[0];
  const bool confirmedAttached = confirmed && (!drive.image || attachedIs(drive.attachedAs, *confirmed));
  if (drive.image) {
    if (std::string mismatch = sourceMismatch(drive.source, drive.attachedAs); !mismatch.empty()) {
      message = confirmedAttached ? changedAfterConfirmationText(letter) + " (" + mismatch + ")" : mismatch;
      return nullptr;
    }
  }
  bool noRights = false;
  auto pinned = pinSource(drive, root, &message, &noRights, true);
  if (!pinned && !noRights) return nullptr;
  if (!pinned) {
    // A volume the user may not open at all is claimed by name: the format
    // meets the same refusal and says so in its own words ("Insufficient
    // Rights" and why), before anything can be written.
    message.clear();
    return lockVolume(drive, root, std::nullopt, &message);
  }
  // The path was checked before it was opened; what was opened is checked too.
  if (confirmed) {
    if (const std::string change = identityChange(*confirmed, pinned->identity()); !change.empty()) {
      message = changedAfterConfirmationText(letter) + " (" + change + ")";
      return nullptr;
    }
  }
  if (drive.image && !attachedIs(drive.attachedAs, pinned->identity())) {
    message = drive.source + " is no longer what was attached as " + root + "; nothing was written";
    return nullptr;
  }
  return lockVolume(drive, root, std::move(pinned), &message);
}

std::unique_ptr<VolumeAccess::Claim> SystemVolumeAccess::claimDrive(const std::string& root,
                                                                    const std::optional<TargetIdentity>& confirmed,
                                                                    std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  const auto letter = driveLetterOfRoot(root);
  const auto drive = letter ? table_.find(*letter) : std::nullopt;
  if (!drive) {
    message = "Drive Not Found: " + root;
    return nullptr;
  }
  return claimVolume(*drive, root, confirmed, &message);
}

std::optional<TargetIdentity> SystemVolumeAccess::confirmTarget(const std::string& root) {
  const auto letter = driveLetterOfRoot(root);
  const auto drive = letter ? table_.find(*letter) : std::nullopt;
  if (!drive) return std::nullopt;
  return confirmDriveTarget(*drive);
}

}  // namespace nullvane
