// One wipe from the window, on image drives attached through the real drive
// table: the wizard, "ERASE ALL", the confirmation box (answered here), the
// real format, the real fill, Stop, the close guard and the start refusals.
// One file, past the usual size: the cases are slots of one QtTest object,
// run as one program and one ctest entry, sharing attach() and the cleanup()
// that detaches whatever drive a case attached.

#include <signal.h>
#include "tests/support/window_controls.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QRegularExpression>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

#include "gui_test_support.h"
#include "platform/hive/hive.h"
#include "request/wipe_request.h"
#include "platform/system/system_platform.h"
#include "tests/support/modal_script.h"
#include "tests/support/program_windows.h"
#include "tests/support/test_support.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/drive_list.h"

using nullvane::test::control;
using namespace nullvane;
using nullvane::test::logLines;
using nullvane::test::ModalScript;
using nullvane::test::press;
using nullvane::test::ProgramWindows;

namespace {

// The value beside `caption` in the information panel; a null string when no row has it.
QString infoValue(const TfrmMain& w, const char* caption) {
  for (int row = 0; row < TfrmMain::kInfoRowSlots && w.infoCaption(row) != nullptr; ++row)
    if (w.infoCaption(row)->text() == QLatin1String(caption)) return w.infoValue(row)->text();
  return {};
}


}  // namespace

class JobControlTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::TempDir> FDir;
  char FLetter = 0;
  std::string FImage;

  // A fresh image drive of `megabytes`, attached fixed, unformatted.
  void attach(int megabytes, ImageKind kind = ImageKind::Fixed) {
    FDir = std::make_unique<test::TempDir>();
    FImage = (FDir->path() / "drive.img").string();
    test::makeSparseFile(FImage, static_cast<uint64_t>(megabytes) << 20);
    std::string error;
    FLetter = systemDrives().attachImage(FImage, 0, kind, &error);
    QVERIFY2(FLetter != 0, error.c_str());
    systemDrives().refresh();
  }

  // Shows the window and selects the image drive the way a user would.
  void showOnImage(ProgramWindows& ws) {
    const QString failed = ws.showAndSelect(FLetter);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // Never let a test act on anything but the image it made.
    const auto info = systemDrives().find(FLetter);
    QVERIFY(info && info->image && info->source == FImage);
  }

  void settingsFor(ProgramWindows& ws, bool skipFs, bool skipPattern, bool skipConfirm, QString label) {
    ws.settings.cFileSystem->setChecked(skipFs);
    ws.settings.cErasingPattern->setChecked(skipPattern);
    ws.settings.cConfirmation->setChecked(skipConfirm);
    ws.settings.eVolumeLabel->setText(label);
    ws.wizard.FileSystem->setItemIndex(1);  // FAT suits a small image
    ws.wizard.cmbAlg->setItemIndex(0);
    ws.wizard.OptQuickFmt->setChecked(true);
  }

  void checkIdle(const TfrmMain& w) {
    QVERIFY(w.buttonVisible(ToolButton::StartWipe));
    QVERIFY(w.buttonEnabled(ToolButton::StartWipe));
    QVERIFY(!w.buttonVisible(ToolButton::Stoped));
    for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options})
      QVERIFY(w.buttonEnabled(b));
    QVERIFY(!w.WipeRunning());
  }

  // Presses "  Wipe Disk   " and answers the box it shows with OK; the
  // texts of the boxes shown, none of them the wizard.
  QStringList refusedAtWipeDisk(ProgramWindows& ws) {
    ModalScript script;
    QWidget* seen = nullptr;
    script.then([&](QWidget* modal) {
      seen = modal;
      press(modal, QMessageBox::Ok);
    });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    [&] { QTRY_VERIFY(script.done()); }();
    if (seen == &ws.wizard || ws.wizard.isVisible()) return {QStringLiteral("the wizard was shown")};
    return script.boxTexts;
  }

  void checkScratchGone() {
    std::string error;
    const auto info = systemDrives().find(FLetter);
    QVERIFY(info.has_value());
    auto files = openVolumeFiles(*info, &error);
    QVERIFY2(files != nullptr, error.c_str());
    const auto root = files->list("");
    QVERIFY(root.has_value());
    for (const auto& entry : *root) QVERIFY2(entry.name != "$nullvane", "scratch directory left behind");
  }

 private slots:
  void init() {
    if (QStandardPaths::findExecutable(QStringLiteral("mkfs.fat")).isEmpty() &&
        QStandardPaths::findExecutable(QStringLiteral("mkfs.fat"), {"/usr/sbin", "/sbin"}).isEmpty())
      QSKIP("needs mkfs.fat (dosfstools)");
  }

  void cleanup() {
    if (FLetter != 0) {
      std::string error;
      systemDrives().detachImage(FLetter, &error);
      FLetter = 0;
    }
    FDir.reset();
  }

  void wholeWipeThroughTheWizard() {
    attach(4);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, false, false, false, QStringLiteral("Blank Disk"));
    showOnImage(ws);
    const QString caption = control<QLabel>(ws.main, "labDiskname")->text();
    ModalScript script;
    script.then([&](QWidget* modal) {
      QCOMPARE(modal, static_cast<QWidget*>(&ws.wizard));
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Next), Qt::LeftButton);
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Next), Qt::LeftButton);
      QCOMPARE(ws.wizard.JvWizard1->activePage(), ws.wizard.JvWizardInteriorPage3);
      ws.wizard.edConfirm->clear();
      QTest::keyClicks(ws.wizard.edConfirm, QStringLiteral("erase all"));
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Finish), Qt::LeftButton);
    });
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(script.done());
    // The last question names the image and its size beside the caption.
    QCOMPARE(script.boxTexts, QStringList{QStringLiteral("Are you sure to format and secure erase drive ") +
                                          caption + " on " + QString::fromStdString(FImage) + ", 4 MiB?"});
    QVERIFY(ws.main.waitForJobEnd(60000));
    const QStringList lines = logLines(ws.main);
    const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
    QCOMPARE(lines.first(), QStringLiteral("Starting Format Disk for ") + d + " ");
    QVERIFY2(lines.size() > 6, qPrintable(lines.join('|')));
    const int start = lines.indexOf(QStringLiteral("Start erasing disk ") + d + " (One Pass Zeros (quick)) ");
    QVERIFY2(start > 1, qPrintable(lines.join('|')));  // the format's own lines come first
    QCOMPARE(lines[start + 1], QStringLiteral("Secure erasing disk ") + d + " ");
    QVERIFY(lines[lines.size() - 2].startsWith(QStringLiteral("Elapsed Time: ")));
    QCOMPARE(lines.last(), QStringLiteral("Completed. "));
    QVERIFY(!lines.contains(QStringLiteral("Canceled. ")));
    QCOMPARE(ws.main.progressMax(), 100);
    QCOMPARE(ws.main.progressPosition(), 100);
    checkIdle(ws.main);
    QCOMPARE(ws.main.DriveVolumeName(FLetter), std::string("BLANK DISK"));
    // The panel shows the new volume, not the blank image it was.
    QCOMPARE(control<QLabel>(ws.main, "labDiskname")->text(), QStringLiteral("BLANK DISK  (") + d + ")");
    QCOMPARE(infoValue(ws.main, "Volume Label:"), QStringLiteral("BLANK DISK"));
    QCOMPARE(infoValue(ws.main, "Filesystem:"), QStringLiteral("FAT"));
    checkScratchGone();
    nullvane::test::saveScreenshot(ws.main, QStringLiteral("main_window_after_wipe"));
  }

  // A drive attached as flash: the panel says it does not rotate, the
  // wizard's last page says what overwriting cannot reach, and the free
  // space is discarded unless the settings' box is off.
  void flashDriveIsToldOfAndDiscardedUnlessTheBoxIsOff_data() {
    QTest::addColumn<bool>("discard");
    QTest::newRow("box on") << true;
    QTest::newRow("box off") << false;
  }

  void flashDriveIsToldOfAndDiscardedUnlessTheBoxIsOff() {
    QFETCH(bool, discard);
    attach(4, ImageKind::Flash);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, true, true, false, QStringLiteral("Blank Disk"));
    ws.settings.cDiscardFreeSpace->setChecked(discard);
    showOnImage(ws);
    QCOMPARE(control<QLabel>(ws.main, "labMedium")->text(), QStringLiteral("does not rotate, takes discards"));
    const QString notice = QString::fromUtf8(kFlashDriveNotice.data(), static_cast<qsizetype>(kFlashDriveNotice.size()));
    bool noticeShown = false;
    ModalScript script;
    script.then([&](QWidget* modal) {
      QCOMPARE(modal, static_cast<QWidget*>(&ws.wizard));
      QCOMPARE(ws.wizard.JvWizard1->activePage(), ws.wizard.JvWizardInteriorPage3);
      noticeShown = ws.wizard.labFlashNotice->isVisible() && ws.wizard.labFlashNotice->text() == notice;
      QTest::keyClicks(ws.wizard.edConfirm, QStringLiteral("ERASE ALL"));
      if (discard) nullvane::test::saveScreenshot(ws.wizard, QStringLiteral("wizard_3_finish_flash"));
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Finish), Qt::LeftButton);
    });
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(script.done());
    QVERIFY(noticeShown);
    QVERIFY(ws.main.waitForJobEnd(60000));
    // The settings are saved when the dialog goes; the other tests keep the default.
    ws.settings.cDiscardFreeSpace->setChecked(true);
    const QStringList lines = logLines(ws.main);
    const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
    const QRegularExpression discarded(QStringLiteral("^Discarded [0-9]+ bytes of the free space of drive ") + d +
                                       QStringLiteral("\\. $"));
    QCOMPARE(lines.indexOf(discarded) >= 0, discard);
    QCOMPARE(lines.last(), QStringLiteral("Completed. "));
  }

  void aFixedDriveGetsNoFlashNotice() {
    attach(4);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, true, true, false, QStringLiteral("Blank Disk"));
    showOnImage(ws);
    QCOMPARE(control<QLabel>(ws.main, "labMedium")->text(), QStringLiteral("rotation unknown, takes discards"));
    bool noticeShown = true;
    ModalScript script;
    script.then([&](QWidget* modal) {
      QCOMPARE(modal, static_cast<QWidget*>(&ws.wizard));
      noticeShown = ws.wizard.labFlashNotice->isVisible();
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Cancel), Qt::LeftButton);
    });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(script.done());
    QVERIFY(!noticeShown);
  }

  void verifiedWipeAndItsReportFromTheTaskLogMenu() {
    attach(4);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, true, true, true, QStringLiteral("Blank Disk"));
    ws.settings.cVerifyLastPass->setChecked(true);
    showOnImage(ws);
    // Before any job the menu offers the log but no report.
    QMenu* menu = ws.main.taskLogMenu();
    QMetaObject::invokeMethod(menu, "aboutToShow");
    auto* saveReport = menu->findChild<QAction*>(QStringLiteral("SaveReport"));
    QVERIFY(saveReport != nullptr);
    QCOMPARE(saveReport->text(), QStringLiteral("Save &Report…"));
    QVERIFY(!saveReport->isEnabled());
    QVERIFY(menu->findChild<QAction*>(QStringLiteral("CopyTaskLog")) != nullptr);
    QCOMPARE(menu->findChild<QAction*>(QStringLiteral("SaveTaskLog"))->text(), QStringLiteral("Save &Log…"));

    ModalScript script;
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(script.done());
    QVERIFY(ws.main.waitForJobEnd(60000));
    // The settings are saved when the dialog goes; the other tests wipe without.
    ws.settings.cVerifyLastPass->setChecked(false);
    const QStringList lines = logLines(ws.main);
    const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
    QVERIFY2(lines[lines.size() - 3].startsWith(QStringLiteral("Verified ")) &&
                 lines[lines.size() - 3].endsWith(QStringLiteral(" bytes of drive ") + d +
                                                  " against the last pass; all matched. "),
             qPrintable(lines.join('|')));

    // The report is closed when the window hears that the job has freed itself.
    QTRY_VERIFY((QMetaObject::invokeMethod(menu, "aboutToShow"), saveReport->isEnabled()));
    const QString json = QString::fromStdString((FDir->path() / "report.json").string());
    QString error;
    QVERIFY2(ws.main.writeJobReport(json, &error), qPrintable(error));
    QFile file(json);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(report["program"].toString(), QStringLiteral("nullvane"));
    QCOMPARE(report["result"].toString(), QStringLiteral("erased"));
    QCOMPARE(report["drive"].toObject()["letter"].toString(), QString(QLatin1Char(FLetter)));
    // The device or image behind the letter, and its size, as the CLI's report names them.
    QCOMPARE(report["drive"].toObject()["source"].toString(), QString::fromStdString(FImage));
    QCOMPARE(report["drive"].toObject()["size_bytes"].toDouble(), double(4 << 20));
    // An image file is no disk: it reports no model or serial, and the
    // report says so rather than leaving the fields out.
    for (const char* field : {"model", "serial"}) {
      QVERIFY2(report["drive"].toObject().contains(QLatin1String(field)), field);
      QVERIFY2(report["drive"].toObject()[QLatin1String(field)].isNull(), field);
    }
    const QJsonObject wipe = report["wipe"].toObject();
    QCOMPARE(wipe["file_system"].toString(), QStringLiteral("FAT"));
    // The image held no file system, so the quick format asked for ran in full.
    QCOMPARE(wipe["format"].toString(), QStringLiteral("full"));
    QCOMPARE(wipe["format_requested"].toString(), QStringLiteral("quick"));
    QCOMPARE(wipe["full_format_reason"].toString(), QStringLiteral("no_file_system"));
    // As the volume holds it: FAT keeps labels upper-cased.
    QCOMPARE(wipe["label"].toString(), QStringLiteral("BLANK DISK"));
    const QJsonObject verify = wipe["verify"].toObject();
    QVERIFY(verify["requested"].toBool());
    QVERIFY(verify["bytes_verified"].toDouble() > 3 << 20);
    // The fill files and what the job wrote outside them.
    QVERIFY(verify["bytes_verified"].toDouble() > wipe["bytes_written_per_pass"].toArray().at(0).toDouble());
    QCOMPARE(verify["bytes_mismatched"].toDouble(), 0.0);

    const QString pdf = QString::fromStdString((FDir->path() / "report.pdf").string());
    QVERIFY2(ws.main.writeJobReport(pdf, &error), qPrintable(error));
    QFile pdfFile(pdf);
    QVERIFY(pdfFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = pdfFile.readAll();
    QVERIFY(bytes.startsWith("%PDF-"));
    QVERIFY(bytes.contains("/Count 1"));

    const QString log = QString::fromStdString((FDir->path() / "log.txt").string());
    QVERIFY2(ws.main.writeTaskLog(log, &error), qPrintable(error));
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly | QIODevice::Text));
    QCOMPARE(QString::fromUtf8(logFile.readAll()), ws.main.taskLogText(false));
    QVERIFY(ws.main.taskLogText(false).endsWith(QStringLiteral("Completed.\n")));
    ws.main.CopyTaskLog();
    QCOMPARE(QApplication::clipboard()->text(), ws.main.taskLogText(false));
  }

  void stopDuringTheFillAndTheCloseGuard() {
    attach(24);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, true, true, true, QStringLiteral("Blank Disk"));
    ws.wizard.cmbAlg->setItemIndex(6);  // 35 passes: long enough to stop
    showOnImage(ws);
    ModalScript script;
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ws.main.WipeRunning(), 30000);
    QVERIFY(ws.main.buttonVisible(ToolButton::Stoped));
    QVERIFY(!ws.main.buttonVisible(ToolButton::StartWipe));
    for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options})
      QVERIFY(!ws.main.buttonEnabled(b));
    nullvane::test::saveScreenshot(ws.main, QStringLiteral("main_window_during_fill"));

    // A second start while the job exists is refused quietly.
    const int linesBefore = control<QTableWidget>(ws.main, "ListView1")->rowCount();
    ws.main.bStartWipeClick();
    // Close and the close box both meet the guard.
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Ok); });
    control<QToolButton>(ws.main, "bClose")->click();
    QTRY_VERIFY(script.done());
    QVERIFY(ws.main.isVisible());
    QCOMPARE(script.boxTexts.last(),
             QStringLiteral("Wipe is still runing, please stop Wipe process first."));

    // The second panel and the hint say what the job does.
    QTRY_VERIFY_WITH_TIMEOUT(
        control<QLabel>(ws.main, "StatusPanel2")->text().startsWith(QStringLiteral("Erasing, 35 writes per block: ")), 30000);
    QVERIFY(ws.main.trayHint().contains(QStringLiteral("completed.\nErasing, 35 writes per block: ")));

    QTest::mouseClick(control<QToolButton>(ws.main, "bStoped"), Qt::LeftButton);
    QCOMPARE(control<QLabel>(ws.main, "StatusPanel2")->text(), QStringLiteral("Stopping\u2026"));
    QTest::mouseClick(control<QToolButton>(ws.main, "bStoped"), Qt::LeftButton);  // twice is the same as once
    QVERIFY(ws.main.waitForJobEnd(60000));
    QVERIFY(control<QLabel>(ws.main, "StatusPanel2")->text().isEmpty());
    QCOMPARE(control<QLabel>(ws.main, "StatusPanel2")->width(), 100);
    const QStringList lines = logLines(ws.main);
    QCOMPARE(lines.count(QStringLiteral("Canceled. ")), 1);
    const int canceled = lines.indexOf(QStringLiteral("Canceled. "));
    QVERIFY(canceled >= linesBefore);
    QVERIFY(lines[canceled + 1].startsWith(QStringLiteral("The free space of drive ")));
    QVERIFY(lines[canceled + 1].endsWith(QStringLiteral(" was only partly erased. ")));
    QVERIFY(lines[canceled + 2].startsWith(QStringLiteral("Elapsed Time: ")));
    QCOMPARE(lines[canceled + 3], QStringLiteral("Completed. "));
    QCOMPARE(lines.size(), canceled + 4);
    QCOMPARE(ws.main.progressPosition(), 0);
    QCOMPARE(ws.main.trayHint(), QStringLiteral("Nullvane - the free space was not fully erased"));
    checkIdle(ws.main);
    checkScratchGone();
    QVERIFY(ws.main.StopRequested());  // stays set until the next job is created
    // The next job clears the last one's word in the tray, even one whose
    // format fails (FAT32 does not fit in 24 MiB).
    ws.wizard.FileSystem->setItemIndex(2);
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QTRY_VERIFY(script.done());
    QVERIFY(ws.main.waitForJobEnd(60000));  // the claim and the format run off the window's thread
    QVERIFY(!ws.main.jobAlive());
    QCOMPARE(ws.main.trayHint(), QStringLiteral("Nullvane"));
    ws.wizard.FileSystem->setItemIndex(1);  // the choice is kept in the hive for the next test's wizard
    // Idle again: the window closes.
    ws.main.close();
    QVERIFY(!ws.main.isVisible());
  }

  void onlyTheConfirmationPageSkipped() {
    attach(4);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, false, false, true, QStringLiteral("Blank Disk"));
    showOnImage(ws);
    ModalScript script;
    script.then([&](QWidget*) {
      QCOMPARE(ws.wizard.JvWizard1->activePage(), ws.wizard.JvWizardInteriorPage1);
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Next), Qt::LeftButton);
      // Next on the pattern page, the last in use, closes with OK.
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Next), Qt::LeftButton);
    });
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(script.done());
    // The job has finished with the window and lingers 1.5 seconds before it
    // removes the policy value: a close now waits for that, then happens.
    QTRY_VERIFY_WITH_TIMEOUT(logLines(ws.main).last() == QStringLiteral("Completed. ") &&
                                 ws.main.progressPosition() == 100 && !ws.main.WipeRunning(),
                             60000);
    QVERIFY(ws.main.jobAlive());
    checkIdle(ws.main);
    ws.main.close();
    QVERIFY(ws.main.isVisible());
    QVERIFY(ws.main.waitForJobEnd(10000));
    QTRY_VERIFY(!ws.main.isVisible());
    QVERIFY(!systemHive().valueExists(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue));
  }

  void refusedStarts_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("answerYes");
    QTest::addColumn<QStringList>("log");
    QTest::newRow("cancel logs nothing") << QStringLiteral("Blank Disk") << false << QStringList();
    QTest::newRow("empty label, unlabelled drive")
        << QString() << true << QStringList{"Must Specify a Volume Label To Format a Drive "};
    QTest::newRow("three blanks") << QStringLiteral("   ") << true
                                  << QStringList{"Must Specify a Volume Label To Format a Drive "};
  }
  void refusedStarts() {
    QFETCH(QString, label);
    QFETCH(bool, answerYes);
    QFETCH(QStringList, log);
    attach(4);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, true, true, true, label);
    showOnImage(ws);
    ModalScript script;
    script.then([&](QWidget* modal) { press(modal, answerYes ? QMessageBox::Yes : QMessageBox::Cancel); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(script.done());
    QCOMPARE(logLines(ws.main), log);
    QVERIFY(!ws.main.jobAlive());
    checkIdle(ws.main);
    // Nothing was formatted: the image is still all zeros at its start.
    const auto head = test::readFileBytes(FImage);
    QVERIFY(std::all_of(head.begin(), head.begin() + 4096, [](uint8_t b) { return b == 0; }));
  }

  // A choice restored as "nothing selected" on a skipped page: a missing
  // pattern is said before anything is asked; a missing file system takes
  // the ordinary way to "Format Disk Failed", with no line of its own.
  void missingChoicesOnSkippedPages() {
    attach(4);
    const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
    {
      ProgramWindows ws(systemDrives());
      settingsFor(ws, true, true, true, QStringLiteral("Blank Disk"));
      ws.wizard.FileSystem->setItemIndex(-1);
      showOnImage(ws);
      ModalScript script;
      script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
      QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
      QVERIFY(script.done());
      QVERIFY(ws.main.waitForJobEnd(60000));  // the claim and the format run off the window's thread
      QCOMPARE(logLines(ws.main),
               (QStringList{QStringLiteral("Starting Format Disk for ") + d + " ", QStringLiteral("Format Disk Failed ")}));
      checkIdle(ws.main);
    }
    {
      ProgramWindows ws(systemDrives());
      settingsFor(ws, true, true, true, QStringLiteral("Blank Disk"));
      ws.wizard.cmbAlg->setItemIndex(-1);
      showOnImage(ws);
      ModalScript script;
      script.then([&](QWidget* modal) { press(modal, QMessageBox::Cancel); });
      QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
      QVERIFY(!script.done());  // no box opened, not even the confirmation
      QCOMPARE(logLines(ws.main),
               QStringList{TfrmWizard::missingChoiceText(TfrmWizard::MissingChoice::ErasingPattern) + " "});
      checkIdle(ws.main);
    }
    const auto head = test::readFileBytes(FImage);
    QVERIFY(std::all_of(head.begin(), head.begin() + 4096, [](uint8_t b) { return b == 0; }));
  }

  // The picture rule on drives the platform reports, not declared by the test.
  void picturesOfImageDrives_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<char>("letter");
    QTest::addColumn<QString>("pictures");
    QTest::addColumn<int>("nameLeft");
    QTest::newRow("removable") << int(ImageKind::Removable) << '\0' << "imgUSB+imgMem" << 300;
    QTest::newRow("floppy") << int(ImageKind::Floppy) << 'A' << "imgFllopy" << 176;
    QTest::newRow("fixed") << int(ImageKind::Fixed) << '\0' << "imgHD" << 176;
  }
  void picturesOfImageDrives() {
    QFETCH(int, kind);
    QFETCH(char, letter);
    QFETCH(QString, pictures);
    QFETCH(int, nameLeft);
    FDir = std::make_unique<test::TempDir>();
    FImage = (FDir->path() / "drive.img").string();
    test::makeSparseFile(FImage, 2u << 20);
    const auto mkfs = test::runCommand({"mkfs.fat", "-n", "MYDISK", FImage});
    QVERIFY2(mkfs.exitCode == 0, mkfs.output.c_str());
    std::string error;
    FLetter = systemDrives().attachImage(FImage, letter, static_cast<ImageKind>(kind), &error);
    QVERIFY2(FLetter != 0, error.c_str());
    systemDrives().refresh();
    ProgramWindows ws(systemDrives());
    showOnImage(ws);
    QStringList shown;
    for (QLabel* image : {control<QLabel>(ws.main, "imgHD"), control<QLabel>(ws.main, "imgUSB"), control<QLabel>(ws.main, "imgZIP"), control<QLabel>(ws.main, "imgFllopy"), control<QLabel>(ws.main, "imgMem")})
      if (!image->isHidden()) shown << image->objectName();
    QCOMPARE(shown.join('+'), pictures);
    QCOMPARE(control<QLabel>(ws.main, "labDiskname")->x(), nameLeft);
    QCOMPARE(control<QLabel>(ws.main, "labDiskname")->text(), QStringLiteral("MYDISK  (%1:)").arg(QLatin1Char(FLetter)));
    QCOMPARE(control<ui::DriveList>(ws.main, "JvDriveList1")->item(control<ui::DriveList>(ws.main, "JvDriveList1")->rowOfDrive(FLetter))->text(),
             QStringLiteral("MYDISK (%1:)").arg(QLatin1Char(FLetter)));
  }

  void pictureOfARamDisk() {
    if (!test::runningAsRoot()) QSKIP("needs root (a tmpfs mount)");
    FDir = std::make_unique<test::TempDir>();
    const auto mountPoint = FDir->path() / "ram";
    std::filesystem::create_directory(mountPoint);
    const auto mounted = test::runCommand({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mountPoint.string()});
    QVERIFY2(mounted.exitCode == 0, mounted.output.c_str());
    // Unmounted again however the test ends, before the directory goes.
    struct Unmount {
      std::string path;
      ~Unmount() { test::runCommand({"umount", path}); }
    } unmount{mountPoint.string()};
    std::string error;
    FLetter = systemDrives().attachImage(mountPoint.string(), 0, ImageKind::Fixed, &error);
    QVERIFY2(FLetter != 0, error.c_str());
    systemDrives().refresh();
    FImage = mountPoint.string();
    {
      ProgramWindows ws(systemDrives());
      ws.main.show();
      QVERIFY(QTest::qWaitForWindowExposed(&ws.main));
      const int row = control<ui::DriveList>(ws.main, "JvDriveList1")->rowOfDrive(FLetter);
      QVERIFY(row >= 0);
      QTest::mouseClick(control<ui::DriveList>(ws.main, "JvDriveList1")->viewport(), Qt::LeftButton, {},
                        control<ui::DriveList>(ws.main, "JvDriveList1")->visualItemRect(control<ui::DriveList>(ws.main, "JvDriveList1")->item(row)).center());
      QCOMPARE(control<ui::DriveList>(ws.main, "JvDriveList1")->Drive(), FLetter);
      QVERIFY(!control<QLabel>(ws.main, "imgUSB")->isHidden());
      for (QLabel* image : {control<QLabel>(ws.main, "imgHD"), control<QLabel>(ws.main, "imgZIP"), control<QLabel>(ws.main, "imgFllopy"), control<QLabel>(ws.main, "imgMem")})
        QVERIFY(image->isHidden());
      QCOMPARE(control<QLabel>(ws.main, "labDiskname")->x(), 176);
    }
    systemDrives().detachImage(FLetter, &error);
    FLetter = 0;
  }

  // The window and nullvane-cli on one drive: whichever runs a job holds the
  // drive, and the other is refused with "Drive In Use" before it formats.
  void theWindowAndTheCliNeverWipeOneDriveTogether() {
    attach(40);
    QVERIFY(test::runCommand({"mkfs.fat", "-F", "32", FImage}).exitCode == 0);
    systemDrives().refresh();
    ProgramWindows ws(systemDrives());
    settingsFor(ws, true, true, true, QStringLiteral("Blank Disk"));
    ws.wizard.FileSystem->setItemIndex(2);
    ws.wizard.cmbAlg->setItemIndex(6);  // 35 passes: long enough to meet
    showOnImage(ws);
    std::string inUse = "Error: Drive In Use: ";
    inUse.append(1, FLetter).append(":\\");
    auto cliWipe = [&](const char* pattern) {
      return std::vector<std::string>{NULLVANE_CLI_PATH, "wipe", FImage, "--fs", "FAT32", "--pattern", pattern, "--quick", "--yes"};
    };

    // The window's job runs: the CLI is refused up front.
    ModalScript script;
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ws.main.WipeRunning(), 30000);
    const test::CommandResult refused = test::runCommand(cliWipe("0"));
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.output.find(inUse) != std::string::npos, refused.output.c_str());
    QVERIFY2(refused.output.find("Starting to Format Drive") == std::string::npos, refused.output.c_str());
    QTest::mouseClick(control<QToolButton>(ws.main, "bStoped"), Qt::LeftButton);
    QVERIFY(ws.main.waitForJobEnd(60000));

    // The CLI's job runs: the window is refused up front.
    test::SpawnedProcess cli(cliWipe("6"));
    QVERIFY(cli.started());
    std::string filling = "Secure erasing disk ";
    filling.append(1, FLetter).append(":");
    std::optional<std::string> line;
    while ((line = cli.readLine(60000)) && *line != filling) {
    }
    QVERIFY(line && *line == filling);
    const int before = control<QTableWidget>(ws.main, "ListView1")->rowCount();
    ModalScript again;
    again.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(again.done());
    QVERIFY(ws.main.waitForJobEnd(60000));  // the claim and the format run off the window's thread
    const QStringList lines = logLines(ws.main).mid(before);
    QVERIFY2(lines.contains(QString::fromStdString(inUse) + " "), qPrintable(lines.join('|')));
    QVERIFY2(!lines.join('|').contains(QStringLiteral("Starting to Format Drive")), qPrintable(lines.join('|')));
    QVERIFY(!ws.main.jobAlive());
    checkIdle(ws.main);
    cli.sendSignal(SIGINT);
    QCOMPARE(cli.wait(), 1);
  }

  void formatFailureComesBackToIdle() {
    attach(4);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, true, true, true, QStringLiteral("Blank Disk"));
    ws.wizard.FileSystem->setItemIndex(2);  // FAT32 cannot fit in 4 MiB: the format fails
    showOnImage(ws);
    ModalScript script;
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(script.done());
    QVERIFY(ws.main.waitForJobEnd(60000));  // the claim and the format run off the window's thread
    const QStringList lines = logLines(ws.main);
    QVERIFY2(lines.last().startsWith(QStringLiteral("Error: ")) ||
                 lines.last() == QStringLiteral("Format Disk Failed "),
             qPrintable(lines.join('|')));
    QCOMPARE(control<QTableWidget>(ws.main, "ListView1")->item(control<QTableWidget>(ws.main, "ListView1")->rowCount() - 1, 0)->data(Qt::UserRole).toInt(), 1);
    QVERIFY(!ws.main.jobAlive());
    checkIdle(ws.main);
  }

  // A drive that cannot be wiped any more is refused when "  Wipe Disk   "
  // is pressed, before the wizard's first page, as the system volume is.
  void aGoneDriveIsRefusedBeforeTheWizard_data() {
    QTest::addColumn<bool>("detach");
    QTest::newRow("image file deleted") << false;
    QTest::newRow("drive detached") << true;
  }
  void aGoneDriveIsRefusedBeforeTheWizard() {
    QFETCH(bool, detach);
    attach(4);
    ProgramWindows ws(systemDrives());
    settingsFor(ws, false, false, false, QStringLiteral("Blank Disk"));
    showOnImage(ws);
    const char letter = FLetter;
    const std::string image = FImage;
    if (detach) {
      std::string error;
      QVERIFY2(systemDrives().detachImage(FLetter, &error), error.c_str());
      FLetter = 0;
    } else {
      std::filesystem::remove(image);
    }
    const QStringList boxes = refusedAtWipeDisk(ws);
    QCOMPARE(boxes.size(), 1);
    const QString d = QString(QLatin1Char(letter)) + QLatin1Char(':');
    if (detach) {
      QCOMPARE(boxes.front(), QStringLiteral("Drive ") + d + " is no longer present. Select Drive to securely erase");
    } else {
      QCOMPARE(boxes.front(), QStringLiteral("Drive ") + d + " cannot be wiped: " + QString::fromStdString(image) +
                                  " is no longer there. Detach the drive, or attach the image again.");
    }
    QCOMPARE(logLines(ws.main).last(), boxes.front() + QLatin1Char(' '));
    checkIdle(ws.main);
  }

  // A close asked for again and again while the job winds down: the window
  // goes only once the job is over on the window's own thread, and is then
  // destroyed at once, with the worker already done with it.
  void closeAtTheMomentTheJobEnds() {
    for (int round = 0; round < 3; ++round) {
      attach(4);
      {
        ProgramWindows ws(systemDrives());
        settingsFor(ws, true, true, true, QStringLiteral("Blank Disk"));
        showOnImage(ws);
        ModalScript script;
        script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
        bool sawFill = false;
        bool closedWhileAlive = false;
        bool closed = false;
        QTimer hammer;
        QObject::connect(&hammer, &QTimer::timeout, [&] {
          if (ws.main.WipeRunning()) sawFill = true;
          // From the end of the fill on, the close guard no longer asks.
          if (!sawFill || ws.main.WipeRunning() || closed) return;
          const bool aliveBefore = ws.main.jobAlive();
          ws.main.close();
          if (!ws.main.isVisible()) {
            closed = true;
            closedWhileAlive = aliveBefore && ws.main.jobAlive();
          }
        });
        hammer.start(1);
        QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(closed, 120000);
        hammer.stop();
        QVERIFY(!closedWhileAlive);
        QVERIFY(!ws.main.jobAlive());
        QCOMPARE(logLines(ws.main).last(), QStringLiteral("Completed. "));
      }
      // The windows are gone; nothing may reach them now.
      QTest::qWait(200);
      cleanup();
    }
  }

  // The window attaches and detaches through the drive table the command
  // line tool uses: the record is in the hive, as an attach by the tool makes it.
  void attachAndDetachFromTheWindow() {
    ProgramWindows ws(systemDrives());
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main));
    FDir = std::make_unique<test::TempDir>();
    FImage = (FDir->path() / "window.img").string();
    test::makeSparseFile(FImage, 3u << 20);
    FLetter = ws.main.attachDiskImage(QString::fromStdString(FImage), ui::DriveSource::ImageType::Removable);
    QVERIFY(FLetter != 0);
    QCOMPARE(control<ui::DriveList>(ws.main, "JvDriveList1")->Drive(), FLetter);
    {
      DriveTable other(systemHive());  // as another process would see it
      const auto drive = other.find(FLetter);
      QVERIFY(drive.has_value());
      QVERIFY(drive->image);
      QCOMPARE(drive->source, FImage);
      QCOMPARE(drive->type, DriveType::Removable);
    }
    QVERIFY(ws.main.detachDrive(FLetter));
    // Another volume of the machine (a loop device someone set up meanwhile)
    // may take the freed letter at once, in the list as in the table; the
    // image itself is gone from both.
    const ui::DriveListEntry* left = control<ui::DriveList>(ws.main, "JvDriveList1")->entryAt(control<ui::DriveList>(ws.main, "JvDriveList1")->rowOfDrive(FLetter));
    QVERIFY(left == nullptr || (!left->image && left->source != FImage));
    DriveTable other(systemHive());
    const auto after = other.find(FLetter);
    QVERIFY(!after.has_value() || (!after->image && after->source != FImage));
    FLetter = 0;
  }

  // The volume of the running system is refused at "Wipe Disk", before the
  // wizard, with the format library's own words.
  void systemDriveRefusedBeforeTheWizard() {
    systemDrives().refresh();
    std::optional<DriveInfo> system;
    for (const DriveInfo& d : systemDrives().drives())
      if (d.systemVolume) system = d;
    if (!system) QSKIP("this machine lists no drive for the volume mounted at /");
    ProgramWindows ws(systemDrives());
    settingsFor(ws, false, false, false, QStringLiteral("Blank Disk"));
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main));
    control<ui::DriveList>(ws.main, "JvDriveList1")->setDrive(system->letter);
    QCOMPARE(control<ui::DriveList>(ws.main, "JvDriveList1")->Drive(), system->letter);
    const QString refusal = QString(QLatin1Char(system->letter)) + ":\\ holds the running system and cannot be formatted";
    QCOMPARE(refusedAtWipeDisk(ws), QStringList{refusal});
    QCOMPARE(logLines(ws.main).last(), refusal + " ");
    QVERIFY(!ws.wizard.isVisible());
    checkIdle(ws.main);
  }

  // Image drives attached and detached by the command line tool appear in
  // and leave the list without "Refresh": their records are in the hive file.
  void listFollowsTheCommandLineTool() {
    ProgramWindows ws(systemDrives());
    ws.main.watchDriveRecords(QString::fromStdString(HiveRegistry::defaultPath()));
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main));
    FDir = std::make_unique<test::TempDir>();
    FImage = (FDir->path() / "cli.img").string();
    test::makeSparseFile(FImage, 2u << 20);
    QProcess cli;
    cli.start(QStringLiteral(NULLVANE_CLI_PATH), {QStringLiteral("attach"), QString::fromStdString(FImage)});
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);
    const QString printed = QString::fromLocal8Bit(cli.readAllStandardOutput()).trimmed();
    QVERIFY2(printed.size() == 2 && printed[1] == QLatin1Char(':'), qPrintable(printed));
    FLetter = printed[0].toLatin1();
    // Until the window has read the record, the letter may still show
    // another volume of the machine that held it a moment ago.
    const auto listedAs = [&](char letter) {
      const int row = control<ui::DriveList>(ws.main, "JvDriveList1")->rowOfDrive(letter);
      const ui::DriveListEntry* entry = row >= 0 ? control<ui::DriveList>(ws.main, "JvDriveList1")->entryAt(row) : nullptr;
      return entry != nullptr && entry->source == FImage;
    };
    QTRY_VERIFY_WITH_TIMEOUT(listedAs(FLetter), 30000);
    // The tooltip names the image and its size.
    const QString tip = control<ui::DriveList>(ws.main, "JvDriveList1")->toolTipText(control<ui::DriveList>(ws.main, "JvDriveList1")->rowOfDrive(FLetter));
    QVERIFY2(tip.contains(QString::fromStdString(FImage) + QStringLiteral(", 2 MiB")), qPrintable(tip));

    cli.start(QStringLiteral(NULLVANE_CLI_PATH), {QStringLiteral("detach"), printed});
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);
    // Another volume may take the freed letter at once.
    QTRY_VERIFY_WITH_TIMEOUT(!listedAs(FLetter), 30000);
    FLetter = 0;
  }
};

NULLVANE_GUI_TEST_MAIN(JobControlTest)
#include "job_control_test.moc"
