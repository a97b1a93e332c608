// The main window as a frame: sizes, tool bar, version label, status bar,
// task log, format events, tray hint and tray behaviour, F1, and the
// synchronous hand-over from a worker thread.

#include <QDialog>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QSet>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <atomic>
#include <QRegularExpression>
#include <QThread>
#include <thread>
#include "tests/support/window_controls.h"

#include "gui_test_support.h"
#include "ui/toolkit/pictures.h"
#include "platform/hive/hive.h"
#include "ui/dialogs/about_u.h"
#include "ui/core/help_addresses.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/main/tray_hint.h"
#include "ui/toolkit/drive_list.h"

using nullvane::test::control;
using nullvane::TfrmMain;
using nullvane::ToolButton;
using nullvane::test::FakeDriveSource;
using nullvane::test::OpenedUrls;

namespace {

// A desktop with a tray, which the offscreen platform does not have.
class TrayMainWindow final : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;

 protected:
  // Only minimiseHidesToTrayAndAClickRestores builds this class; the other tests keep the base
  // answer, so minimising leaves their windows on the desktop.
  bool trayAvailable() const override { return true; }
};

// Gives the fake source one fixed drive with a label and one removable drive without. Tests call
// it before they build the window, and declare the source before the window so that it is
// destroyed after it.
void fillDrives(FakeDriveSource& drives) {
  drives.add('C', nullvane::DriveType::Fixed, "system");
  drives.add('E', nullvane::DriveType::Removable);
}

}  // namespace

// Drives the main window through its public calls and through its controls, looked up by object
// name. Each slot builds its own drive source and window, so no state passes from one test to the
// next and the slots can run alone. Many checks use the QTRY forms because layout, frame size and
// visibility settle only once the event loop has run.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Every control the tests and screen readers reach by name has that name,
  // once, and the class it is read as; a dialog the window owns may reuse a
  // name without hiding the window's own control or being taken for it.
  void everyControlIsFoundByItsNameAndClass() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    // Declared after its parent, so it is destroyed first and takes itself off the window's child
    // list. Otherwise the window's destructor would try to delete an object on the stack.
    QDialog owned(&w);
    auto* ownedLabel = new QLabel(QStringLiteral("W A R N I N G !"), &owned);
    ownedLabel->setObjectName(QStringLiteral("Label2"));
    for (const char* name : {"bStartWipe", "bStoped", "bVerify", "bRefresh", "bOptions", "bHelp", "bClose"})
      QVERIFY2(control<QToolButton>(w, name)->parent() == control<QToolBar>(w, "ToolBar1"), name);
    // window() climbs to the nearest top-level widget. For the dialog's own Label2 that would be
    // the dialog, so this comparison shows which of the two labels was found.
    for (const char* name : {"Label2", "labDiskname", "labMedium", "imgHD", "imgUSB", "imgZIP", "imgFllopy",
                             "imgMem", "Label1", "StatusPanel1", "StatusPanel2"})
      QVERIFY2(control<QLabel>(w, name)->window() == &w, name);
    for (const char* name : {"Help1", "HomePage1", "GNUGENERALPUBLICLICENSE1", "N1", "About1"})
      QVERIFY2(control<QAction>(w, name)->parent() == control<QMenu>(w, "PopupMenu1"), name);
    for (const char* name : {"panLeft", "panMain"}) QVERIFY2(control<QWidget>(w, name)->window() == &w, name);
    for (const char* name : {"Splitter1", "Splitter2"}) QVERIFY2(control<QSplitter>(w, name)->window() == &w, name);
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->window(), &w);
    QCOMPARE(control<QFrame>(w, "Shape1")->window(), &w);
    QCOMPARE(control<QScrollArea>(w, "ScrollBox1")->window(), &w);
    QCOMPARE(control<QProgressBar>(w, "ProgressBar")->window(), &w);
    QCOMPARE(control<QTableWidget>(w, "ListView1")->window(), &w);
    QCOMPARE(control<QStatusBar>(w, "StatusBar1"), w.statusBar());
    // A tray icon is a plain QObject and has no window(), so its parent is compared instead.
    QCOMPARE(control<QSystemTrayIcon>(w, "JvTrayIcon1")->parent(), &w);
    // The text settles it as well: the dialog's label of the same name reads differently.
    QCOMPARE(control<QLabel>(w, "Label2")->text(), QStringLiteral("       Nullvane v1.5"));
    // With the dialog as the root of the search, the same name gives the dialog's label.
    QCOMPARE(control<QLabel>(owned, "Label2"), ownedLabel);
    // What the helper refuses: no such name, a name given twice, another class.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, control<QLabel>(w, "NoSuchControl"));
    (new QLabel(control<QWidget>(w, "panMain")))->setObjectName(QStringLiteral("labDiskname"));
    // The second label sits inside the window itself, not in a dialog of its own, so the name is
    // now ambiguous and the lookup throws. This comes last because labDiskname cannot be looked up
    // in this window any more.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, control<QLabel>(w, "labDiskname"));
    // ListView1 exists but is a QTableWidget. A wrong class throws like a missing name, so callers
    // can use the result without a null check.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, control<QToolButton>(w, "ListView1"));
  }

  void sizesAndMinimumSize() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.windowTitle(), QStringLiteral("Nullvane  - Portable"));
    // Outer sizes: the frame the window system reports is part of them.
    QTRY_COMPARE(w.frameGeometry().size(), QSize(767, 561));
    // Below the minimum in both directions, so the outer size has to stay at 767 by 561.
    w.resize(300, 200);
    QTRY_COMPARE(w.frameGeometry().size(), QSize(767, 561));
    w.resize(1000, 700);
    QTRY_COMPARE(w.size(), QSize(1000, 700));
    // resize() takes the size without the frame, while the minimum is checked with it. The
    // difference is measured because it depends on the window system and may be 0.
    const int frameWidth = w.frameGeometry().width() - w.width();
    // Asks for an outer width of 766, one pixel under the minimum. With a frame of 4 pixels in
    // all, that is an inner width of 762, which must come back as 763. The height of 900 is above
    // its minimum and must be kept, so the two directions are limited separately.
    w.resize(767 - frameWidth - 1, 900);
    QTRY_COMPARE(w.frameGeometry().width(), 767);
    QCOMPARE(w.size().height(), 900);
  }

  void toolBarItemsInOrder() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Paired with the captions below by index, so both lists must keep the same order.
    const QList<QToolButton*> buttons = {control<QToolButton>(w, "bStartWipe"), control<QToolButton>(w, "bStoped"), control<QToolButton>(w, "bVerify"), control<QToolButton>(w, "bRefresh"),
                                         control<QToolButton>(w, "bOptions"),   control<QToolButton>(w, "bHelp"),   control<QToolButton>(w, "bClose")};
    // Each with its own mnemonic.
    const QStringList captions = {QStringLiteral("  &Wipe Disk   "), QStringLiteral("&Stop"),
                                  QStringLiteral("&View Data"),      QStringLiteral("&Refresh"),
                                  QStringLiteral("S&ettings"),       QStringLiteral("&Help"),
                                  QStringLiteral("&Close")};
    // A set drops duplicates, so two captions with the same Alt key would leave fewer than seven
    // entries. "S&ettings" uses E because "&Stop" already has S.
    QSet<QString> mnemonics;
    for (const QString& caption : captions) mnemonics.insert(QKeySequence::mnemonic(caption).toString());
    QCOMPARE(mnemonics.size(), captions.size());  // no two buttons share one
    int lastX = -1;
    for (int i = 0; i < buttons.size(); ++i) {
      QCOMPARE(buttons[i]->text(), captions[i]);
      QCOMPARE(buttons[i]->size(), QSize(71, 52));
      QCOMPARE(buttons[i]->iconSize(), QSize(32, 32));
      QCOMPARE(buttons[i]->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
      QVERIFY2(!buttons[i]->icon().isNull(), qPrintable(captions[i]));
      // lastX is left alone here, so "View Data" is compared with "Wipe Disk". The checks above
      // still cover the hidden button's caption, size and icon.
      if (i == 1) continue;  // "Stop" is hidden while no job runs
      QVERIFY2(buttons[i]->x() > lastX, qPrintable(captions[i]));
      lastX = buttons[i]->x();
    }
    QVERIFY(!w.buttonVisible(ToolButton::Stoped));
    QVERIFY(w.buttonVisible(ToolButton::StartWipe));
    // Two 8-pixel separators: before "View Data" and before "Help".
    QCOMPARE(control<QToolButton>(w, "bVerify")->x() - (control<QToolButton>(w, "bStartWipe")->x() + 71), 8);
    // 71 is the button width checked in the loop, so the next button must start 71 + 8 = 79 pixels
    // further on. For "View Data" this also shows that the hidden Stop button takes up no room.
    QCOMPARE(control<QToolButton>(w, "bHelp")->x() - (control<QToolButton>(w, "bOptions")->x() + 71), 8);
    // The help button drops down the help menu.
    QCOMPARE(control<QToolButton>(w, "bHelp")->menu(), control<QMenu>(w, "PopupMenu1"));
    QStringList menu;
    // Separators become "-", so one list comparison covers the entries, their order and the place
    // of the separator.
    for (QAction* a : control<QMenu>(w, "PopupMenu1")->actions()) menu << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(menu, (QStringList{"&Help", "Home &Page", "GNU &Licence", "-", "&About"}));
  }

  void versionLabelFollowsTheWidth() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(control<QLabel>(w, "Label2")->text(), QStringLiteral("       Nullvane v1.5"));
    // alignment() combines a horizontal and a vertical flag, so each is tested by mask and not by
    // equality.
    QVERIFY(control<QLabel>(w, "Label2")->alignment() & Qt::AlignRight);
    QVERIFY(control<QLabel>(w, "Label2")->alignment() & Qt::AlignBottom);
    // The label takes what the outer width leaves after 520 pixels. Without a frame that is 247 at
    // 767, 380 at 900 and 680 at 1200.
    for (int width : {767, 900, 1200}) {
      w.resize(width, 600);
      QTRY_COMPARE(control<QLabel>(w, "Label2")->width(), w.frameGeometry().width() - 520);
      QVERIFY(control<QLabel>(w, "Label2")->isVisible());
      // The tool bar's last item, whole inside the window.
      QVERIFY(control<QLabel>(w, "Label2")->x() >= control<QToolButton>(w, "bClose")->x() + control<QToolButton>(w, "bClose")->width());
      // The label's x() is relative to its parent, so its right edge is mapped to window
      // coordinates before it is compared with the window's width.
      const int right = control<QLabel>(w, "Label2")->mapTo(&w, QPoint(control<QLabel>(w, "Label2")->width(), 0)).x();
      QVERIFY2(right <= w.width(), qPrintable(QString::number(right)));
    }
  }

  void statusBarAndBottomPane() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(control<QStatusBar>(w, "StatusBar1")->height(), 24);
    QCOMPARE(control<QLabel>(w, "StatusPanel1")->text(), QStringLiteral("  Press F1 for Help"));
    QCOMPARE(control<QLabel>(w, "StatusPanel1")->width(), 100);
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->width(), 100);
    QCOMPARE(control<QProgressBar>(w, "ProgressBar")->height(), 18);
    QCOMPARE(control<QProgressBar>(w, "ProgressBar")->minimum(), 0);
    QCOMPARE(control<QProgressBar>(w, "ProgressBar")->maximum(), 100);
    QCOMPARE(control<QProgressBar>(w, "ProgressBar")->value(), 0);
    QCOMPARE(control<QTableWidget>(w, "ListView1")->columnCount(), 1);
    QCOMPARE(control<QTableWidget>(w, "ListView1")->columnWidth(0), 600);
    QVERIFY(control<QTableWidget>(w, "ListView1")->horizontalHeader()->isHidden());
    QVERIFY(control<QTableWidget>(w, "ListView1")->showGrid());
    QCOMPARE(control<QTableWidget>(w, "ListView1")->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(control<QWidget>(w, "panLeft")->width(), 145);
    // A format message does not reach the status bar.
    bool cancel = true;
    w.FormatInfo("Formatting", cancel);
    QCOMPARE(control<QLabel>(w, "StatusPanel1")->text(), QStringLiteral("  Press F1 for Help"));
    // No wipe status has been set in this window, so the second panel stays empty.
    // statusPanelFollowsTheJob covers the case with a job.
    QVERIFY(control<QLabel>(w, "StatusPanel2")->text().isEmpty());
  }

  // Takes one window through a whole job in order: format, zeroing, format again, fill, stop and
  // end. Each step builds on the state the earlier ones left, so steps cannot be moved or dropped
  // without working out the later percentages again.
  void statusPanelFollowsTheJob() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The job's plan and the format's phases as the request sets them: a
    // full format of 1000 MB, then 35 writes per block. One percent spans
    // the whole job; the format's text lines name no phase.
    const int64_t MB = 1000000;
    // The expected shares fit 36 passes over the volume, one of zeros and 35 of writes, rounded
    // down. Zeroing at 55% gives 0.55 / 36 = 1.5%, shown as 1%. Finished zeroing gives 1 / 36 =
    // 2.8%, shown as 2%.
    w.setWipePlan({1000 * MB, true, 35, false});
    w.setWipeStatus({nullvane::WipePhase::Formatting, 0, 0, 0, 100});
    bool cancel = false;
    w.FormatInfo("Writing zeros over E:", cancel);
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->text(), QStringLiteral("Formatting: 0%"));
    QCOMPARE(w.trayHint(), QStringLiteral("0% completed.\nFormatting: 0%"));
    w.setWipeStatus({nullvane::WipePhase::Zeroing, 0, 0, 0, 100});
    w.FormatProgress(55, cancel);
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->text(), QStringLiteral("Zeroing: 1%"));
    // Output of the format tool: it may go to the log, but neither the phase nor the share on the
    // panel changes.
    w.FormatInfo("mkfs.fat 4.2 (2021-01-31)", cancel);
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->text(), QStringLiteral("Zeroing: 1%"));
    w.FormatProgress(100, cancel);
    // The phase returns to Formatting after the zeros are written, yet the share must not fall
    // back to 0%: the finished zeroing still counts.
    w.setWipeStatus({nullvane::WipePhase::Formatting, 0, 0, 0, 100});
    w.FormatProgress(30, cancel);
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->text(), QStringLiteral("Formatting: 2%"));
    // The fill: the writes per block and the job's share, whatever the bar's
    // own range; the line is not cut to the idle panel's width, and the tray
    // hint carries the same share.
    w.setProgressMin(0);
    // The bar's range is chosen to disagree with the job: 101 of 400 would be 25%, while the panel
    // must show 27%.
    w.setProgressMax(400);
    w.setWipeRunning(true);
    // 253 of 1000 MB are done with 35 writes per block. With the zeroing pass before it that makes
    // (1 + 0.253 * 35) / 36 = 27.4%, shown as 27%.
    w.setWipeStatus({nullvane::WipePhase::Erasing, 0, 35, 253 * MB, 1000 * MB});
    w.setProgressPosition(101);
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->text(), QStringLiteral("Erasing, 35 writes per block: 27%"));
    QTRY_VERIFY(control<QLabel>(w, "StatusPanel2")->width() > 100);
    QCOMPARE(w.trayHint(), QStringLiteral("27% completed.\nErasing, 35 writes per block: 27%"));
    // The bar shows that share too; the job's own units read back as set.
    QCOMPARE(control<QProgressBar>(w, "ProgressBar")->value() * 100 / control<QProgressBar>(w, "ProgressBar")->maximum(), 27);
    // The drawn bar and the job's position are separate values: callers read back the 101 of 400
    // they set, although the bar shows 27%.
    QCOMPARE(w.progressPosition(), 101);
    QCOMPARE(w.progressMax(), 400);
    w.setStopRequested(true);
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->text(), QStringLiteral("Stopping\u2026"));
    // A phase set after the stop request must not replace the "Stopping" text.
    w.setWipeStatus({nullvane::WipePhase::Removing, 0, 0, 0, 0});
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->text(), QStringLiteral("Stopping\u2026"));
    // The stop request is still set at this point. With an empty status and no running job the
    // panel must be empty all the same, and the tray hint back to its idle text.
    w.setWipeStatus(nullvane::WipeStatus{});
    w.setWipeRunning(false);
    QVERIFY(control<QLabel>(w, "StatusPanel2")->text().isEmpty());
    QCOMPARE(w.trayHint(), QStringLiteral("Nullvane"));
    QTRY_COMPARE(control<QLabel>(w, "StatusPanel2")->width(), 100);
  }

  void addTaskLogAppendsScrollsAndKeepsOrder() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The log adds a space to the end of each line, which the expected texts here and in the other
    // tests include. The second argument is kept under Qt::UserRole and picks the picture: 0 for
    // information, 1 for a warning.
    w.AddTaskLog(std::string("Completed."), 0);
    QCOMPARE(control<QTableWidget>(w, "ListView1")->rowCount(), 1);
    QCOMPARE(control<QTableWidget>(w, "ListView1")->item(0, 0)->text(), QStringLiteral("Completed. "));
    QCOMPARE(control<QTableWidget>(w, "ListView1")->item(0, 0)->data(Qt::UserRole).toInt(), 0);
    QVERIFY(!control<QTableWidget>(w, "ListView1")->item(0, 0)->icon().isNull());
    // Far more lines than the log can show: the last one is always in view,
    // whole, and a warning carries the warning picture.
    const QImage warning = nullvane::ui::taskLogIcon(1).pixmap(16, 16).toImage();
    const QImage information = nullvane::ui::taskLogIcon(0).pixmap(16, 16).toImage();
    // If both pictures were the same, the icon comparison in the loop would prove nothing.
    QVERIFY(warning != information);
    for (int i = 1; i <= 60; ++i) {
      // Odd lines are warnings and even lines are information, so both pictures are checked while
      // the log scrolls.
      w.AddTaskLog(QStringLiteral("line %1").arg(i), i % 2);
      QTableWidgetItem* last = control<QTableWidget>(w, "ListView1")->item(control<QTableWidget>(w, "ListView1")->rowCount() - 1, 0);
      // contains() is true only if the whole row lies inside the viewport, so a last line that is
      // half cut off fails. No events are processed in between: the log has to be scrolled when
      // AddTaskLog returns.
      QVERIFY2(control<QTableWidget>(w, "ListView1")->viewport()->rect().contains(control<QTableWidget>(w, "ListView1")->visualItemRect(last)),
               qPrintable(QStringLiteral("line %1 is not shown whole").arg(i)));
      QCOMPARE(last->icon().pixmap(16, 16).toImage(), i % 2 == 1 ? warning : information);
    }
    QVERIFY(control<QTableWidget>(w, "ListView1")->verticalScrollBar()->value() > 0);
    // Row 0 holds "Completed.", so "line n" is in row n. Row 59 is odd and therefore a warning.
    QCOMPARE(control<QTableWidget>(w, "ListView1")->item(60, 0)->text(), QStringLiteral("line 60 "));
    QCOMPARE(control<QTableWidget>(w, "ListView1")->item(59, 0)->data(Qt::UserRole).toInt(), 1);
    // The first line is scrolled out, not removed.
    QCOMPARE(control<QTableWidget>(w, "ListView1")->item(0, 0)->text(), QStringLiteral("Completed. "));
  }

  void formatEventsMoveTheBarAndLog() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Starts as true so that false afterwards shows the handler wrote to it. It is set again
    // before each event for the same reason.
    bool cancel = true;
    w.FormatProgress(42, cancel);
    QCOMPARE(control<QProgressBar>(w, "ProgressBar")->value(), 42);
    QCOMPARE(control<QProgressBar>(w, "ProgressBar")->maximum(), 100);
    QVERIFY(!cancel);
    // The bar's range is not touched: on a job's range 42 stays 42.
    w.setProgressMax(500);
    cancel = true;
    // The value is taken as a position, not as a percentage: 420 is kept because the maximum is
    // now 500.
    w.FormatProgress(420, cancel);
    QCOMPARE(w.progressPosition(), 420);
    QCOMPARE(w.progressMax(), 500);
    QVERIFY(!cancel);
    cancel = true;
    w.FormatInfo("Structures created", cancel);
    QVERIFY(!cancel);
    QCOMPARE(control<QTableWidget>(w, "ListView1")->item(control<QTableWidget>(w, "ListView1")->rowCount() - 1, 0)->text(),
             QStringLiteral("Structures created "));
    QCOMPARE(control<QTableWidget>(w, "ListView1")->item(control<QTableWidget>(w, "ListView1")->rowCount() - 1, 0)->data(Qt::UserRole).toInt(), 0);
  }

  void progressBarKeepsThePositionInRange() {
    FakeDriveSource drives;
    TfrmMain w(drives);
    w.setProgressMax(5000);
    w.setProgressPosition(4000);
    QCOMPARE(w.progressPosition(), 4000);
    // Narrowing the range clamps the position instead of emptying the bar,
    // so a job that lowers the maximum never shows an empty bar mid-way.
    w.setProgressMax(100);
    QCOMPARE(w.progressPosition(), 100);
    // Positions outside the range are moved to the nearer end, not refused: -5 becomes 0 and 250
    // becomes 100.
    w.setProgressPosition(-5);
    QCOMPARE(w.progressPosition(), 0);
    w.setProgressPosition(250);
    QCOMPARE(w.progressPosition(), 100);
  }

  // Rows for trayHintRounding, which Qt Test runs once for each. Exact halves go to the even
  // neighbour: 12.5 gives 12, 37.5 gives 38 and 62.5 gives 62. A maximum of 0 must give 0% and not
  // divide by zero. In the last row position * 100 is 200000000000, far more than a 32-bit int
  // holds, so the percentage needs a wider type.
  void trayHintRounding_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QString>("hint");
    QTest::newRow("idle") << false << 3 << 8 << "Nullvane";
    QTest::newRow("1 of 8 = 12.5") << true << 1 << 8 << "12% completed.";
    QTest::newRow("3 of 8 = 37.5") << true << 3 << 8 << "38% completed.";
    QTest::newRow("8 of 8") << true << 8 << 8 << "100% completed.";
    QTest::newRow("0 of 8") << true << 0 << 8 << "0% completed.";
    QTest::newRow("5 of 8 = 62.5") << true << 5 << 8 << "62% completed.";
    QTest::newRow("1 of 3") << true << 1 << 3 << "33% completed.";
    QTest::newRow("2 of 3") << true << 2 << 3 << "67% completed.";
    QTest::newRow("no maximum") << true << 0 << 0 << "0% completed.";
    QTest::newRow("large volume") << true << 2000000000 << 2000000000 << "100% completed.";
  }
  void trayHintRounding() {
    QFETCH(bool, running);
    QFETCH(int, position);
    QFETCH(int, maximum);
    QFETCH(QString, hint);
    QCOMPARE(nullvane::trayHintText(running, position, maximum), hint);
    // The same through the window's bar and flag.
    FakeDriveSource drives;
    TfrmMain w(drives);
    w.setProgressMin(0);
    // The range has to be set before the position, because positions are clamped to it. Set first,
    // the 2000000000 of the last row would be cut to the maximum then in force.
    w.setProgressMax(maximum);
    w.setProgressPosition(position);
    w.setWipeRunning(running);
    // Called directly, as there is no tray here to report the pointer. The tool tip is checked
    // after it, together with the hint text.
    w.JvTrayIcon1MouseMove();
    QCOMPARE(w.trayHint(), hint);
    QCOMPARE(control<QSystemTrayIcon>(w, "JvTrayIcon1")->toolTip(), hint);
  }

  void f1OpensTheUserGuideFromAnyControl() {
    // Collects the addresses the window opens, so no browser is needed. f1WithoutABrowserCarriesOn
    // leaves it out on purpose to reach the failing call.
    OpenedUrls opened;
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    const QList<QWidget*> targets = {control<nullvane::ui::DriveList>(w, "JvDriveList1"), control<QTableWidget>(w, "ListView1"), control<QScrollArea>(w, "ScrollBox1"),
                                     static_cast<QWidget*>(control<QToolButton>(w, "bStartWipe")), &w};
    // The last target is the window itself, the others are controls inside it, so the key has to
    // work wherever the focus is.
    for (QWidget* target : targets) {
      target->setFocus();
      QTest::keyClick(target, Qt::Key_F1);
    }
    // One address for each key press: a press handled by both a control and the window would raise
    // the count.
    QCOMPARE(opened.urls.size(), targets.size());
    // The guide the program finds for itself: from this build tree, the one
    // built here when there is one.
    for (const QString& url : opened.urls) QCOMPARE(url, nullvane::ui::userGuideAddress());
    // Other keys mean nothing; the Help entry opens the same page.
    QTest::keyClick(control<nullvane::ui::DriveList>(w, "JvDriveList1"), Qt::Key_F2);
    // The count is unchanged, so F2 opened nothing.
    QCOMPARE(opened.urls.size(), targets.size());
    control<QAction>(w, "Help1")->trigger();
    QCOMPARE(opened.urls.last(), nullvane::ui::userGuideAddress());
    control<QAction>(w, "HomePage1")->trigger();
    QCOMPARE(opened.urls.last(), QStringLiteral("https://github.com/nullvane/nullvane"));
  }

  void f1WithoutABrowserCarriesOn() {
    // The offscreen platform has no desktop services: openUrl fails.
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Accepts one warning with any text. Qt Test also fails the test if no such warning comes, so
    // this line checks that the attempt to open the page was really made.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(".*"));
    QTest::keyClick(control<nullvane::ui::DriveList>(w, "JvDriveList1"), Qt::Key_F1);
    QVERIFY(w.isVisible());
    w.AddTaskLog(QStringLiteral("still alive"), 0);
    // Exactly one row: the log still works, and the failed attempt added no line of its own.
    QCOMPARE(control<QTableWidget>(w, "ListView1")->rowCount(), 1);
  }

  void minimiseWithoutTrayStaysOrdinary() {
    FakeDriveSource drives;
    fillDrives(drives);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.showMinimized();
    // Gives the event loop time to hide the window if it were going to. Checked at once,
    // isVisible() could still be true for a window about to vanish. Qt counts a minimised window
    // as visible.
    QTest::qWait(50);
    QVERIFY(w.isVisible());
    QVERIFY(w.isMinimized());
  }

  void minimiseHidesToTrayAndAClickRestores() {
    FakeDriveSource drives;
    fillDrives(drives);
    TrayMainWindow w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // A click while the window is shown changes nothing.
    w.JvTrayIcon1Click();
    QVERIFY(w.isVisible());
    QVERIFY(!w.isMinimized());
    w.showMinimized();
    // Hidden altogether and not just minimised, unlike in minimiseWithoutTrayStaysOrdinary.
    QTRY_VERIFY(!w.isVisible());
    w.JvTrayIcon1Click();
    QTRY_VERIFY(w.isVisible());
    QVERIFY(!w.isMinimized());
  }

  void workerHandOverIsSynchronousAndOrdered() {
    FakeDriveSource drives;
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    std::atomic<bool> done{false};
    // Filled by both threads without a lock. That works because runOnUiThread keeps the worker
    // waiting while the UI thread runs the function, and the test reads the list only after
    // join().
    std::vector<bool> onUiThread;
    std::thread worker([&] {
      // Called straight from the worker, without runOnUiThread around it. The rows are compared
      // one by one below, so a lost or reordered line shows up.
      for (int i = 0; i < 20; ++i) w.AddTaskLog("worker " + std::to_string(i), 0);
      w.runOnUiThread([&] {
        onUiThread.push_back(QThread::currentThread() == w.thread());
        w.setProgressPosition(77);
      });
      // The hand-over has run by the time it returns.
      onUiThread.push_back(w.progressPosition() == 77);
      bool threw = false;
      try {
        // An exception thrown on the UI thread has to reach the worker that asked for the call,
        // with its type kept, and must not escape into the event loop.
        w.runOnUiThread([] { throw std::runtime_error("boom"); });
      } catch (const std::runtime_error&) {
        threw = true;
      }
      onUiThread.push_back(threw);
      done = true;
    });
    // The wait has to keep the event loop running, since the worker's calls are carried out on
    // this thread. Calling join() straight away would leave each thread waiting for the other.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    worker.join();
    QCOMPARE(control<QTableWidget>(w, "ListView1")->rowCount(), 20);
    for (int i = 0; i < 20; ++i)
      QCOMPARE(control<QTableWidget>(w, "ListView1")->item(i, 0)->text(), QStringLiteral("worker %1 ").arg(i));
    // In order: the function ran on the window's thread, its effect was there on return, and the
    // exception came back.
    QCOMPARE(onUiThread, (std::vector<bool>{true, true, true}));
  }

  // The stop request can be read through StopRequested and through stopRequestedAnyThread, and
  // both must follow setStopRequested. The window is never shown, so the button states have to
  // come from what was set and not from what is on screen.
  void stopFlagMirrorAndButtons() {
    FakeDriveSource drives;
    TfrmMain w(drives);
    QVERIFY(!w.stopRequestedAnyThread());
    w.setStopRequested(true);
    QVERIFY(w.StopRequested());
    QVERIFY(w.stopRequestedAnyThread());
    w.setStopRequested(false);
    QVERIFY(!w.stopRequestedAnyThread());
    w.setButtonVisible(ToolButton::StartWipe, false);
    w.setButtonVisible(ToolButton::Stoped, true);
    QVERIFY(!w.buttonVisible(ToolButton::StartWipe));
    QVERIFY(w.buttonVisible(ToolButton::Stoped));
    for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options}) {
      w.setButtonEnabled(b, false);
      QVERIFY(!w.buttonEnabled(b));
      w.setButtonEnabled(b, true);
      QVERIFY(w.buttonEnabled(b));
    }
  }

  void placementIsSavedOnlyWhenTheCloseGoesAhead() {
    QTemporaryDir dir;
    nullvane::HiveRegistry hive((dir.path() + QStringLiteral("/registry.reg")).toStdString());
    const std::string key = "Software\\Nullvane\\Options";
    FakeDriveSource drives;
    fillDrives(drives);
    {
      TfrmMain w(drives);
      // Attached before show(), as for the second window below, so that a saved placement can be
      // used when the window appears.
      w.attachOptionStorage(hive);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      w.resize(900, 640);
      QTRY_COMPARE(w.size(), QSize(900, 640));
      // Refused by the guard: nothing is written.
      w.setWipeRunning(true);
      // close() does not return while the guard's message box is open, so the answer is queued
      // beforehand. The timer fires in the box's own event loop and accepts it; without it the
      // test would hang.
      QTimer::singleShot(0, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
      });
      w.close();
      QVERIFY(w.isVisible());
      QVERIFY(!hive.readString(key, "NormPos").has_value());
      // Allowed: the placement is written, as the outer rectangle.
      w.setWipeRunning(false);
      // Read while the window is still open, for comparison with the stored rectangle.
      const int outerWidth = w.frameGeometry().width();
      w.close();
      QVERIFY(!w.isVisible());
      const auto normPos = hive.readString(key, "NormPos");
      QVERIFY(normPos.has_value());
      // Four numbers separated by commas. The first and third are the left and right edges, so
      // their difference is the outer width.
      const QStringList parts = QString::fromStdString(*normPos).split(QLatin1Char(','));
      QCOMPARE(parts.size(), 4);
      QCOMPARE(parts[2].toInt() - parts[0].toInt(), outerWidth);
    }
    // The next start comes back at that size.
    TfrmMain again(drives);
    again.attachOptionStorage(hive);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    // size() leaves out the frame, while the stored rectangle includes it. A restore that mixed up
    // the two would come back at a different size wherever there is a frame.
    QTRY_COMPARE(again.size(), QSize(900, 640));
  }

  // The user guide's pictures: a USB stick selected, then wiped.
  void screenshots() {
    FakeDriveSource drives;
    drives.add('C', nullvane::DriveType::Fixed, "system");
    drives.add('D', nullvane::DriveType::Fixed, "Data");
    drives.add('E', nullvane::DriveType::Removable, "STICK");
    drives.add('R', nullvane::DriveType::RamDisk);
    // Sizes are in bytes: a shift by 30 counts GiB, by 40 TiB and by 20 MiB. The ull suffix
    // matters because these shifts would overflow a 32-bit int.
    drives.drives['C'].sizeBytes = 256ull << 30;
    drives.drives['D'].sizeBytes = 1ull << 40;
    drives.drives['E'].sizeBytes = 16ull << 30;
    drives.drives['E'].source = "/dev/sdc1";
    drives.drives['E'].model = "USB Flash Drive";
    drives.drives['E'].deviceSerial = "4C530001230518112";
    drives.drives['R'].sizeBytes = 512ull << 20;
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.refreshDrives();
    control<nullvane::ui::DriveList>(w, "JvDriveList1")->setDrive('E');
    // The handler is called directly after the selection. The drive details are then cleared and
    // filled in by hand, so the picture shows exactly these values.
    w.JvDriveList1Change();
    w.ClearDriveInfo();
    w.AddDriveInfo("Volume Label:", "STICK");
    w.AddDriveInfo("Serial Number:", "1A2B3C4D");
    w.AddDriveInfo("Filesystem:", "FAT32");
    w.DriveInfoComplete('E');
    nullvane::test::saveScreenshot(w, QStringLiteral("main_window_idle"));
    w.AddTaskLog(QStringLiteral("Starting Format Disk for E:"), 0);
    w.AddTaskLog(QStringLiteral("Format Disk: Finished OK"), 0);
    w.AddTaskLog(QStringLiteral("Start erasing disk E: (British HMG IS5 (3 passes - slow))"), 0);
    w.AddTaskLog(QStringLiteral("Secure erasing disk E:"), 0);
    // No job runs here, so the buttons are put by hand into the state the picture needs: Stop in
    // place of "Wipe Disk", and the others disabled.
    w.setButtonVisible(ToolButton::StartWipe, false);
    w.setButtonVisible(ToolButton::Stoped, true);
    for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options})
      w.setButtonEnabled(b, false);
    w.setProgressMax(800);
    w.setWipeRunning(true);
    // No plan was set in this window, so the share is that of the fill alone: 6 of 16 GiB is
    // 37.5%, shown as 37% because the panel rounds down. The bar's 300 of 800 is the same share.
    w.setWipeStatus({nullvane::WipePhase::Erasing, 0, 3, 6ll << 30, 16ll << 30});
    w.setProgressPosition(300);
    QCOMPARE(control<QLabel>(w, "StatusPanel2")->text(), QStringLiteral("Erasing, 3 writes per block: 37%"));
    // The tool bar and the status bar have laid themselves out anew.
    QTRY_VERIFY(control<QToolButton>(w, "bStoped")->isVisible() && !control<QToolButton>(w, "bStartWipe")->isVisible());
    // Waits until the panel is as wide as its text needs, or the line would be cut off in the
    // picture.
    QTRY_VERIFY(control<QLabel>(w, "StatusPanel2")->width() >= control<QLabel>(w, "StatusPanel2")->sizeHint().width());
    nullvane::test::saveScreenshot(w, QStringLiteral("main_window_filling"));
  }
};

// The test class with Q_OBJECT is defined in a .cpp file, so the code moc generates for it has to
// be included here, after the class.
NULLVANE_GUI_TEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
