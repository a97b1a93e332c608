// The window, run as a user without rights to the device, against a udisks2
// that holds its bus name and does not answer (tests/reliability/udisks/
// hung_udisks.cpp, its mode in NULLVANE_TEST_STUB): the window appears, lists
// and selects the drive, and a wipe ends saying that udisks2 does not answer;
// with a stub that keeps the device's writable open waiting, as a password
// prompt nobody answers would, the window answers the user meanwhile and its
// Stop ends the wait. Started by the udisks2 sandbox test under Xvfb with
// openbox, on the stub's bus, with the device in NULLVANE_TEST_DEVICE; on its
// own it skips.

#include <QApplication>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <unistd.h>
#include "tests/support/window_controls.h"

#include "gui_test_support.h"
#include "platform/system/system_platform.h"
#include "platform/udisks/udisks_broker.h"
#include "tests/support/modal_script.h"
#include "tests/support/program_windows.h"
#include "ui/dialogs/about_u.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/drive_list.h"

using nullvane::test::control;
using namespace nullvane;
using nullvane::test::logLines;

namespace {

bool anyLineContains(const QStringList& lines, const QString& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(text); });
}

}  // namespace

class UdisksHungWindowTest : public QObject {
  Q_OBJECT

  std::string FDevice;
  QString FMode;
  char FLetter = 0;

  // The drive selected in a shown window, the wipe's one question answered.
  void startWipe(test::ProgramWindows& ws, test::ModalScript& answer) {
    ws.settings.cFileSystem->setChecked(true);
    ws.settings.cErasingPattern->setChecked(true);
    ws.settings.cConfirmation->setChecked(true);
    ws.settings.eVolumeLabel->setText(QStringLiteral("Blank Disk"));
    ws.wizard.FileSystem->setItemIndex(1);
    ws.wizard.cmbAlg->setItemIndex(0);
    ws.wizard.OptQuickFmt->setChecked(true);
    const QString failed = ws.showAndSelect(FLetter);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    answer.then([](QWidget* modal) { test::press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(answer.done());
  }

 private slots:
  void initTestCase() {
    FDevice = qEnvironmentVariable("NULLVANE_TEST_DEVICE").toStdString();
    FMode = qEnvironmentVariable("NULLVANE_TEST_STUB");
    if (FDevice.empty() || FMode.isEmpty())
      QSKIP("started by the udisks2 sandbox test, which provides the device and the stub");
    QVERIFY2(::geteuid() != 0, "runs as a user without rights to the device");
    installUdisksBroker();
    std::string error;
    FLetter = systemDrives().attachImage(FDevice, 0, ImageKind::Fixed, &error);
    QVERIFY2(FLetter != 0, error.c_str());
    systemDrives().refresh();
  }

  // Nothing asks for a password here: the wipe ends on its own and says why.
  void aWipeEndsAndSaysUdisksDoesNotAnswer() {
    if (FMode == QLatin1String("asks")) QSKIP("for the stubs that answer nothing");
    test::ProgramWindows ws(systemDrives());
    test::ModalScript answer;
    startWipe(ws, answer);
    if (QTest::currentTestFailed()) return;
    QVERIFY(ws.main.waitForJobEnd(120000));
    const QStringList lines = logLines(ws.main);
    QVERIFY2(anyLineContains(lines, QStringLiteral("udisks2 does not answer (")), qPrintable(lines.join('|')));
    QVERIFY2(!anyLineContains(lines, QStringLiteral("Start erasing disk")), qPrintable(lines.join('|')));
    QVERIFY(ws.main.buttonVisible(ToolButton::StartWipe));
    QVERIFY(ws.main.buttonEnabled(ToolButton::StartWipe));
  }

  // The writable open waits as for a password: the window serves the user
  // meanwhile (the About box opens and closes, the title reads), and Stop
  // ends the wait, saying so, with nothing written.
  void theWindowAnswersWhileUdisksWaitsAndStopEndsTheWait() {
    if (FMode != QLatin1String("asks")) QSKIP("for the stub that keeps the writable open waiting");
    test::ProgramWindows ws(systemDrives());
    test::ModalScript answer;
    startWipe(ws, answer);
    if (QTest::currentTestFailed()) return;
    QVERIFY(ws.main.buttonVisible(ToolButton::Stoped));
    // The job's claim, its one open of the device, asks for it writable
    // once the format is announced, and that waits.
    QTRY_VERIFY_WITH_TIMEOUT(anyLineContains(logLines(ws.main), QStringLiteral("Starting Format Disk for ")), 60000);
    QVERIFY(ws.main.jobAlive());

    bool aboutShown = false;
    answer.then([&](QWidget* modal) {
      aboutShown = modal == &ws.about;
      modal->close();
    });
    control<QAction>(ws.main, "About1")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(answer.done(), 30000);
    QVERIFY(aboutShown);
    QCOMPARE(ws.main.windowTitle(), QStringLiteral("Nullvane  - Portable"));
    // Still waiting: the answers above came while udisks2 held the open.
    QVERIFY(ws.main.jobAlive());
    const QString device = QString::fromStdString(FDevice);
    QVERIFY(!anyLineContains(logLines(ws.main), QStringLiteral("Stopped while udisks2 waited")));

    QTest::mouseClick(control<QToolButton>(ws.main, "bStoped"), Qt::LeftButton);
    QVERIFY(ws.main.waitForJobEnd(120000));
    const QStringList lines = logLines(ws.main);
    QVERIFY2(anyLineContains(lines, QStringLiteral("Stopped while udisks2 waited for permission to open ") + device),
             qPrintable(lines.join('|')));
    QVERIFY2(!anyLineContains(lines, QStringLiteral("Start erasing disk")), qPrintable(lines.join('|')));
    QVERIFY(ws.main.buttonVisible(ToolButton::StartWipe));
    QVERIFY(!ws.main.buttonVisible(ToolButton::Stoped));
  }
};

NULLVANE_GUI_TEST_MAIN(UdisksHungWindowTest)
#include "udisks_hung_window_test.moc"
