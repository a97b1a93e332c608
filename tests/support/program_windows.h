#pragma once
// The program's five windows over a drive table, made and joined as the
// program's main routine does, with the hive of the process (under the test's
// own XDG_CONFIG_HOME). With `storeOptions` the main window also reads and
// keeps its placement and options in that hive, as the program's own does.

#include <QStringList>
#include <QTableWidget>

#include "platform/system/system_platform.h"
#include "ui/dialogs/about_u.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/main/system_drive_source.h"
#include "viewer/viewdisk_u.h"

namespace nullvane::test {

struct ProgramWindows {
  explicit ProgramWindows(DriveTable& table, bool storeOptions = false)
      : source(table), volumes(table), main(source), wizard(systemHive(), &main), viewer(main, &main),
        settings(systemHive(), &main), about(&main) {
    if (storeOptions) main.attachOptionStorage(systemHive());
    main.attachJobServices(volumes, systemHive());
    main.attachWindows(&wizard, &viewer, &settings, &about);
  }
  SystemDriveSource source;
  SystemVolumeAccess volumes;
  TfrmMain main;
  TfrmWizard wizard;
  TfrmViewDisk viewer;
  TfrmSettings settings;
  TfrmAbout about;
};

// The task log's lines, first to last, as the user reads them.
inline QStringList logLines(const TfrmMain& w) {
  QStringList lines;
  for (int row = 0; row < w.ListView1->rowCount(); ++row) lines << w.ListView1->item(row, 0)->text();
  return lines;
}

}  // namespace nullvane::test
