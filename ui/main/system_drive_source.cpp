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
    entry.source = drive.source;
    entry.sizeBytes = drive.sizeBytes;
    entry.model = drive.model;
    entry.deviceSerial = drive.deviceSerial;
    entry.systemVolume = drive.systemVolume;
    entry.image = drive.image;
    entry.medium = drive.medium;
    // A drive without a medium or with an unreadable volume simply has no label.
    if (const auto info = queryVolumeInformation(drive)) {
      entry.label = info->label;
      entry.fileSystem = info->fileSystemName;
      entry.serial = info->serial;
    }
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

namespace nullvane {

std::optional<FreeSpace> SystemDriveSource::freeSpace(char letter) {
  const auto drive = FTable.find(letter);
  if (!drive) return std::nullopt;
  return queryFreeSpace(*drive);
}

char SystemDriveSource::attachImage(const std::string& path, ImageType type, std::string* error) {
  const ImageKind kind = type == ImageType::Floppy      ? ImageKind::Floppy
                         : type == ImageType::Removable ? ImageKind::Removable
                                                        : ImageKind::Fixed;
  return FTable.attachImage(path, 0, kind, error);
}

bool SystemDriveSource::detachImage(char letter, std::string* error) { return FTable.detachImage(letter, error); }

}  // namespace nullvane
