// The main routine: the application title, the five windows created once in
// their order (main window, wizard, viewer, settings, About), the message
// loop, and the end when the main window closes.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <exception>
#include <memory>

#include "platform/system/system_platform.h"
#include "ui/dialogs/about_u.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/main/system_drive_source.h"
#include "ui/toolkit/pictures.h"
#include "ui/toolkit/skin.h"

#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "viewer/viewdisk_u.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  nullvane::ui::setUpApplication(app);

  try {
    nullvane::HiveRegistry& hive = nullvane::systemHive();
    nullvane::SystemDriveSource drives(nullvane::systemDrives());
    nullvane::SystemVolumeAccess volumes(nullvane::systemDrives());

    // Each window lives for the whole run; the main window is created first
    // and so is the application's main window.
    nullvane::TfrmMain frmMain(drives);
    frmMain.attachOptionStorage(hive);
    frmMain.attachJobServices(volumes, hive);
    frmMain.watchDriveRecords(QString::fromStdString(nullvane::HiveRegistry::defaultPath()));
    nullvane::TfrmWizard frmWizard(hive, &frmMain);
    nullvane::TfrmViewDisk frmViewDisk(frmMain, &frmMain);
    nullvane::TfrmSettings frmSettings(hive, &frmMain);
    nullvane::TfrmAbout frmAbout(&frmMain);
    frmMain.attachWindows(&frmWizard, &frmViewDisk, &frmSettings, &frmAbout);

    if (auto loadError = hive.takeLoadError()) {
      const QString message = QString::fromStdString(*loadError);
      QTimer::singleShot(0, &frmMain, [&frmMain, message] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Nullvane"), message, QMessageBox::Ok, &frmMain);
        box.setTextFormat(Qt::PlainText);  // it names a path
        box.exec();
      });
    }

    frmMain.show();
    return QApplication::exec();
  } catch (const std::exception& error) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Nullvane"),
                    QStringLiteral("Nullvane could not start: %1").arg(QString::fromUtf8(error.what())),
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return 1;
  }
}
