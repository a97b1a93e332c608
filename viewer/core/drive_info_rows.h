#pragma once
// The main window's information panel as the volume refresh sees it: it
// clears the rows and adds one caption/value row per fact, in display order.

#include <string>

namespace nullvane {

class DriveInfoRows {
 public:
  virtual ~DriveInfoRows() = default;
  DriveInfoRows() = default;
  DriveInfoRows(const DriveInfoRows&) = delete;
  DriveInfoRows& operator=(const DriveInfoRows&) = delete;

  virtual void ClearDriveInfo() = 0;
  // An empty value shows the caption as a heading (bold).
  virtual void AddDriveInfo(const std::string& Caption, const std::string& Value) = 0;
  // Every row of the volume of drive `letter` is in: the panel may add what
  // it knows of the drive itself (its device or image, size and type).
  virtual void DriveInfoComplete(char letter) { (void)letter; }
};

}  // namespace nullvane
