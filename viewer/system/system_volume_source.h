#pragma once
// The raw disk access component's view of this machine: the drive table for
// letters and volume facts, RawDisk for read-only access, statvfs for the
// geometry of mounted file systems.

#include "platform/core/unique_fd.h"
#include "platform/system/drives.h"
#include "viewer/core/raw_volume_source.h"

namespace nullvane {

// A selected block device is opened once, read-only, when it is found, and
// its rows and clusters are read through that descriptor until another
// drive is selected: as a user every open asks udisks2, and so polkit.
class SystemVolumeSource final : public RawVolumeSource {
 public:
  explicit SystemVolumeSource(DriveTable& table) : table_(table) {}
  ~SystemVolumeSource() override;
  std::optional<RawVolume> findVolume(char letter) override;
  std::optional<VolumeInformation> volumeInformation(const RawVolume& volume) override;
  std::unique_ptr<RawReader> openVolume(const RawVolume& volume, std::string* error) override;
  std::optional<MountedGeometry> mountedGeometry(const RawVolume& volume) override;

 private:
  // The descriptor of the device drive `letter` named at `source` when it
  // was found; -1 when none is held.
  int heldFor(char letter, const std::string& source);
  void release();
  // The path that reaches `volume`: the held descriptor's while it is held.
  std::string sourceOf(const RawVolume& volume) const;

  DriveTable& table_;
  char heldLetter_ = 0;
  std::string heldSource_;
  UniqueFd held_;
};

}  // namespace nullvane
