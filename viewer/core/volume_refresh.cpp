#include "viewer/core/volume_refresh.h"

namespace nullvane::viewer {

RowsWithBound readVolumeInformation(TRawDiskAccessComponent& disk, char letter) {
  disk.setLogicalDrive(letter);
  std::optional<std::vector<uint8_t>> bootSector;
  if (wantsBootSector(disk.FileSystem())) {
    std::vector<uint8_t> sector;
    std::string ignored;
    if (disk.ReadSectors(0, 1, sector, &ignored)) bootSector = std::move(sector);
  }
  RowsWithBound rows = volumeInformationRows(disk.VolumeName(), disk.SerialNumber(), disk.FileSystem(), bootSector);
  // A drive that could not be opened (no rights, refused by polkit, no
  // udisks2) is no empty drive: its row says why instead.
  if (disk.StatusCode() == TRawDiskAccessComponent::StatusOpenFailed) {
    for (auto& row : rows.rows) {
      if (row.caption == kNoDiskPresent) row.caption = disk.StatusText();
    }
  }
  return rows;
}

void refreshVolume(ClusterControls& controls, TRawDiskAccessComponent& disk, char letter, DriveInfoRows& rows) {
  rows.ClearDriveInfo();
  RowsWithBound information = readVolumeInformation(disk, letter);
  for (const auto& row : information.rows) rows.AddDriveInfo(row.caption, row.value);
  rows.DriveInfoComplete(letter);
  if (information.bound) {
    // The boot sector's count of clusters is one past the number of the
    // last; held to the last cluster the volume has, the bar's far end and
    // End show that cluster instead of a number out of range.
    int32_t bound = *information.bound;
    if (const auto last = lastCluster(disk); last && *last < bound) bound = static_cast<int32_t>(*last);
    // The spin control first, then the bar: lowering the bar below its
    // position moves it, and that reads the cluster it lands on in passing.
    controls.setClusterMaxValue(bound);
    controls.setScrollMax(bound);
  }
  controls.setClusterMinValue(0);
  controls.requestClusterNumber(0);
  readAndShowCluster(controls, disk, letter);
}

}  // namespace nullvane::viewer
