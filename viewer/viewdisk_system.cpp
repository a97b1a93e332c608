// The viewer over this machine's drive table; kept apart so the window can be
// built and tested before the platform layer is linked in.
#include "platform/system/system_platform.h"
#include "viewer/system_volume_source.h"
#include "viewer/viewdisk_u.h"

namespace nullvane {

TfrmViewDisk::TfrmViewDisk(DriveInfoRows& rows, QWidget* parent)
    : TfrmViewDisk(rows, std::make_unique<SystemVolumeSource>(systemDrives()), parent) {}

}  // namespace nullvane
