// The window, run as a user without rights to the device, formats and wipes
// a loop device through udisks2. This program is started by the udisks2
// sandbox test (tests/reliability/udisks), which runs it as that user under
// Xvfb with openbox, on its private system bus, with the device in
// NULLVANE_TEST_DEVICE; on its own it skips.

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <unistd.h>
#include "tests/support/window_controls.h"

#include <cstdio>

#include "gui_test_support.h"
#include "platform/system/system_platform.h"
#include "platform/udisks/udisks_broker.h"
#include "tests/support/modal_script.h"
#include "tests/support/program_windows.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/drive_list.h"

using nullvane::test::control;
using namespace nullvane;
using nullvane::test::logLines;

class UdisksWindowTest : public QObject {
  Q_OBJECT

  std::string FDevice;
  char FLetter = 0;

 private slots:
  void initTestCase() {
    FDevice = qEnvironmentVariable("NULLVANE_TEST_DEVICE").toStdString();
    if (FDevice.empty()) QSKIP("started by the udisks2 sandbox test, which provides the device");
    QVERIFY2(::geteuid() != 0, "runs as a user without rights to the device");
    QVERIFY2(installUdisksBroker() != nullptr, "no udisks2 daemon on the test's bus");
    std::string error;
    FLetter = systemDrives().attachImage(FDevice, 0, ImageKind::Fixed, &error);
    QVERIFY2(FLetter != 0, error.c_str());
    systemDrives().refresh();
  }

  // Selecting the drive fills its rows and binds the viewer through one
  // open of the device: one polkit check (the sandbox's rule records each in
  // polkitd's log, NULLVANE_TEST_POLKIT_LOG). Runs first, while nothing of
  // the device is kept in the probe cache.
  void selectingTheDriveOpensItOnce() {
    const QString log = qEnvironmentVariable("NULLVANE_TEST_POLKIT_LOG");
    if (log.isEmpty()) QSKIP("the sandbox test names polkit's log");
    const auto checks = [&log] {
      QStringList found;
      QFile file(log);
      if (!file.open(QIODevice::ReadOnly)) return found;
      for (const QByteArray& line : file.readAll().split('\n')) {
        const int at = line.indexOf("nullvane-check ");
        if (at >= 0) found << QString::fromUtf8(line.mid(at + 15));
      }
      return found;
    };
    const qsizetype before = checks().size();
    test::ProgramWindows ws(systemDrives());
    const QString failed = ws.showAndSelect(FLetter);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QTRY_VERIFY(control<ui::DriveList>(ws.main, "JvDriveList1")->Drive() == FLetter);
    const QStringList asked = checks().mid(before);
    std::printf("polkit checks selecting a drive: %lld\n", static_cast<long long>(asked.size()));
    QVERIFY2(asked.size() == 1, qPrintable(asked.join(QLatin1Char(' '))));
    QVERIFY2(asked.front().startsWith(QStringLiteral("org.freedesktop.udisks2.open-device")), qPrintable(asked.front()));
  }

  void formatAndWipeThroughTheWindow_data() {
    QTest::addColumn<int>("fileSystem");
    QTest::addColumn<QString>("name");
    QTest::newRow("FAT") << 1 << QStringLiteral("FAT");
    QTest::newRow("NTFS") << 0 << QStringLiteral("NTFS");
  }

  void formatAndWipeThroughTheWindow() {
    QFETCH(int, fileSystem);
    QFETCH(QString, name);
    test::ProgramWindows ws(systemDrives());
    ws.settings.cFileSystem->setChecked(true);
    ws.settings.cErasingPattern->setChecked(true);
    ws.settings.cConfirmation->setChecked(true);
    ws.settings.eVolumeLabel->setText(QStringLiteral("Blank Disk"));
    ws.wizard.FileSystem->setItemIndex(fileSystem);
    ws.wizard.cmbAlg->setItemIndex(0);
    ws.wizard.OptQuickFmt->setChecked(true);
    const QString failed = ws.showAndSelect(FLetter);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const auto info = systemDrives().find(FLetter);
    QVERIFY(info && info->source == FDevice);

    // The one question the window asks before it starts.
    test::ModalScript answer;
    answer.then([](QWidget* modal) { test::press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(ws.main.waitForJobEnd(120000));
    QVERIFY(answer.done());
    const QStringList lines = logLines(ws.main);
    const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
    QVERIFY2(lines.contains(QStringLiteral("Format Disk: Finished OK ")), qPrintable(lines.join('|')));
    QVERIFY2(lines.contains(d + "\\ Volume Label: BLANK DISK, File System: " + name + " "), qPrintable(lines.join('|')));
    QVERIFY2(lines.contains(QStringLiteral("Start erasing disk ") + d + " (One Pass Zeros (quick)) "),
             qPrintable(lines.join('|')));
    QCOMPARE(lines.last(), QStringLiteral("Completed. "));
    QCOMPARE(ws.main.progressPosition(), 100);
  }

  void cleanupTestCase() {
    if (FLetter != 0) {
      std::string error;
      systemDrives().detachImage(FLetter, &error);
    }
  }
};

NULLVANE_GUI_TEST_MAIN(UdisksWindowTest)
#include "udisks_window_test.moc"
