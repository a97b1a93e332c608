// The main window under a running fill, offscreen: its event loop keeps
// answering (a timer probe every 10 ms, late by less than 50 ms at the 99th
// percentile), and a device that dies under the fill brings the window back
// to idle with the job's closing lines, not to a window stuck in "Stop".

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/system/system_platform.h"
#include "tests/gui/main/gui_test_support.h"
#include "tests/reliability/support/reliability_support.h"
#include "ui/dialogs/about_u.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/main/system_drive_source.h"
#include "ui/toolkit/drive_list.h"

using namespace nullvane;

namespace {

// The windows as the program makes them, over the process's drive table
// (its hive lives in this program's own XDG_CONFIG_HOME).
struct Windows {
  explicit Windows(DriveTable& table)
      : source(table), volumes(table), main(source), wizard(systemHive(), &main), settings(systemHive(), &main),
        about(&main) {
    main.attachWindows(&wizard, nullptr, &settings, &about);
    main.attachJobServices(volumes, systemHive());
  }
  SystemDriveSource source;
  SystemVolumeAccess volumes;
  TfrmMain main;
  TfrmWizard wizard;
  TfrmSettings settings;
  TfrmAbout about;
};

// Answers "Are you sure ...?" with Yes once it shows.
class ConfirmYes : public QObject {
 public:
  ConfirmYes() {
    connect(&FTimer, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible() || FDone) return;
      FDone = true;
      FText = box->text();
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    });
    FTimer.start(20);
  }
  bool done() const { return FDone; }
  QString text() const { return FText; }

 private:
  QTimer FTimer;
  bool FDone = false;
  QString FText;
};

QStringList logLines(const TfrmMain& w) {
  QStringList lines;
  for (int row = 0; row < w.ListView1->rowCount(); ++row) lines << w.ListView1->item(row, 0)->text();
  return lines;
}

}  // namespace

class WindowUnderLoad : public QObject {
  Q_OBJECT

  char FLetter = 0;

  void attach(const std::string& image) {
    std::string error;
    FLetter = systemDrives().attachImage(image, 0, ImageKind::Fixed, &error);
    QVERIFY2(FLetter != 0, error.c_str());
    systemDrives().refresh();
  }

  // Shows the window on the drive and starts a 35-pass FAT wipe of it with
  // every wizard page skipped; returns once the fill runs.
  void startFill(Windows& ws) {
    ws.settings.cFileSystem->setChecked(true);
    ws.settings.cErasingPattern->setChecked(true);
    ws.settings.cConfirmation->setChecked(true);
    ws.settings.eVolumeLabel->setText(QStringLiteral("Blank Disk"));
    ws.wizard.FileSystem->setItemIndex(1);
    ws.wizard.cmbAlg->setItemIndex(6);
    ws.wizard.OptQuickFmt->setChecked(true);
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main));
    const int row = ws.main.JvDriveList1->rowOfDrive(FLetter);
    QVERIFY(row >= 0);
    QTest::mouseClick(ws.main.JvDriveList1->viewport(), Qt::LeftButton, {},
                      ws.main.JvDriveList1->visualItemRect(ws.main.JvDriveList1->item(row)).center());
    QCOMPARE(ws.main.JvDriveList1->Drive(), FLetter);
    ConfirmYes confirm;
    QTest::mouseClick(ws.main.bStartWipe, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(confirm.done(), 10000);
    QVERIFY(confirm.text().startsWith(QStringLiteral("Are you sure to format and secure erase drive ")));
    QTRY_VERIFY_WITH_TIMEOUT(ws.main.WipeRunning(), 60000);
  }

  void checkIdle(const TfrmMain& w) {
    QVERIFY(!w.WipeRunning());
    QVERIFY(w.buttonVisible(ToolButton::StartWipe));
    QVERIFY(w.buttonEnabled(ToolButton::StartWipe));
    QVERIFY(!w.buttonVisible(ToolButton::Stoped));
    for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options}) QVERIFY(w.buttonEnabled(b));
  }

 private slots:
  void init() {
    if (!test::toolAvailable("mkfs.fat")) QSKIP("needs mkfs.fat (dosfstools)");
  }

  void cleanup() {
    if (FLetter != 0) {
      std::string error;
      systemDrives().detachImage(FLetter, &error);
      FLetter = 0;
    }
  }

  void eventLoopStaysResponsiveDuringAFill() {
    test::TempDir dir;
    const std::string image = (dir.path() / "drive.img").string();
    test::makeSparseFile(image, 48u << 20);
    attach(image);
    Windows ws(systemDrives());
    startFill(ws);

    constexpr int kIntervalMs = 10;
    std::vector<double> lateMs;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    connect(&probe, &QTimer::timeout, this, [&] {
      const qint64 now = clock.nsecsElapsed();
      if (ws.main.WipeRunning()) lateMs.push_back(std::max(0.0, (now - last) / 1e6 - kIntervalMs));
      last = now;
    });
    probe.start(kIntervalMs);
    QTRY_VERIFY_WITH_TIMEOUT(!ws.main.WipeRunning(), 180000);
    probe.stop();
    QVERIFY(ws.main.waitForJobEnd(10000));
    QCOMPARE(logLines(ws.main).last(), QStringLiteral("Completed. "));

    // A fill too short to look at would prove nothing.
    QVERIFY2(lateMs.size() >= 100, qPrintable(QStringLiteral("only %1 probes during the fill").arg(lateMs.size())));
    std::sort(lateMs.begin(), lateMs.end());
    const size_t at = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(lateMs.size()))) - 1;
    const double p99 = lateMs[at];
    qInfo("%zu probes during the fill: 99th percentile %.1f ms late, worst %.1f ms", lateMs.size(), p99,
          lateMs.back());
    QVERIFY2(p99 < 50.0, qPrintable(QStringLiteral("the event loop was %1 ms late at the 99th percentile").arg(p99)));
  }

  void aDeviceThatDiesUnderTheFillBringsTheWindowBackToIdle() {
    std::string why;
    if (!test::fuseUsable(&why)) QSKIP(why.c_str());
    test::TempDir dir;
    const auto backing = dir.path() / "disk" / "drive.img";
    std::filesystem::create_directories(backing.parent_path());
    std::string error;
    QVERIFY2(test::makeVolume(backing, test::VolumeKind::Fat16, 16, &error), error.c_str());
    test::FaultFs layer(backing, dir.path() / "mnt");
    QVERIFY2(layer.ok(), layer.error().c_str());
    attach(layer.image().string());
    {
      Windows ws(systemDrives());
      startFill(ws);
      const uint64_t start = layer.value("bytes");
      QTRY_VERIFY_WITH_TIMEOUT(layer.value("bytes") >= start + (2u << 20), 60000);
      QVERIFY(ws.main.WipeRunning());
      QVERIFY(layer.command("fail-after 0"));
      QTRY_VERIFY_WITH_TIMEOUT(!ws.main.WipeRunning(), 60000);
      const QStringList lines = logLines(ws.main);
      const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
      QVERIFY2(lines.contains(QStringLiteral("Writing to drive ") + d +
                              " failed (the device reported an input/output error); the rest of its free space was not erased. "),
               qPrintable(lines.join('|')));
      QVERIFY(lines[lines.size() - 2].startsWith(QStringLiteral("Elapsed Time: ")));
      QCOMPARE(lines.last(), QStringLiteral("Completed. "));
      QVERIFY(!lines.contains(QStringLiteral("Canceled. ")));
      checkIdle(ws.main);
      QVERIFY(ws.main.waitForJobEnd(10000));
      QVERIFY(!systemHive().valueExists(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue));
    }
    cleanup();
  }
};

NULLVANE_GUI_TEST_MAIN(WindowUnderLoad)
#include "window_load_test.moc"
