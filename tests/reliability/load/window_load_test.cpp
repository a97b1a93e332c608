// The main window under a running fill, offscreen: while the worker is held
// inside a write of the fill, the window's event loop goes on turning, and
// the fill then runs to its end and leaves the window idle; a device that
// dies under the fill brings the window back to idle with the job's closing
// lines, not to a window stuck in "Stop". Neither needs a clock: a write is
// held by the fault layer for as long as the test looks. How late the loop
// answers during a fill is measured by bench/window.

#include <QApplication>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include "tests/support/window_controls.h"

#include "tests/gui/main/gui_test_support.h"
#include "tests/reliability/load/window_fill.h"
#include "tests/reliability/support/reliability_support.h"

using nullvane::test::control;
using namespace nullvane;
using nullvane::test::logLines;

class WindowUnderLoad : public QObject {
  Q_OBJECT

  char FLetter = 0;

  void attach(const std::string& image) {
    std::string error;
    FLetter = systemDrives().attachImage(image, 0, ImageKind::Fixed, &error);
    QVERIFY2(FLetter != 0, error.c_str());
    systemDrives().refresh();
  }

  // A 16 MiB FAT16 image with old data behind the fault layer, attached as
  // FLetter.
  void attachThroughTheLayer(const test::TempDir& dir, std::unique_ptr<test::FaultFs>& layer) {
    const auto backing = dir.path() / "disk" / "drive.img";
    std::filesystem::create_directories(backing.parent_path());
    std::string error;
    QVERIFY2(test::makeVolume(backing, test::VolumeKind::Fat16, 16, &error), error.c_str());
    layer = std::make_unique<test::FaultFs>(backing, dir.path() / "mnt");
    QVERIFY2(layer->ok(), layer->error().c_str());
    attach(layer->image().string());
  }

  // Arms the layer to hold the first write the job makes once it has said
  // it fills the drive. The window runs this while the worker waits for it
  // (a log line is handed over synchronously), so no write slips past and
  // the hold is sure to come, however fast or slow this machine is.
  QMetaObject::Connection holdTheFillsFirstWrite(TfrmMain& w, test::FaultFs& layer, bool* armed) {
    *armed = false;
    const QString erasing = QStringLiteral("Secure erasing disk %1:").arg(QLatin1Char(FLetter));
    return connect(control<QTableWidget>(w, "ListView1")->model(), &QAbstractItemModel::dataChanged, this,
                   [&w, &layer, armed, erasing](const QModelIndex& from) {
                     const QTableWidgetItem* item = control<QTableWidget>(w, "ListView1")->item(from.row(), 0);
                     if (*armed || item == nullptr || !item->text().startsWith(erasing)) return;
                     *armed = layer.command("freeze-next");
                   });
  }

  // Waits until a write is held; its number, 0 when the job ended first.
  static uint64_t heldWrite(test::FaultFs& layer, const TfrmMain& w, uint64_t after) {
    if (!QTest::qWaitFor([&] { return layer.value("frozen") > after || !w.WipeRunning(); }, 120000)) return 0;
    const uint64_t frozen = layer.value("frozen");
    return frozen > after ? frozen : 0;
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
    std::string why;
    if (!test::fuseUsable(&why)) QSKIP(why.c_str());
  }

  void cleanup() {
    if (FLetter != 0) {
      std::string error;
      systemDrives().detachImage(FLetter, &error);
      FLetter = 0;
    }
  }

  // While the worker waits inside a write, whatever the window was sent
  // (here a queued call, the same road the worker's hand-overs take) is
  // handled, and the window shows a running job; the write is still held
  // when it is, so it was not the write's end that let the window go on.
  void eventLoopKeepsTurningWhileTheFillWaits() {
    test::TempDir dir;
    std::unique_ptr<test::FaultFs> layer;
    attachThroughTheLayer(dir, layer);
    if (QTest::currentTestFailed()) return;
    {
      test::ProgramWindows ws(systemDrives());
      bool armed = false;
      const auto hook = holdTheFillsFirstWrite(ws.main, *layer, &armed);
      // Three passes: long enough to be held a few times, short enough to end.
      const QString started = test::startFill(ws, FLetter, 3);
      QVERIFY2(started.isEmpty(), qPrintable(started));
      // The first three writes of the fill, one after the other.
      uint64_t held = 0;
      for (int round = 0; round < 3; ++round) {
        held = heldWrite(*layer, ws.main, held);
        QVERIFY2(held != 0, armed ? "the job ended without writing" : "the job never said it fills the drive");
        bool handled = false;
        QMetaObject::invokeMethod(&ws.main, [&] { handled = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(handled, 60000);
        QCOMPARE(layer->value("frozen"), held);
        QVERIFY(ws.main.WipeRunning());
        QVERIFY(ws.main.buttonVisible(ToolButton::Stoped));
        QVERIFY(!ws.main.buttonVisible(ToolButton::StartWipe));
        // Armed while this write waits, the next hold is the write after it.
        if (round < 2) QVERIFY(layer->command("freeze-next"));
        QVERIFY(layer->command("thaw"));
      }
      disconnect(hook);
      QTRY_VERIFY_WITH_TIMEOUT(!ws.main.WipeRunning(), 300000);
      QVERIFY(ws.main.waitForJobEnd(60000));
      const QStringList lines = logLines(ws.main);
      QVERIFY2(lines.size() >= 2 && lines[lines.size() - 2].startsWith(QStringLiteral("Elapsed Time: ")),
               qPrintable(lines.join('|')));
      QCOMPARE(lines.last(), QStringLiteral("Completed. "));
      QVERIFY2(!lines.join('|').contains(QStringLiteral(" failed (")), qPrintable(lines.join('|')));
      checkIdle(ws.main);
    }
    cleanup();
  }

  void aDeviceThatDiesUnderTheFillBringsTheWindowBackToIdle() {
    test::TempDir dir;
    std::unique_ptr<test::FaultFs> layer;
    attachThroughTheLayer(dir, layer);
    if (QTest::currentTestFailed()) return;
    {
      test::ProgramWindows ws(systemDrives());
      bool armed = false;
      const auto hook = holdTheFillsFirstWrite(ws.main, *layer, &armed);
      const QString started = test::startFill(ws, FLetter, 6);
      QVERIFY2(started.isEmpty(), qPrintable(started));
      // The device dies while a write well into the fill is held (the
      // sixteenth, past the scratch folder's), so the fill is sure to meet it.
      uint64_t held = heldWrite(*layer, ws.main, 0);
      QVERIFY2(held != 0, armed ? "the job ended without writing" : "the job never said it fills the drive");
      disconnect(hook);
      QVERIFY(layer->command("freeze-at " + std::to_string(held + 16)));
      QVERIFY(layer->command("thaw"));
      held = heldWrite(*layer, ws.main, held);
      QVERIFY2(held != 0, "the fill ended within sixteen writes");
      QVERIFY(layer->command("fail-after 0"));
      QVERIFY(layer->command("thaw"));
      QTRY_VERIFY_WITH_TIMEOUT(!ws.main.WipeRunning(), 120000);
      const QStringList lines = logLines(ws.main);
      const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
      QVERIFY2(lines.contains(QStringLiteral("Writing to drive ") + d +
                              " failed (the device reported an input/output error); the rest of its free space was not erased. "),
               qPrintable(lines.join('|')));
      QVERIFY(lines[lines.size() - 2].startsWith(QStringLiteral("Elapsed Time: ")));
      // The last line says the wipe failed and what it left, never "Completed.".
      QVERIFY2(lines.last().startsWith(QStringLiteral("Wipe failed: the free space of ") + d + " was not all erased"),
               qPrintable(lines.join('|')));
      QVERIFY(!lines.contains(QStringLiteral("Completed. ")));
      QVERIFY(!lines.contains(QStringLiteral("Canceled. ")));
      checkIdle(ws.main);
      QVERIFY2(ws.main.trayHint().startsWith(QStringLiteral("Nullvane - the free space was not fully erased")),
               qPrintable(ws.main.trayHint()));
      QVERIFY(ws.main.waitForJobEnd(60000));
      QVERIFY(!systemHive().valueExists(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue));
      // The window's report gives the same verdict as the log and the tray.
      const std::filesystem::path report = dir / "report.json";
      QString error;
      QVERIFY2(ws.main.writeJobReport(QString::fromStdString(report.string()), &error), qPrintable(error));
      QCOMPARE(QString::fromStdString(test::jsonField(report, "result")), QStringLiteral("failed"));
      QCOMPARE(QString::fromStdString(test::jsonField(report, "wipe/not_erased/0")), QStringLiteral("free_space"));
    }
    cleanup();
  }
};

NULLVANE_GUI_TEST_MAIN(WindowUnderLoad)
#include "window_load_test.moc"
