#pragma once
// The device or image file behind a drive, the checks that decide whether it
// may be formatted at all, and exclusive use of it: its mounts taken away
// (a busy mount means the volume is in use) and the device opened so that
// nobody else can have it, then the mounts put back as they were.

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/unique_fd.h"
#include "platform/fmifs/mount_table.h"

namespace nullvane::fmifs {

struct VolumeTarget {
  std::string path;  // absolute
  bool blockDevice = false;
  // The user may not open the device; udisks2 (the device broker) opens,
  // unmounts and mounts it for us.
  bool throughBroker = false;
  dev_t device = 0;  // block device: its number; image file: the device holding it
  ino_t inode = 0;   // image file only
  uint64_t sizeBytes = 0;
  uint32_t sectorSize = 512;
};

enum class ProblemKind { NotFound, NoRights, ReadOnly, NotAVolume, Refused, InUse, Failed };

struct TargetProblem {
  ProblemKind kind = ProblemKind::Failed;
  std::string message;  // a sentence for the user, naming the volume by `name`
};

// Opens `path` read-only to learn what it is: a block device or a regular
// file (followed through symbolic links, judged by what was opened).
// `name` ("E:\") is how messages call the volume.
std::optional<VolumeTarget> inspectTarget(const std::string& path, const std::string& name,
                                          TargetProblem* problem);

// Why this volume must never be formatted by us, if it must not: the system
// volume or the disk holding it, a disk with partitions, a device other
// devices are built on (device mapper, RAID), an image attached to a loop
// device, a volume mounted at more than one place or with other file
// systems mounted inside it.
std::optional<TargetProblem> refusalReason(const VolumeTarget& target, const std::string& name,
                                           const std::vector<MountEntry>& table);

// Whether we may write to it at all (EACCES/EPERM: no rights; EROFS). A
// mounted device that the kernel keeps from writers counts as writable here;
// the exclusive open after the unmount decides.
std::optional<TargetProblem> checkWritable(const VolumeTarget& target, const std::string& name);

class ExclusiveVolume {
 public:
  // Unmounts every mount of the volume (EBUSY: "in use"), then opens it for
  // writing with O_EXCL (block device) or after a read lease test (image file:
  // the lease is refused while any other descriptor, a loop device included,
  // has the file open for writing; readers such as a drive listing do not
  // count). On failure the mounts are already back.
  // `ntfs3gPath` mounts FUSE NTFS volumes again (empty when not installed).
  static std::unique_ptr<ExclusiveVolume> acquire(const VolumeTarget& target, const std::string& name,
                                                  const std::string& ntfs3gPath, TargetProblem* problem);
  ~ExclusiveVolume();
  ExclusiveVolume(const ExclusiveVolume&) = delete;
  ExclusiveVolume& operator=(const ExclusiveVolume&) = delete;

  int fd() const { return fd_.get(); }
  // Closes the descriptor so a tool can open the device exclusively itself,
  // once what was written is on the device. Returns false with `error` when
  // the write-back or the close failed.
  bool closeDevice(std::string* error);
  bool wasMounted() const { return !mounts_.empty(); }
  // What acquire unmounted, for the log.
  const std::vector<MountEntry>& unmounted() const { return mounts_; }
  // Gives the device up, once what was written through fd() is on it, and
  // mounts again what acquire took away, with the file system the volume
  // holds now. One message per mount: where it came back, or why it could
  // not (and one if the write-back failed). Runs from the destructor too if
  // not called.
  std::vector<std::string> restoreMounts();

 private:
  ExclusiveVolume(VolumeTarget target, std::string name, std::string ntfs3gPath,
                  std::vector<MountEntry> mounts, std::string typeBefore);
  // Steps of acquire, in its order. Each gives back what it unmounted before
  // it reports why it stopped.
  std::optional<TargetProblem> unmountAll(const std::vector<MountEntry>& mounts);
  std::optional<TargetProblem> openForWriting();
  // Puts what was written through fd_ onto the device and, for an image
  // file, gives it new times; the failure, if any, in words for the log.
  std::optional<std::string> writeBack();
  VolumeTarget target_;
  std::string name_;
  std::string ntfs3gPath_;
  std::vector<MountEntry> mounts_;
  std::string typeBefore_;
  UniqueFd fd_;
  timespec openedCtime_{};  // an image file's change time when fd_ was opened
  bool restored_ = false;
};

// The in-use test on its own: exclusive use taken and given back at once.
// nullopt when the volume is free; else why not. `remountNote` receives a
// message when a mount could not be put back.
std::optional<TargetProblem> testExclusive(const VolumeTarget& target, const std::string& name,
                                           const std::string& ntfs3gPath, std::string* remountNote);

}  // namespace nullvane::fmifs
