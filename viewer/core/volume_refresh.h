#pragma once
// The volume refresh (DCDriveChange): rebuilds the information rows for the
// bound drive, bounds the navigation for FAT-family and NTFS volumes whose
// boot sector reads, and shows cluster 0.

#include <optional>

#include "viewer/core/boot_sector.h"
#include "viewer/core/cluster_navigation.h"
#include "viewer/core/drive_info_rows.h"
#include "viewer/core/raw_disk_access.h"

namespace nullvane::viewer {

// Binds `disk` to `letter` and returns the rows and bound of that volume,
// reading the boot sector only when the file-system name asks for it.
RowsWithBound readVolumeInformation(TRawDiskAccessComponent& disk, char letter);

// The whole refresh after the SuppressDriveChange test: rows, bound, cluster 0.
void refreshVolume(ClusterControls& controls, TRawDiskAccessComponent& disk, char letter, DriveInfoRows& rows);

}  // namespace nullvane::viewer
