#pragma once
// How a drive is named to the user, as the main window's drive panel names it.

#include <string>

#include "platform/system/drives.h"

namespace nullvane::cli {

// The volume label upper-cased; empty when the drive has none or no medium.
std::string DriveVolumeName(const DriveInfo& drive);
// "BLANK DISK  (E:)", "Removable Disk  (E:)" or "Local Disk  (E:)".
std::string driveCaption(const DriveInfo& drive);

}  // namespace nullvane::cli
