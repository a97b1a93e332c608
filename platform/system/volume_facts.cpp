#include <sys/statvfs.h>

#include "platform/system/drives.h"
#include "platform/system/fs_names.h"
#include "platform/system/system_snapshot.h"
#include "platform/system/volume_probe.h"

namespace nullvane {

namespace {

// What a mounted file system says of itself when its device cannot be read
// (no rights) or has no device (tmpfs, overlay).
std::optional<VolumeInformation> mountedVolumeInformation(const VolumeLocation& where) {
  struct statvfs sv {};
  if (where.mountPoint.empty() || statvfs(where.mountPoint.c_str(), &sv) != 0) return std::nullopt;
  VolumeInformation info;
  info.fileSystemName = windowsFileSystemName(where.mountFsType, "");
  info.serial = static_cast<uint32_t>(sv.f_fsid & 0xFFFFFFFFu);
  return info;
}

}  // namespace

DriveType queryDriveType(const DriveInfo& drive) {
  const VolumeLocation where = locateVolume(drive);
  if (where.present) return drive.type;
  // A removable drive stays one without its medium, as a card reader does.
  if (where.nodeExists && drive.type == DriveType::Removable) return DriveType::Removable;
  return DriveType::Unknown;
}

std::optional<VolumeInformation> queryVolumeInformation(const DriveInfo& drive) {
  const VolumeLocation where = locateVolume(drive);
  if (!where.present) return std::nullopt;
  if (!where.probePath.empty()) {
    ProbeResult probe;
    const ProbeStatus status = probeVolume(where.probePath, &probe, nullptr);
    if (status == ProbeStatus::Found && !probe.type.empty()) {
      VolumeInformation info;
      info.label = probe.label;
      info.serial = volumeSerialFromUuid(probe.type, probe.uuid);
      info.fileSystemName = windowsFileSystemName(probe.type, probe.version);
      return info;
    }
    // A partition table, nothing, or an unreadable device: only a mount can
    // still tell something.
    if (where.mountPoint.empty()) return std::nullopt;
  }
  return mountedVolumeInformation(where);
}

}  // namespace nullvane
