#include "cli/drive_names.h"

#include "platform/core/ascii_case.h"

namespace nullvane::cli {

std::string DriveVolumeName(const DriveInfo& drive) {
  const auto info = queryVolumeInformation(drive);
  if (!info) return {};
  std::string name = info->label;
  return asciiUpper(name);
}

std::string driveCaption(const DriveInfo& drive) {
  std::string name = DriveVolumeName(drive);
  if (name.empty()) name = queryDriveType(drive) == DriveType::Removable ? "Removable Disk" : "Local Disk";
  return name + "  (" + drive.letter + ":)";
}

}  // namespace nullvane::cli
