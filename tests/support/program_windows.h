#pragma once
// The program's five windows over a drive table, made and joined as the
// program's main routine does, with the hive of the process (under the test's
// own XDG_CONFIG_HOME). With `storeOptions` the main window also reads and
// keeps its placement and options in that hive, as the program's own does.

#include <QListWidget>
#include <QStringList>
#include <QTableWidget>
#include <QTest>

#include "platform/system/system_platform.h"
#include "ui/dialogs/about_u.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/main/system_drive_source.h"
#include "ui/toolkit/drive_list.h"
#include "tests/support/window_controls.h"
#include "viewer/system/system_volume_source.h"
#include "ui/viewer/viewdisk_u.h"

namespace nullvane::test {

struct ProgramWindows {
  explicit ProgramWindows(DriveTable& table, bool storeOptions = false)
      : source(table), volumes(table), viewedVolumes(table), main(source), wizard(systemHive(), &main),
        viewer(main, viewedVolumes, &main), settings(systemHive(), &main), about(&main) {
    if (storeOptions) main.attachOptionStorage(systemHive());
    main.attachJobServices(volumes, systemHive());
    main.attachWindows(&wizard, &viewer, &settings, &about);
  }

  // Shows the main window and clicks `letter` in its drive list, as a user
  // picks a drive. Empty once that drive is the one selected, else what
  // went wrong.
  QString showAndSelect(char letter) {
    main.show();
    if (!QTest::qWaitForWindowExposed(&main)) return QStringLiteral("the window was never shown");
    const int row = control<ui::DriveList>(main, "JvDriveList1")->rowOfDrive(letter);
    if (row < 0) return QStringLiteral("drive %1: is not in the drive list").arg(QLatin1Char(letter));
    QTest::mouseClick(control<ui::DriveList>(main, "JvDriveList1")->viewport(), Qt::LeftButton, {},
                      control<ui::DriveList>(main, "JvDriveList1")->visualItemRect(control<ui::DriveList>(main, "JvDriveList1")->item(row)).center());
    if (control<ui::DriveList>(main, "JvDriveList1")->Drive() != letter)
      return QStringLiteral("clicking drive %1: did not select it").arg(QLatin1Char(letter));
    return {};
  }
  SystemDriveSource source;
  SystemVolumeAccess volumes;
  SystemVolumeSource viewedVolumes;
  TfrmMain main;
  TfrmWizard wizard;
  TfrmViewDisk viewer;
  TfrmSettings settings;
  TfrmAbout about;
};

// The task log's lines, first to last, as the user reads them.
inline QStringList logLines(const TfrmMain& w) {
  QStringList lines;
  for (int row = 0; row < control<QTableWidget>(w, "ListView1")->rowCount(); ++row) lines << control<QTableWidget>(w, "ListView1")->item(row, 0)->text();
  return lines;
}

}  // namespace nullvane::test
