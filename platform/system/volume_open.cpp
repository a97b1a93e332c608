/*
 * Answers how much space a drive has free and opens its files, choosing the way in from where
 * locateVolume() finds the volume at that moment. A mounted volume is reached through its mount
 * point; an unmounted one is probed and read or opened directly, which works for FAT and NTFS
 * alone. Free space read from an unmounted volume is kept in VolumeFacts, and readFreeSpaceAhead()
 * can fill that store for several drives before queryFreeSpace() asks. SystemVolumeAccess turns
 * root paths into table entries and ends in the same functions.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "platform/fat/fat_volume.h"
#include "platform/ntfs/ntfs_volume.h"
#include "platform/posix/mounted_files.h"
#include "platform/system/drives.h"
#include "platform/system/fs_names.h"
#include "platform/system/system_snapshot.h"
#include "platform/system/volume_probe.h"

namespace nullvane {

namespace {

std::string driveName(const DriveInfo& drive) {
  if (drive.letter) return "Drive " + std::string(1, drive.letter) + ":";
  return drive.source.empty() ? std::string("The drive") : drive.source;
}

std::optional<FreeSpace> statvfsFreeSpace(const std::string& mountPoint) {
  struct statvfs sv {};
  if (statvfs(mountPoint.c_str(), &sv) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize, not f_bsize: 1000 blocks with an f_frsize of 4096
  // are 4096000 bytes.
  const auto unit = static_cast<int64_t>(sv.f_frsize);
  FreeSpace space;
  // f_bavail leaves out the blocks reserved for privileged users, so this can be smaller than
  // totalFree, which comes from f_bfree.
  space.availableToCaller = static_cast<int64_t>(sv.f_bavail) * unit;
  space.totalBytes = static_cast<int64_t>(sv.f_blocks) * unit;
  space.totalFree = static_cast<int64_t>(sv.f_bfree) * unit;
  return space;
}

std::optional<FreeSpace> recalledFreeSpace(const VolumeFacts& facts) {
  const auto kept = facts.recall("free");
  FreeSpace space;
  // The order must match what keepFreeSpace() writes: available, total, free. Text that yields
  // fewer than three numbers counts as not kept, so the volume is read again.
  if (!kept || std::sscanf(kept->c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64, &space.availableToCaller,
                           &space.totalBytes, &space.totalFree) != 3) {
    return std::nullopt;
  }
  return space;
}

void keepFreeSpace(const VolumeFacts& facts, const FreeSpace& space) {
  facts.keep("free", std::to_string(space.availableToCaller) + " " + std::to_string(space.totalBytes) + " " +
                         std::to_string(space.totalFree));
}

// The volume whose allocation tells its free space: an unmounted FAT or NTFS
// volume, with its file system's name; nullopt for anything else.
struct AllocationSource {
  std::string path;
  bool fat = false;
};

std::optional<AllocationSource> allocationSourceOf(const VolumeLocation& where) {
  // A mounted volume is refused because its file system may hold changes not yet on the device. An
  // unreadable mount table is refused too, since the volume might then be mounted.
  if (!where.present || !where.mountPoint.empty() || !where.mountsKnown || where.probePath.empty()) return std::nullopt;
  ProbeResult probe;
  if (probeVolume(where.probePath, &probe, nullptr) != ProbeStatus::Found) return std::nullopt;
  if (!isFatType(probe.type) && !isNtfsType(probe.type)) return std::nullopt;
  return AllocationSource{where.probePath, isFatType(probe.type)};
}

std::optional<FreeSpace> readAllocation(const AllocationSource& source) {
  // Read-only and without a lock: a query must never keep a job out.
  return source.fat ? readFatFreeSpace(source.path) : readNtfsFreeSpace(source.path);
}

}  // namespace

// nullopt means the space is unknown, which is different from a full volume with zero bytes free.
std::optional<FreeSpace> queryFreeSpace(const DriveInfo& drive) {
  const VolumeLocation where = locateVolume(drive);
  if (!where.present) return std::nullopt;
  if (!where.mountPoint.empty()) return statvfsFreeSpace(where.mountPoint);
  const auto source = allocationSourceOf(where);
  if (!source) return std::nullopt;
  // Reading a volume's allocation takes far more than its probe: kept, as
  // the probe is, while the image stays unwritten.
  const VolumeFacts facts(source->path);
  if (auto kept = recalledFreeSpace(facts)) return kept;
  auto space = readAllocation(*source);
  if (space) keepFreeSpace(facts, *space);
  return space;
}

// Works in three steps: collect the unmounted FAT and NTFS volumes whose free space is not kept
// yet, read their allocation side by side, then store the results. A volume that fails on the way
// is left without a result, and queryFreeSpace() tries it again by itself.
void readFreeSpaceAhead(const std::vector<DriveInfo>& drives) {
  struct Ahead {
    AllocationSource source;
    VolumeFacts facts;
    std::optional<FreeSpace> space;
  };
  std::vector<Ahead> todo;
  for (const auto& drive : drives) {
    const auto source = allocationSourceOf(locateVolume(drive));
    if (!source) continue;
    VolumeFacts facts(source->path);
    // Without a way to keep the result, reading ahead would be wasted, as queryFreeSpace() would
    // have to read it again.
    if (!facts.keepable() || recalledFreeSpace(facts)) continue;
    todo.push_back(Ahead{*source, std::move(facts), std::nullopt});
  }
  if (todo.size() < 2) return;  // one read gains nothing from a thread
  // Each call touches only the element of its own index, and the vector does not grow any more, so
  // the results need no lock.
  runSideBySide(todo.size(), [&](size_t i) {
    Ahead& t = todo[i];
    // Only what this process opens by itself: the broker stays with queryFreeSpace().
    if (::access(t.source.path.c_str(), R_OK) != 0) return;
    t.space = readAllocation(t.source);
  });
  // Opened before the first keep, so that the loop's results are saved together rather than one by
  // one.
  const VolumeFactsBatch batch;
  for (const auto& t : todo) {
    if (t.space) keepFreeSpace(t.facts, *t.space);
  }
}

// The order of the checks matters: presence, then the mount, then whether the mount table is
// known, and only then the probe and a direct open. Each null return comes with a message for the
// user.
std::unique_ptr<VolumeFiles> openVolumeFiles(const DriveInfo& drive, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  const VolumeLocation where = locateVolume(drive);
  if (!where.present) {
    message = driveName(drive) + " is not available" + (where.problem.empty() ? "." : ": " + where.problem);
    return nullptr;
  }
  if (!where.mountPoint.empty()) {
    if (where.mountReadOnly) {
      message = driveName(drive) + " is mounted read-only at " + where.mountPoint + " and cannot be written.";
      return nullptr;
    }
    return openMountedVolume(where.mountPoint, &message);
  }
  // Writing to a volume behind a mount's back would corrupt it, so without
  // the mount table nothing is opened.
  if (!where.mountsKnown) {
    message = "Cannot tell whether " + driveName(drive) + " is in use: " + where.problem;
    return nullptr;
  }
  ProbeResult probe;
  std::string probeError;
  switch (probeVolume(where.probePath, &probe, &probeError)) {
    case ProbeStatus::Failed:
      message = probeError;
      return nullptr;
    case ProbeStatus::Nothing:
      message = driveName(drive) + " holds no file system; it has to be formatted first.";
      return nullptr;
    case ProbeStatus::Found:
      break;
  }
  if (isFatType(probe.type)) return openFatVolume(where.probePath, &message);
  if (isNtfsType(probe.type)) return openNtfsVolume(where.probePath, &message);
  // A probe can succeed without a file system type; that is how a partition table shows up here.
  if (probe.type.empty()) {
    message = driveName(drive) + " holds a partition table rather than a file system; pick one of its partitions.";
  } else {
    message = driveName(drive) + " holds a " + windowsFileSystemName(probe.type, probe.version) +
              " file system, which can only be written while it is mounted.";
  }
  return nullptr;
}

// NoRootDir means the table has no such drive. A drive that is listed but whose volume is absent
// gets its answer from queryDriveType() instead.
DriveType SystemVolumeAccess::driveType(const std::string& root) {
  const auto drive = table_.findRoot(root);
  if (!drive) return DriveType::NoRootDir;
  return queryDriveType(*drive);
}

MediumFacts SystemVolumeAccess::mediumFacts(const std::string& root) {
  const auto drive = table_.findRoot(root);
  return drive ? drive->medium : MediumFacts{};
}

std::unique_ptr<VolumeFiles> SystemVolumeAccess::openFiles(const std::string& root, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  const auto letter = driveLetterOfRoot(root);
  if (!letter) {
    message = "\"" + root + "\" is not a drive root such as E:\\.";
    return nullptr;
  }
  const auto drive = table_.find(*letter);
  if (!drive) {
    message = "There is no drive " + std::string(1, *letter) + ":.";
    return nullptr;
  }
  return openVolumeFiles(*drive, &message);
}

// Opens the volume through the object the claim holds, so that a name which has come to lead
// elsewhere since the confirmation is not followed. A claim without a pinned target falls back to
// openFiles().
std::unique_ptr<VolumeFiles> SystemVolumeAccess::openClaimedFiles(const std::string& root, const Claim& claim,
                                                                  const std::optional<TargetIdentity>& confirmed,
                                                                  std::string* error) {
  const PinnedTarget* target = claim.target();
  if (!target) return openFiles(root, error);
  std::string ignored;
  std::string& message = error ? *error : ignored;
  const auto letter = driveLetterOfRoot(root);
  const auto drive = letter ? table_.find(*letter) : std::nullopt;
  if (!drive) {
    message = "There is no drive " + root.substr(0, 2) + ".";
    return nullptr;
  }
  // Without a `confirmed` identity only the target's own check applies; with one, both must name
  // the same object.
  if (!target->holdsIdentity() || (confirmed && !confirmed->sameObject(target->identity()))) {
    message = "what is open for it is not the drive you confirmed";
    return nullptr;
  }
  // A copy, so that the changed source below stays out of the drive table.
  DriveInfo through = *drive;
  if (target->identity().kind == TargetIdentity::Kind::Directory) {
    // A RAM disk's folder is known by its mount: it is written through the
    // folder, which must still be the one held.
    struct stat st {};
    if (stat(drive->source.c_str(), &st) != 0 || !target->identity().sameObject(st)) {
      message = drive->source + " is no longer the folder you confirmed";
      return nullptr;
    }
  } else {
    // From here on locateVolume(), the probe and the open all use the claim's path in place of the
    // one in the table.
    through.source = target->path();
  }
  return openVolumeFiles(through, &message);
}

}  // namespace nullvane
