#pragma once
// The raw disk access component's view of this machine: the drive table for
// letters and volume facts, RawDisk for read-only access, statvfs for the
// geometry of mounted file systems.

#include "platform/system/drives.h"
#include "viewer/core/raw_volume_source.h"

namespace nullvane {

class SystemVolumeSource final : public RawVolumeSource {
 public:
  explicit SystemVolumeSource(DriveTable& table) : table_(table) {}
  std::optional<RawVolume> findVolume(char letter) override;
  std::optional<VolumeInformation> volumeInformation(const RawVolume& volume) override;
  std::unique_ptr<RawReader> openVolume(const RawVolume& volume, std::string* error) override;
  std::optional<MountedGeometry> mountedGeometry(const RawVolume& volume) override;

 private:
  DriveTable& table_;
};

}  // namespace nullvane
