#include "cli/drive_names.h"

#include <cctype>

namespace nullvane::cli {

std::string DriveVolumeName(const DriveInfo& drive) {
  const auto info = queryVolumeInformation(drive);
  if (!info) return {};
  std::string name = info->label;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string driveCaption(const DriveInfo& drive) {
  std::string name = DriveVolumeName(drive);
  if (name.empty()) name = queryDriveType(drive) == DriveType::Removable ? "Removable Disk" : "Local Disk";
  return name + "  (" + drive.letter + ":)";
}

}  // namespace nullvane::cli
