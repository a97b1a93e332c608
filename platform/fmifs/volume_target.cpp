#include "platform/fmifs/volume_target.h"

#include "platform/core/drive_types.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/core/brief_holder.h"
#include "platform/core/device_broker.h"
#include "platform/system/block_devices.h"
#include "platform/system/system_snapshot.h"
#include "platform/system/volume_probe.h"
#include "platform/core/errno_text.h"
#include "platform/core/device_size.h"
#include "platform/core/unique_fd.h"

namespace nullvane::fmifs {

namespace {

TargetProblem problemFromErrno(int err, const std::string& name, const std::string& doing) {
  switch (err) {
    case EACCES:
    case EPERM:
      return {ProblemKind::NoRights, "No rights to " + doing + " " + name + " (" + errnoText(err) + ")"};
    case EROFS:
      return {ProblemKind::ReadOnly, name + " is read-only and cannot be formatted"};
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return {ProblemKind::NotFound, name + " is no longer present (" + errnoText(err) + ")"};
    case EBUSY:
    case ETXTBSY:
      return {ProblemKind::InUse, name + " is in use by another program or by the system"};
    default:
      return {ProblemKind::Failed, "Cannot " + doing + " " + name + ": " + errnoText(err)};
  }
}

// After openVolumeDevice(): the broker's own line names the step and the
// authorization it lacked.
TargetProblem problemFromOpen(int err, const std::string& name, const std::string& doing) {
  if (auto refused = lastBrokerFailure()) {
    switch (refused->kind) {
      case BrokerFailure::Kind::Refused:
      case BrokerFailure::Kind::NeedsAgent:
        return {ProblemKind::NoRights, refused->message};
      case BrokerFailure::Kind::Busy:
        return {ProblemKind::InUse, name + " is in use: " + refused->message};
      case BrokerFailure::Kind::Failed:
        return {ProblemKind::Failed, refused->message};
    }
  }
  return problemFromErrno(err, name, doing);
}

std::vector<BlockDevice> blockDevices() { return scanBlockDevices("/sys/class/block"); }

// For the checks made before anything is opened: the devices as the open
// snapshot scope saw them (the checks before a format share one look at the
// system), else as they are now. What is checked after the volume is open
// looks afresh.
std::vector<BlockDevice> checkedBlockDevices() {
  if (SnapshotScope* scope = SnapshotScope::current()) return scope->snapshot().devices;
  return blockDevices();
}

// The block devices the running system lives on: the one of "/" (by the
// number of its file system, and by the source of its mount in case "/" is
// on a file system with an anonymous number) and the disks holding them.
std::vector<dev_t> systemDevices(const std::vector<MountEntry>& table, const std::vector<BlockDevice>& devices) {
  std::vector<dev_t> found;
  struct stat st {};
  if (::stat("/", &st) == 0) found.push_back(st.st_dev);
  for (const auto& m : table) {
    if (m.mountPoint != "/") continue;
    struct stat src {};
    if (::stat(m.source.c_str(), &src) == 0 && S_ISBLK(src.st_mode)) found.push_back(src.st_rdev);
  }
  std::vector<dev_t> withDisks = found;
  for (dev_t d : found) {
    auto dev = findBlockDevice(devices, d);
    if (!dev || !dev->partition) continue;
    for (const auto& other : devices) {
      if (other.name == dev->diskName) withDisks.push_back(other.number);
    }
  }
  return withDisks;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Loop devices whose backing file is this image, among `devices`.
std::vector<std::string> loopsBackedBy(const VolumeTarget& target, const std::vector<BlockDevice>& devices) {
  std::vector<std::string> loops;
  for (const auto& loop : loopDevicesBackedBy(devices, target.device, target.inode)) {
    loops.push_back(loop.devNode);
  }
  return loops;
}

bool sameObject(const VolumeTarget& target, const struct stat& st) {
  if (target.blockDevice) return S_ISBLK(st.st_mode) && st.st_rdev == target.device;
  return S_ISREG(st.st_mode) && st.st_dev == target.device && st.st_ino == target.inode;
}

// A read lease is granted only while no descriptor anywhere has the file
// open for writing: another program writing the image, or a loop device over
// it. Readers (a drive listing, a backup) do not count, as they change nothing
// we write. The lease is given up at once, before our own writer opens the
// file and would break it. A writer that goes within a second (a save) is
// waited for; one that stays is a user of the image.
std::optional<TargetProblem> otherWriter(const VolumeTarget& target, const std::string& name) {
  const int fd = ::open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return problemFromErrno(errno, name, "open");
  const UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !sameObject(target, st)) {
    return TargetProblem{ProblemKind::Failed, name + " changed while it was being opened; nothing was written"};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      return std::nullopt;
    }
    // Leases the file system does not offer leave the loop-device test below.
    if (errno != EAGAIN && errno != EBUSY) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      return TargetProblem{ProblemKind::InUse, name + " is in use: another program has the image file open for writing"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<VolumeTarget> inspectTarget(const std::string& path, const std::string& name,
                                          TargetProblem* problem) {
  auto fail = [&](TargetProblem p) -> std::optional<VolumeTarget> {
    if (problem) *problem = std::move(p);
    return std::nullopt;
  };
  if (path.empty() || path[0] != '/') {
    return fail({ProblemKind::NotAVolume, name + " has no device or image file behind it"});
  }
  bool brokered = false;
  int fd = openVolumeDevice(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, &brokered);
  if (fd < 0) return fail(problemFromOpen(errno, name, "open"));
  const UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(problemFromErrno(errno, name, "examine"));
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    return fail({ProblemKind::NotAVolume, name + " (" + path + ") is neither a block device nor an image file"});
  }
  const auto size = deviceSize(fd, st);
  if (!size) return fail(problemFromErrno(errno, name, "measure"));
  VolumeTarget target;
  target.path = path;
  target.sizeBytes = *size;
  if (S_ISBLK(st.st_mode)) {
    target.blockDevice = true;
    target.throughBroker = brokered;
    target.device = st.st_rdev;
    int sector = 512;
    if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) target.sectorSize = static_cast<uint32_t>(sector);
  } else {
    target.device = st.st_dev;
    target.inode = st.st_ino;
  }
  if (target.sizeBytes == 0) return fail({ProblemKind::NotAVolume, name + " (" + path + ") is empty"});
  return target;
}

std::optional<TargetProblem> refusalReason(const VolumeTarget& target, const std::string& name,
                                           const std::vector<MountEntry>& table) {
  auto refuse = [](std::string text) { return TargetProblem{ProblemKind::Refused, std::move(text)}; };
  const auto devices = checkedBlockDevices();
  if (!target.blockDevice) {
    auto loops = loopsBackedBy(target, devices);
    if (!loops.empty()) {
      return refuse(name + " is attached to " + joinNames(loops) + "; detach it before formatting the image");
    }
    return std::nullopt;
  }
  for (dev_t d : systemDevices(table, devices)) {
    if (d == target.device) return refuse(systemVolumeRefusal(name));
  }
  if (auto dev = findBlockDevice(devices, target.device)) {
    if (dev->hasPartitions) {
      std::vector<std::string> partitions;
      for (const auto& other : devices) {
        if (other.partition && other.diskName == dev->name) partitions.push_back(other.name);
      }
      return refuse(name + " is a disk with partitions (" + joinNames(partitions) +
                    "); format one of its partitions instead");
    }
    if (dev->hasHolders) {
      return refuse(name + " is part of a RAID set, a volume group or an open encrypted volume and cannot be formatted");
    }
  }
  auto own = mountsOfDevice(table, target.device);
  if (own.size() > 1) {
    std::vector<std::string> targets;
    for (const auto& m : own) targets.push_back(m.mountPoint);
    return refuse(name + " is mounted at more than one place (" + joinNames(targets) +
                  "); unmount all but one first");
  }
  if (!own.empty()) {
    auto inner = mountsBelow(table, own.front());
    if (!inner.empty()) {
      std::vector<std::string> targets;
      for (const auto& m : inner) targets.push_back(m.mountPoint);
      return refuse(name + " has other file systems mounted inside it (" + joinNames(targets) + ")");
    }
  }
  return std::nullopt;
}

// An image file marked immutable or append-only refuses every writer, root
// included, with EPERM: that is a read-only volume, not a lack of rights.
std::optional<TargetProblem> immutableImage(const VolumeTarget& target, const std::string& name) {
  if (target.blockDevice) return std::nullopt;
  const int fd = ::open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  int flags = 0;
  const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (!known) return std::nullopt;
  if (flags & FS_IMMUTABLE_FL)
    return TargetProblem{ProblemKind::ReadOnly, name + " is read-only: its image file " + target.path +
                                                    " is marked immutable (chattr +i), so nothing can write to it"};
  if (flags & FS_APPEND_FL)
    return TargetProblem{ProblemKind::ReadOnly, name + " is read-only: its image file " + target.path +
                                                    " is marked append-only (chattr +a), so it cannot be overwritten"};
  return std::nullopt;
}

std::optional<TargetProblem> checkWritable(const VolumeTarget& target, const std::string& name) {
  const UniqueFd probe(openVolumeDevice(target.path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!probe) {
    int err = errno;
    // Kernels built to keep writers off mounted devices answer EBUSY here.
    if (target.blockDevice && err == EBUSY) return std::nullopt;
    if (err == EPERM || err == EACCES) {
      if (auto readOnly = immutableImage(target, name)) return readOnly;
    }
    return problemFromOpen(err, name, "write to");
  }
  return std::nullopt;
}

ExclusiveVolume::ExclusiveVolume(VolumeTarget target, std::string name, std::string ntfs3gPath,
                                 std::vector<MountEntry> mounts, std::string typeBefore)
    : target_(std::move(target)),
      name_(std::move(name)),
      ntfs3gPath_(std::move(ntfs3gPath)),
      mounts_(std::move(mounts)),
      typeBefore_(std::move(typeBefore)) {}

ExclusiveVolume::~ExclusiveVolume() {
  if (!restored_) restoreMounts();
  fd_.reset();
}

std::optional<std::string> ExclusiveVolume::writeBack() {
  if (!fd_) return std::nullopt;
  if (::fdatasync(fd_.get()) != 0 && errno != EINVAL) {
    return "Writing back what was written to " + name_ + " failed: " + errnoText(errno);
  }
  // Our probe cache, in this process or in another nullvane-cli asked about
  // the drive meanwhile, may have read the old bytes while the last write
  // was under way, under the times that write had already stamped (a write
  // stamps the file before it copies its data), and keys what it read by
  // those times. New times, now that every byte is in, make the next look
  // read the new file system.
  // A file nothing was written to keeps its times. A file system that sets
  // no times (some FUSE ones) leaves them as they are: what was written
  // stands all the same, and a format does not fail over a time stamp.
  struct stat now {};
  if (!target_.blockDevice && ::fstat(fd_.get(), &now) == 0 &&
      (now.st_ctim.tv_sec != openedCtime_.tv_sec || now.st_ctim.tv_nsec != openedCtime_.tv_nsec)) {
    ::futimens(fd_.get(), nullptr);
  }
  return std::nullopt;
}

bool ExclusiveVolume::closeDevice(std::string* error) {
  if (auto failed = writeBack()) {
    if (error) *error = *failed;
    fd_.reset();
    return false;
  }
  if (!fd_.closeChecked() && errno != EINTR) {
    if (error) *error = "Closing " + name_ + " failed: " + errnoText(errno);
    return false;
  }
  return true;
}

std::vector<std::string> ExclusiveVolume::restoreMounts() {
  std::vector<std::string> messages;
  if (restored_) return messages;
  restored_ = true;
  // What a stopped or failed job wrote goes onto the device before anyone
  // looks at the volume again. Our close writes it back only when no one
  // else (udev's probe, a drive list) has the device open, and a loop
  // device's backing file, by whose times a probe is remembered, changes
  // only once the writes reach it: without this the mount below would be
  // chosen for the file system that was there before.
  if (auto failed = writeBack()) messages.push_back(*failed);
  fd_.reset();
  if (mounts_.empty()) return messages;
  ProbeResult probe;
  const std::string typeNow =
      probeVolume(target_.path, &probe, nullptr) == ProbeStatus::Found ? probe.type : std::string();
  for (const auto& m : mounts_) {
    if (typeNow.empty()) {
      messages.push_back(name_ + " was not mounted again at " + m.mountPoint + ": it holds no file system now");
      continue;
    }
    std::string why;
    if (target_.throughBroker) {
      // udisks2 mounts where it mounts for this user, once it has seen the
      // new file system.
      DeviceBroker* broker = deviceBroker();
      BrokerFailure failure;
      if (!broker) {
        messages.push_back(name_ + " could not be mounted again: udisks2 is no longer available");
        break;
      }
      // A refused rescan only delays what udisks2 sees; the mount waits for it.
      if (BrokerFailure refused; !broker->rescan(deviceNodeOf(target_.path), &refused)) {
        messages.push_back(refused.message + "; the new file system stands");
      }
      if (auto where = broker->mount(deviceNodeOf(target_.path), &failure)) {
        messages.push_back(name_ + " was mounted again at " + *where);
      } else {
        messages.push_back(name_ + " could not be mounted again: " + failure.message);
      }
      break;
    }
    if (!remountEntry(m, typeBefore_, typeNow, ntfs3gPath_, &why)) {
      messages.push_back(name_ + " could not be mounted again at " + m.mountPoint + ": " + why);
    } else {
      messages.push_back(name_ + " was mounted again at " + m.mountPoint);
    }
  }
  return messages;
}

std::optional<TargetProblem> ExclusiveVolume::unmountAll(const std::vector<MountEntry>& mounts) {
  for (const auto& m : mounts) {
    int err = 0;
    if (target_.throughBroker) {
      BrokerFailure failure;
      DeviceBroker* broker = deviceBroker();
      if (!broker || !broker->unmount(deviceNodeOf(target_.path), &failure)) {
        if (failure.kind == BrokerFailure::Kind::Busy) {
          err = EBUSY;
        } else {
          auto messages = restoreMounts();
          TargetProblem p{failure.kind == BrokerFailure::Kind::Failed ? ProblemKind::Failed : ProblemKind::NoRights,
                          broker ? failure.message : name_ + " cannot be unmounted: udisks2 is no longer available"};
          for (const auto& msg : messages) p.message += "; " + msg;
          return p;
        }
      }
    } else {
      // A program that only looks into the volume (a drive listing's
      // statfs, a disk-usage query) keeps it busy for a moment; a file
      // held open keeps it busy for good. Only the second is a user.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while ((err = unmountEntry(m)) == EBUSY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (err == EBUSY) {
      auto messages = restoreMounts();
      std::string text = name_ + " is in use: files or directories on it are open (mounted at " + m.mountPoint + ")";
      for (const auto& msg : messages) text += "; " + msg;
      return TargetProblem{ProblemKind::InUse, text};
    }
    if (err != 0) {
      auto messages = restoreMounts();
      TargetProblem p = problemFromErrno(err, name_, "unmount");
      for (const auto& msg : messages) p.message += "; " + msg;
      return p;
    }
    mounts_.push_back(m);
  }
  return std::nullopt;
}

std::optional<TargetProblem> ExclusiveVolume::openForWriting() {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (target_.blockDevice ? O_EXCL : 0);
  int fd = -1;
  // A FUSE daemon (ntfs-3g) goes on flushing and holding the device after
  // its unmount, for seconds on a busy machine; only a device still held
  // after that is in use. Otherwise a probe of the device may hold it for a
  // moment (brief_holder.h).
  const auto deadline = std::chrono::steady_clock::now() +
                        (wasMounted() ? std::chrono::milliseconds(30000) : kBriefHolderWait);
  for (;;) {
    fd = openVolumeDevice(target_.path, flags);
    if (fd >= 0 || errno != EBUSY || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) {
    const int err = errno;
    std::optional<TargetProblem> readOnly;
    if (err == EPERM || err == EACCES) readOnly = immutableImage(target_, name_);
    TargetProblem p = readOnly ? *readOnly : problemFromOpen(err, name_, "open");
    if (p.kind == ProblemKind::InUse && !lastBrokerFailure()) {
      p.message = name_ + " is in use: another program or the system holds the device open";
    }
    for (const auto& msg : restoreMounts()) p.message += "; " + msg;
    return p;
  }
  fd_.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !sameObject(target_, st)) {
    TargetProblem p{ProblemKind::Failed, name_ + " changed while it was being opened; nothing was written"};
    for (const auto& msg : restoreMounts()) p.message += "; " + msg;
    return p;
  }
  openedCtime_ = st.st_ctim;
  return std::nullopt;
}

std::unique_ptr<ExclusiveVolume> ExclusiveVolume::acquire(const VolumeTarget& target, const std::string& name,
                                                          const std::string& ntfs3gPath, TargetProblem* problem) {
  auto fail = [&](TargetProblem p) -> std::unique_ptr<ExclusiveVolume> {
    if (problem) *problem = std::move(p);
    return nullptr;
  };
  std::vector<MountEntry> mounts;
  std::string typeBefore;
  if (target.blockDevice) {
    std::string error;
    auto table = readMountTable(&error);
    if (!table) return fail({ProblemKind::Failed, error});
    mounts = mountsOfDevice(*table, target.device);
    if (!mounts.empty()) {
      ProbeResult probe;
      if (probeVolume(target.path, &probe, nullptr) == ProbeStatus::Found) typeBefore = probe.type;
    }
  }
  // From here on the destructor puts back whatever was unmounted.
  std::unique_ptr<ExclusiveVolume> volume(new ExclusiveVolume(target, name, ntfs3gPath, {}, typeBefore));
  if (auto p = volume->unmountAll(mounts)) return fail(std::move(*p));

  if (!target.blockDevice) {
    if (auto writer = otherWriter(target, name)) return fail(*writer);
  }
  if (auto p = volume->openForWriting()) return fail(std::move(*p));
  if (!target.blockDevice) {
    auto loops = loopsBackedBy(target, blockDevices());
    if (!loops.empty()) {
      return fail({ProblemKind::InUse, name + " is in use: the image is attached to " + joinNames(loops)});
    }
  }
  return volume;
}

std::optional<TargetProblem> testExclusive(const VolumeTarget& target, const std::string& name,
                                           const std::string& ntfs3gPath, std::string* remountNote) {
  TargetProblem problem;
  auto volume = ExclusiveVolume::acquire(target, name, ntfs3gPath, &problem);
  if (!volume) return problem;
  volume->closeDevice(nullptr);
  auto messages = volume->restoreMounts();
  if (remountNote) {
    remountNote->clear();
    for (const auto& m : messages) *remountNote += (remountNote->empty() ? "" : "; ") + m;
  }
  return std::nullopt;
}

}  // namespace nullvane::fmifs
