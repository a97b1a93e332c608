#include "ui/main/system_drive_source.h"

#include "platform/core/device_broker.h"
#include "platform/system/system_snapshot.h"

namespace nullvane {

std::vector<ui::DriveListEntry> SystemDriveSource::scanDrives() {
  // The list shows what can be seen without asking for a password.
  QuietDeviceAccess quiet;
  // One look at the system for the whole list, not one per drive.
  SnapshotScope scope;
  FTable.refresh();
  std::vector<ui::DriveListEntry> entries;
  for (const DriveInfo& drive : FTable.drives()) {
    ui::DriveListEntry entry;
    entry.letter = drive.letter;
    entry.type = queryDriveType(drive);
    entry.floppy = drive.floppy;
    entry.mountPoint = drive.mountPoint;
    // A drive without a medium or with an unreadable volume simply has no label.
    if (const auto info = queryVolumeInformation(drive)) entry.label = info->label;
    entries.push_back(std::move(entry));
  }
  return entries;
}

DriveType SystemDriveSource::driveType(char letter) {
  const auto drive = FTable.find(letter);
  return drive ? queryDriveType(*drive) : DriveType::Unknown;
}

std::optional<VolumeInformation> SystemDriveSource::volumeInformation(char letter) {
  const auto drive = FTable.find(letter);
  if (!drive) return std::nullopt;
  QuietDeviceAccess quiet;
  return queryVolumeInformation(*drive);
}

}  // namespace nullvane
