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

#if NULLVANE_HAVE_VIEWER
#include "viewer/viewdisk_u.h"
#endif
#if __has_include("ui/dialogs/wizard_u.h")
#include "ui/dialogs/wizard_u.h"
#define NULLVANE_HAVE_WIZARD 1
#endif
#if __has_include("ui/dialogs/settings_u.h")
#include "ui/dialogs/settings_u.h"
#define NULLVANE_HAVE_SETTINGS 1
#endif

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Nullvane"));
  QApplication::setApplicationDisplayName(QStringLiteral("Nullvane"));
  QApplication::setWindowIcon(nullvane::ui::applicationIcon());
  nullvane::ui::applySkin(app);

  try {
    nullvane::HiveRegistry& hive = nullvane::systemHive();
    nullvane::SystemDriveSource drives(nullvane::systemDrives());

    // Each window lives for the whole run; the main window is created first
    // and so is the application's main window.
    nullvane::TfrmMain frmMain(drives);
#if defined(NULLVANE_HAVE_WIZARD)
    nullvane::TfrmWizard frmWizard(hive, &frmMain);
    nullvane::TfrmWizard* wizard = &frmWizard;
#else
    nullvane::TfrmWizard* wizard = nullptr;
#endif
#if NULLVANE_HAVE_VIEWER
    nullvane::TfrmViewDisk frmViewDisk(frmMain, &frmMain);
    nullvane::TfrmViewDisk* viewer = &frmViewDisk;
#else
    nullvane::TfrmViewDisk* viewer = nullptr;
#endif
#if defined(NULLVANE_HAVE_SETTINGS)
    nullvane::TfrmSettings frmSettings(hive, &frmMain);
    nullvane::TfrmSettings* settings = &frmSettings;
#else
    nullvane::TfrmSettings* settings = nullptr;
#endif
    nullvane::TfrmAbout frmAbout(&frmMain);
    frmMain.attachWindows(wizard, viewer, settings, &frmAbout);

    if (auto loadError = hive.takeLoadError()) {
      const QString message = QString::fromStdString(*loadError);
      QTimer::singleShot(0, &frmMain, [&frmMain, message] {
        QMessageBox::warning(&frmMain, QStringLiteral("Nullvane"), message);
      });
    }

    frmMain.show();
    return QApplication::exec();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QStringLiteral("Nullvane"),
                          QStringLiteral("Nullvane could not start: %1").arg(QString::fromUtf8(error.what())));
    return 1;
  }
}
