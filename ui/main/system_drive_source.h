/*
 * Answers the drive list's questions from a DriveTable held by reference, so the table must
 * outlive this object. A scan refreshes the table first; the queries for a single letter look it
 * up without calling refresh themselves.
 */
#pragma once
// The drive list's view of the platform's drive table.

#include "platform/system/drives.h"
#include "ui/toolkit/drive_source.h"

namespace nullvane {

class SystemDriveSource final : public ui::DriveSource {
 public:
  explicit SystemDriveSource(DriveTable& table) : FTable(table) {}

  std::vector<ui::DriveListEntry> scanDrives() override;
  DriveType driveType(char letter) override;
  std::optional<VolumeInformation> volumeInformation(char letter) override;
  std::optional<FreeSpace> freeSpace(char letter) override;
  char attachImage(const std::string& path, ImageType type, std::string* error) override;
  bool detachImage(char letter, std::string* error) override;
  std::vector<std::string> takeNotices() override { return FTable.takeNotices(); }

 private:
  DriveTable& FTable;
};

}  // namespace nullvane
