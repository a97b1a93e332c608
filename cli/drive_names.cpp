/*
 * Builds a drive's caption from its volume name, type and letter; when the volume query fails, the
 * name is empty and the caption is still made.
 */
#include "cli/drive_names.h"

#include "platform/core/ascii_case.h"
#include "request/wipe_request.h"

namespace nullvane::cli {

std::string DriveVolumeName(const DriveInfo& drive) {
  const auto info = queryVolumeInformation(drive);
  if (!info) return {};
  std::string name = info->label;
  return asciiUpper(name);
}

std::string driveCaption(const DriveInfo& drive) {
  return driveCaptionText(DriveVolumeName(drive), queryDriveType(drive), drive.letter);
}

}  // namespace nullvane::cli
