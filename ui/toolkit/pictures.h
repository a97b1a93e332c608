#pragma once
// The program's pictures: drawn for it and bundled as resources, or taken
// from the desktop's icon theme where one fits, with the bundled picture as
// the fallback so every window looks complete on a bare system.

#include <QIcon>
#include <QPixmap>
#include <QSize>

#include "platform/core/drive_types.h"

namespace nullvane::ui {

// The tool bar's list of ten, by index: 0 drive, 1 format, 2 question mark,
// 3 gears, 4 information, 5 magnifier, 6 red cross, 7 warning,
// 8 circling arrows, 9 stop sign.
inline constexpr int kToolBarPictureCount = 10;
QIcon toolBarPicture(int index);

// The task log's list of two: 0 information, 1 warning.
inline constexpr int kTaskLogInformation = 0;
inline constexpr int kTaskLogWarning = 1;
QIcon taskLogIcon(int index);

enum class Picture {
  HardDisk,
  UsbStick,
  ExternalDrive,
  Floppy,
  MemoryCard,
  GplV3Logo,
  Application,
  SmallDrive,
  SmallInformation,
};
// The picture rendered at `size` (stretched).
QPixmap picture(Picture which, QSize size);
QIcon pictureIcon(Picture which);

QIcon applicationIcon();

// The large drive icon the drive list shows for a drive of this kind.
QIcon driveIcon(DriveType type, bool floppy);

}  // namespace nullvane::ui
