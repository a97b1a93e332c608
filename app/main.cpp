// The main routine: the application title, the five windows created once in
// their order (main window, wizard, viewer, settings, About), the message
// loop, and the end when the main window closes.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/ascii_case.h"
#include "platform/system/system_platform.h"
#include "ui/core/help_addresses.h"
#include "ui/dialogs/about_u.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/main/system_drive_source.h"
#include "ui/toolkit/drive_list.h"
#include "ui/toolkit/pictures.h"
#include "ui/toolkit/skin.h"

#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "viewer/system/system_volume_source.h"
#include "ui/viewer/viewdisk_u.h"

#ifdef NULLVANE_HAVE_UDISKS
#include "platform/udisks/udisks_broker.h"
#endif
namespace {

// D, d:, D:\ -> 'D'; nothing for anything else.
std::optional<char> driveLetterArgument(const std::string& text) {
  if (text.empty() || text.size() > 3 || std::isalpha(static_cast<unsigned char>(text[0])) == 0) return std::nullopt;
  if (text.size() >= 2 && text[1] != ':') return std::nullopt;
  if (text.size() == 3 && text[2] != '\\') return std::nullopt;
  return nullvane::asciiUpper(text[0]);
}

// The folder of this program, for the help text's guide address; it is read
// before the window system is reached, so that --help works without a display.
QString programFolder() {
  std::error_code unknown;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", unknown);
  return unknown ? QString() : QString::fromStdString(self.parent_path().string());
}

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: nullvane [--select X] [Qt options]\n"
               "\n"
               "Opens the Nullvane window: pick a drive, press \"Wipe Disk\", and the drive is\n"
               "formatted and its free space overwritten so that nothing on it can be recovered.\n"
               "\n"
               "  --select X   open with drive X selected (a letter such as D:, as\n"
               "               'nullvane-cli attach' prints it)\n"
               "  --version    print the version and exit\n"
               "  --help       print this help and exit\n"
               "\n"
               "User guide: %s\n",
               qUtf8Printable(nullvane::ui::userGuideAddressFor(programFolder())));
}

struct StartOptions {
  std::optional<char> drive;
};

// Our own options; everything else is left to Qt (-platform, -style, ...).
// An exit status when the program is to end at once.
std::optional<int> readOptions(int argc, char* argv[], StartOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("nullvane " NULLVANE_VERSION);
      return 0;
    }
    if (arg == "--select" || arg.rfind("--select=", 0) == 0) {
      std::string value;
      if (arg == "--select") {
        if (i + 1 >= argc) {
          std::fputs("nullvane: --select needs a drive letter, such as D:\n", stderr);
          return 2;
        }
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--select="));
      }
      options.drive = driveLetterArgument(value);
      if (!options.drive) {
        std::fprintf(stderr, "nullvane: \"%s\" is not a drive letter (use a letter such as D:)\n", value.c_str());
        return 2;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  StartOptions options;
  if (const auto status = readOptions(argc, argv, options)) return *status;

  QApplication app(argc, argv);
  nullvane::ui::setUpApplication(app, QStringLiteral(NULLVANE_APP_ID));
#ifdef NULLVANE_HAVE_UDISKS
  // The window runs as the user: block devices are asked of udisks2.
  nullvane::installUdisksBroker();
#endif

  try {
    nullvane::HiveRegistry& hive = nullvane::systemHive();
    nullvane::SystemDriveSource drives(nullvane::systemDrives());
    nullvane::SystemVolumeAccess volumes(nullvane::systemDrives());
    nullvane::SystemVolumeSource viewedVolumes(nullvane::systemDrives());

    // Each window lives for the whole run; the main window is created first
    // and so is the application's main window.
    nullvane::TfrmMain frmMain(drives);
    frmMain.attachOptionStorage(hive);
    frmMain.attachJobServices(volumes, hive);
    frmMain.watchDriveRecords(QString::fromStdString(nullvane::HiveRegistry::defaultPath()));
    nullvane::TfrmWizard frmWizard(hive, &frmMain);
    nullvane::TfrmViewDisk frmViewDisk(frmMain, viewedVolumes, &frmMain);
    nullvane::TfrmSettings frmSettings(hive, &frmMain);
    nullvane::TfrmAbout frmAbout(&frmMain);
    frmMain.attachWindows(&frmWizard, &frmViewDisk, &frmSettings, &frmAbout);
    // A logout or a signal stops a wipe the way Stop does and ends the
    // program only once the fill files and the policy value are gone.
    frmMain.watchStopSignals();
    QObject::connect(&frmMain, &nullvane::TfrmMain::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (options.drive) {
      if (!frmMain.listsDrive(*options.drive)) {
        std::fprintf(stderr, "nullvane: there is no drive %c: ('nullvane-cli drives' lists them)\n", *options.drive);
        return 2;
      }
      frmMain.setStartDrive(*options.drive);
    }

    if (auto loadError = hive.takeLoadError()) {
      const QString message = QString::fromStdString(*loadError);
      QTimer::singleShot(0, &frmMain, [&frmMain, message] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Nullvane"), message, QMessageBox::Ok, &frmMain);
        box.setTextFormat(Qt::PlainText);  // it names a path
        box.exec();
      });
    }

#ifdef NULLVANE_HAVE_UDISKS
    // A udisks2 that holds its name but does not answer was given a few
    // seconds at the start; the log says so, and why drives cannot be opened.
    if (const auto absence = nullvane::brokerAbsence(); absence.unanswered) {
      frmMain.AddTaskLog(QString::fromStdString(absence.why), nullvane::ui::kTaskLogWarning);
    }
#endif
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
