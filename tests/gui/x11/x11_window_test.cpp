// The program's windows on a real X server with a window manager (a private
// Xvfb with openbox, see x_session.h), over the real drive table, format
// service and wipe engine on image drives this test makes. What is checked
// here is what the offscreen platform cannot show: the titles the window
// manager displays, outer sizes with the manager's frame, keyboard focus,
// and the program's own texts where a user reads them. Screenshots of each
// state go to <build>/screenshots/x11_*.png.

#include <signal.h>
#include "tests/support/window_controls.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QClipboard>
#include <QDir>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tests/gui/main/gui_test_support.h"
#include "platform/hive/hive.h"
#include "platform/system/system_platform.h"
#include "tests/support/modal_script.h"
#include "tests/support/program_windows.h"
#include "tests/support/test_support.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/cluster_spin_edit.h"
#include "ui/toolkit/hex_view.h"
#include "ui/toolkit/drive_list.h"
#include "ui/toolkit/skin.h"
#include "tests/gui/x11/x_session.h"

using nullvane::test::control;
using namespace nullvane;
using nullvane::test::ModalScript;
using nullvane::test::press;
using nullvane::test::ProgramWindows;

namespace {

constexpr int kLongWait = 60000;  // for anything a loaded machine may be slow at

// One property of a top-level window as the X server holds it.
QString xprop(const QWidget& window, const char* property) {
  QProcess p;
  p.start(QStringLiteral("xprop"),
          {QStringLiteral("-id"), QString::number(window.winId()), QString::fromLatin1(property)});
  if (!p.waitForFinished(30000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The title the window manager shows: _NET_WM_NAME, as UTF-8.
QString xTitle(const QWidget& window) {
  const QString line = xprop(window, "_NET_WM_NAME");
  const int quote = line.indexOf(QLatin1Char('"'));
  if (quote < 0 || !line.endsWith(QLatin1Char('"'))) return {};
  return line.mid(quote + 1, line.size() - quote - 2).replace(QStringLiteral("\\\""), QStringLiteral("\""));
}

// The window's outer size: its client area as the X server has it plus the
// frame the window manager declares around it (_NET_FRAME_EXTENTS).
std::optional<QSize> xOuterSize(const QWidget& window) {
  QProcess p;
  p.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window.winId())});
  if (!p.waitForFinished(30000)) return std::nullopt;
  const QString info = QString::fromUtf8(p.readAllStandardOutput());
  const auto width = QRegularExpression(QStringLiteral("Width: (\\d+)")).match(info);
  const auto height = QRegularExpression(QStringLiteral("Height: (\\d+)")).match(info);
  const auto extents = QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)"))
                           .match(xprop(window, "_NET_FRAME_EXTENTS"));
  if (!width.hasMatch() || !height.hasMatch() || !extents.hasMatch()) return std::nullopt;
  return QSize(width.captured(1).toInt() + extents.captured(1).toInt() + extents.captured(2).toInt(),
               height.captured(1).toInt() + extents.captured(3).toInt() + extents.captured(4).toInt());
}

// Waits until the window's outer size is `expected`; empty when it is, else
// what was last seen, for the failure message.
QString waitForOuterSize(const QWidget& window, QSize expected, int ms) {
  QElapsedTimer clock;
  clock.start();
  std::optional<QSize> seen;
  do {
    seen = xOuterSize(window);
    if (seen == expected) return {};
    QTest::qWait(50);
  } while (clock.elapsed() < ms);
  return seen ? QStringLiteral("outer size %1 x %2, client %3 x %4")
                    .arg(seen->width())
                    .arg(seen->height())
                    .arg(window.width())
                    .arg(window.height())
              : QStringLiteral("no size from the X server");
}

QString infoValue(const TfrmMain& w, const char* caption) {
  for (int row = 0; row < TfrmMain::kInfoRowSlots && w.infoCaption(row) != nullptr; ++row)
    if (w.infoCaption(row)->text() == QLatin1String(caption)) return w.infoValue(row)->text();
  return {};
}

// A window as the user sees it, with the frame and title bar the window
// manager draws around it.
void saveFramedScreenshot(const QWidget& window, const QString& name) {
  QDir().mkpath(QStringLiteral(NULLVANE_SCREENSHOT_DIR));
  const QRect frame = window.frameGeometry();
  const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  const QString path = QStringLiteral(NULLVANE_SCREENSHOT_DIR "/%1.png").arg(name);
  QVERIFY2(shot.save(path), qPrintable(QStringLiteral("could not write ") + path));
}

std::string sbinTool(const char* name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

class X11WindowTest : public QObject {
  Q_OBJECT

 public:
  explicit X11WindowTest(std::string unavailable) : FUnavailable(std::move(unavailable)) {}

 private:
  std::string FUnavailable;
  std::unique_ptr<test::TempDir> FDir;
  char FLetter = 0;
  std::string FImage;

  // An image drive of `megabytes`, attached as fixed; `prepare` may put a
  // file system on it first.
  void attach(int megabytes, const std::function<void(const std::string&)>& prepare = {}) {
    FDir = std::make_unique<test::TempDir>();
    FImage = (FDir->path() / "stick.img").string();
    test::makeSparseFile(FImage, static_cast<uint64_t>(megabytes) << 20);
    if (prepare) prepare(FImage);
    std::string error;
    FLetter = systemDrives().attachImage(FImage, 0, ImageKind::Fixed, &error);
    QVERIFY2(FLetter != 0, error.c_str());
    systemDrives().refresh();
  }

  void showAndSelect(ProgramWindows& ws, char letter) {
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main, kLongWait));
    ws.main.refreshDrives();
    const int row = control<ui::DriveList>(ws.main, "JvDriveList1")->rowOfDrive(letter);
    QVERIFY(row >= 0);
    QListWidgetItem* item = control<ui::DriveList>(ws.main, "JvDriveList1")->item(row);
    control<ui::DriveList>(ws.main, "JvDriveList1")->scrollToItem(item);
    QTest::mouseClick(control<ui::DriveList>(ws.main, "JvDriveList1")->viewport(), Qt::LeftButton, {},
                      control<ui::DriveList>(ws.main, "JvDriveList1")->visualItemRect(item).center());
    QTRY_COMPARE_WITH_TIMEOUT(control<ui::DriveList>(ws.main, "JvDriveList1")->Drive(), letter, kLongWait);
  }

  // Whether the image drive holds the job's scratch directory now.
  bool scratchLeft() {
    std::string error;
    const auto info = systemDrives().find(FLetter);
    if (!info) return false;
    auto files = openVolumeFiles(*info, &error);
    if (!files) return false;
    const auto root = files->list("");
    if (!root) return false;
    for (const auto& entry : *root)
      if (entry.name == "$nullvane") return true;
    return false;
  }

  // A 35-pass wipe of a 24 MiB image, started and filling: long enough to
  // be stopped in the middle.
  void startLongWipe(ProgramWindows& ws, ModalScript& script) {
    attach(24);
    skipPages(ws, true, true, true);
    ws.wizard.cmbAlg->setItemIndex(6);
    showAndSelect(ws, FLetter);
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ws.main.WipeRunning(), kLongWait);
    QVERIFY(systemHive().valueExists(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue));
  }

  void skipPages(ProgramWindows& ws, bool fileSystem, bool pattern, bool confirmation) {
    ws.settings.cFileSystem->setChecked(fileSystem);
    ws.settings.cErasingPattern->setChecked(pattern);
    ws.settings.cConfirmation->setChecked(confirmation);
    ws.settings.eVolumeLabel->setText(QStringLiteral("Blank Disk"));
    ws.wizard.FileSystem->setItemIndex(1);  // FAT suits a small image
    ws.wizard.cmbAlg->setItemIndex(0);
    ws.wizard.OptQuickFmt->setChecked(true);
  }

  // The frame's place on the screen as the X server has it: the client's
  // root position less the frame the window manager declares.
  std::optional<QRect> xFrameRect(const QWidget& window) {
    QProcess p;
    p.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window.winId())});
    if (!p.waitForFinished(30000)) return std::nullopt;
    const QString info = QString::fromUtf8(p.readAllStandardOutput());
    const auto x = QRegularExpression(QStringLiteral("Absolute upper-left X: +(-?\\d+)")).match(info);
    const auto y = QRegularExpression(QStringLiteral("Absolute upper-left Y: +(-?\\d+)")).match(info);
    const auto w = QRegularExpression(QStringLiteral("Width: (\\d+)")).match(info);
    const auto h = QRegularExpression(QStringLiteral("Height: (\\d+)")).match(info);
    const auto e = QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)"))
                       .match(xprop(window, "_NET_FRAME_EXTENTS"));
    if (!x.hasMatch() || !y.hasMatch() || !w.hasMatch() || !h.hasMatch() || !e.hasMatch()) return std::nullopt;
    const int left = e.captured(1).toInt(), right = e.captured(2).toInt(), top = e.captured(3).toInt(),
              bottom = e.captured(4).toInt();
    return QRect(x.captured(1).toInt() - left, y.captured(1).toInt() - top, w.captured(1).toInt() + left + right,
                 h.captured(1).toInt() + top + bottom);
  }

  // Shows a fresh set of windows with the stored placement and answers
  // where the window manager put the main window's frame, once it has.
  std::optional<QRect> placedFrame(const QString& screenshot, const std::function<bool(const QRect&)>& placed) {
    ProgramWindows ws(systemDrives(), true);
    ws.main.show();
    if (!QTest::qWaitForWindowExposed(&ws.main, kLongWait)) return std::nullopt;
    std::optional<QRect> frame;
    QElapsedTimer clock;
    clock.start();
    // Settled: the frame is declared and the outer size is the design's.
    while (((frame = xFrameRect(ws.main)), !frame || frame->size() != QSize(767, 561) || !placed(*frame)) &&
           clock.elapsed() < kLongWait)
      QTest::qWait(50);
    saveFramedScreenshot(ws.main, screenshot);
    ws.main.close();
    return frame;
  }

 private slots:
  void initTestCase() {
    if (!FUnavailable.empty()) QSKIP(("no X session for the window tests: " + FUnavailable).c_str());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }

  void cleanup() {
    if (FLetter != 0) {
      std::string error;
      systemDrives().detachImage(FLetter, &error);
      FLetter = 0;
    }
    FDir.reset();
  }

  void titlesAreExactlyTheCaptions() {
    ProgramWindows ws(systemDrives(), true);
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main, kLongWait));
    QTRY_COMPARE_WITH_TIMEOUT(xTitle(ws.main), QStringLiteral("Nullvane  - Portable"), kLongWait);
    const auto shownTitle = [](QWidget& window) {
      window.show();
      if (!QTest::qWaitForWindowExposed(&window, kLongWait)) return QString();
      QString title;
      QElapsedTimer clock;
      clock.start();
      while ((title = xTitle(window)).isEmpty() && clock.elapsed() < kLongWait) QTest::qWait(50);
      window.hide();
      return title;
    };
    QVERIFY(ws.wizard.preparePages(false, false, false));
    QCOMPARE(shownTitle(ws.wizard), QStringLiteral("Wiping Disk"));
    QCOMPARE(shownTitle(ws.settings), QStringLiteral("Settings"));
    QCOMPARE(shownTitle(ws.viewer), QStringLiteral("View Disk Data"));
    ws.about.PrepareAboutBox();
    QCOMPARE(shownTitle(ws.about), QStringLiteral("About"));
    ws.about.PrepareLicenceView();
    QCOMPARE(shownTitle(ws.about), QStringLiteral("Licence"));
  }

  // About, the wizard and Settings are fixed-size dialogs: the window
  // manager offers neither minimise nor maximise for them (the licence view
  // is a window of its own the user may resize).
  void fixedDialogsOfferNoMinimiseOrMaximise() {
    ProgramWindows ws(systemDrives(), true);
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main, kLongWait));
    const auto allowed = [](QWidget& window) {
      window.show();
      if (!QTest::qWaitForWindowExposed(&window, kLongWait)) return QStringLiteral("never shown");
      QString actions;
      QElapsedTimer clock;
      clock.start();
      while (!(actions = xprop(window, "_NET_WM_ALLOWED_ACTIONS")).contains(QStringLiteral("_NET_WM_ACTION_CLOSE")) &&
             clock.elapsed() < kLongWait)
        QTest::qWait(50);
      return actions;
    };
    QVERIFY(ws.wizard.preparePages(false, false, false));
    ws.about.PrepareAboutBox();
    for (QWidget* dialog : std::initializer_list<QWidget*>{&ws.about, &ws.wizard, &ws.settings}) {
      const QString actions = allowed(*dialog);
      const QString name = dialog->objectName() + QStringLiteral(": ");
      QVERIFY2(actions.contains(QStringLiteral("_NET_WM_ACTION_CLOSE")), qPrintable(name + actions));
      QVERIFY2(!actions.contains(QStringLiteral("MAXIMIZE")), qPrintable(name + actions));
      QVERIFY2(!actions.contains(QStringLiteral("_NET_WM_ACTION_RESIZE")), qPrintable(name + actions));
      // The window asks for no minimise and no maximise, both as functions
      // and as title-bar buttons, which window managers that read the Motif
      // hints follow. Openbox 3.6 reads only the title and frame from them
      // and keeps its minimise button on every dialog-type window, and a
      // window that called itself a toolbar or menu to lose it would be
      // undecorated or misplaced elsewhere.
      const QString motif = xprop(*dialog, "_MOTIF_WM_HINTS");
      const auto hints = QRegularExpression(QStringLiteral("= (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+)")).match(motif);
      QVERIFY2(hints.hasMatch(), qPrintable(name + motif));
      bool ok = false;
      const uint flags = hints.captured(1).toUInt(&ok, 16);
      const uint functions = hints.captured(2).toUInt(&ok, 16);
      const uint decorations = hints.captured(3).toUInt(&ok, 16);
      QVERIFY2((flags & 0x1) != 0, qPrintable(name + motif));       // functions given
      QVERIFY2((functions & 0x1) == 0, qPrintable(name + motif));   // not "all"
      QVERIFY2((functions & 0x8) == 0, qPrintable(name + motif));   // no minimising
      QVERIFY2((functions & 0x10) == 0, qPrintable(name + motif));  // no maximising
      QVERIFY2((functions & 0x20) != 0, qPrintable(name + motif));  // closing
      QVERIFY2((flags & 0x2) != 0, qPrintable(name + motif));  // decorations given
      QVERIFY2((decorations & 0x1) == 0, qPrintable(name + motif));   // not "all"
      QVERIFY2((decorations & 0x20) == 0, qPrintable(name + motif));  // no minimise button
      QVERIFY2((decorations & 0x40) == 0, qPrintable(name + motif));  // no maximise button
      saveFramedScreenshot(*dialog, QStringLiteral("x11_framed_") + dialog->objectName());
      dialog->hide();
    }
  }

  // 767 x 561, 393 x 269 and 600 x 500 are outer sizes: the window
  // manager's frame is part of them.
  void outerSizesIncludeTheFrame() {
    // A first start: no placement stored by the windows of earlier tests.
    const std::string options = "Software\\Nullvane\\Options";
    for (const auto& [name, value] : systemHive().values(options))
      if (name.rfind("NormPos", 0) == 0 || name.rfind("MinMaxPos", 0) == 0) systemHive().deleteValue(options, name);
    ProgramWindows ws(systemDrives(), true);
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main, kLongWait));
    QTRY_VERIFY_WITH_TIMEOUT(!xprop(ws.main, "_NET_FRAME_EXTENTS").contains(QStringLiteral("not found")), kLongWait);
    QString problem = waitForOuterSize(ws.main, QSize(767, 561), kLongWait);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The window manager holds the minimum: a smaller request leaves it at 767 x 561.
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("windowsize"), QString::number(ws.main.winId()), QStringLiteral("300"),
                       QStringLiteral("200")});
    QTest::qWait(300);
    problem = waitForOuterSize(ws.main, QSize(767, 561), kLongWait);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    test::saveScreenshot(ws.main, QStringLiteral("x11_main_window"));

    ws.about.PrepareAboutBox();
    ws.about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.about, kLongWait));
    problem = waitForOuterSize(ws.about, QSize(393, 269), kLongWait);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    test::saveScreenshot(ws.about, QStringLiteral("x11_about"));
    ws.about.hide();
    ws.about.PrepareLicenceView();
    ws.about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.about, kLongWait));
    problem = waitForOuterSize(ws.about, QSize(600, 500), kLongWait);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    test::saveScreenshot(ws.about, QStringLiteral("x11_licence"));
    ws.about.hide();
  }

  // The main window comes back where it was, frame and all, and never with
  // its title bar off the screen, under a real window manager.
  void placementIsRestoredWithTheFrame() {
    const std::string options = "Software\\Nullvane\\Options";
    for (const auto& [name, value] : systemHive().values(options))
      if (name.rfind("NormPos", 0) == 0 || name.rfind("MinMaxPos", 0) == 0) systemHive().deleteValue(options, name);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const auto onScreen = [screen](const QRect& frame) { return screen.contains(frame); };
    const auto first = placedFrame(QStringLiteral("x11_placement_first_start"), onScreen);
    QVERIFY(first);
    QVERIFY2(screen.contains(*first), qPrintable(QStringLiteral("first start: %1,%2").arg(first->x()).arg(first->y())));
    const auto second = placedFrame(QStringLiteral("x11_placement_second_start"),
                                    [&](const QRect& frame) { return frame.topLeft() == first->topLeft(); });
    QVERIFY(second);
    QCOMPARE(second->topLeft(), first->topLeft());
    QCOMPARE(second->size(), QSize(767, 561));
    // A stored place: the frame's top-left goes there.
    const QString norm = QStringLiteral("120,90,887,651");
    QVERIFY(systemHive().writeString(options, "NormPos", norm.toStdString()));
    for (const auto& [name, value] : systemHive().values(options))
      if (name.rfind("NormPos(", 0) == 0) systemHive().deleteValue(options, name);
    const auto stored = placedFrame(QStringLiteral("x11_placement_stored"),
                                    [](const QRect& frame) { return frame.topLeft() == QPoint(120, 90); });
    QVERIFY(stored);
    QCOMPARE(stored->topLeft(), QPoint(120, 90));
    // A place off every screen comes back onto one, title bar and all.
    QVERIFY(systemHive().writeString(options, "NormPos", "-500,-400,267,161"));
    for (const auto& [name, value] : systemHive().values(options))
      if (name.rfind("NormPos(", 0) == 0) systemHive().deleteValue(options, name);
    const auto off = placedFrame(QStringLiteral("x11_placement_off_screen"), onScreen);
    QVERIFY(off);
    QVERIFY2(screen.contains(*off), qPrintable(QStringLiteral("placed at %1,%2").arg(off->x()).arg(off->y())));
  }

  // An NTFS label made to look like another drive in markup is shown as the
  // text it is, and the last question names the image and its size.
  void markupLabelAndTheConfirmation() {
    const std::string mkntfs = sbinTool("mkntfs");
    if (mkntfs.empty()) QSKIP("needs mkntfs (ntfs-3g)");
    attach(8, [&](const std::string& image) {
      const auto made = test::runCommand({mkntfs, "-Q", "-F", "-L", "DATA (E:)<b></b><!--", image});
      QVERIFY2(made.exitCode == 0, made.output.c_str());
    });
    ProgramWindows ws(systemDrives(), true);
    skipPages(ws, true, true, true);
    showAndSelect(ws, FLetter);
    const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
    QCOMPARE(control<QLabel>(ws.main, "labDiskname")->textFormat(), Qt::PlainText);
    QCOMPARE(control<QLabel>(ws.main, "labDiskname")->text(), QStringLiteral("DATA (E:)<B></B><!--  (") + d + ")");
    test::saveScreenshot(ws.main, QStringLiteral("x11_markup_label"));

    ModalScript script;
    script.then([&](QWidget* modal) {
      test::saveScreenshot(*modal, QStringLiteral("x11_confirmation"));
      press(modal, QMessageBox::Cancel);
    });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(script.done(), kLongWait);
    QCOMPARE(script.boxTexts, QStringList{QStringLiteral("Are you sure to format and secure erase drive "
                                                         "DATA (E:)<B></B><!--  (") +
                                          d + ") on " + QString::fromStdString(FImage) + ", 8 MiB?"});
    QCOMPARE(script.boxFormats, QList<Qt::TextFormat>{Qt::PlainText});
    QCOMPARE(control<QTableWidget>(ws.main, "ListView1")->rowCount(), 0);  // Cancel: nothing happened
  }

  // The typed confirmation is empty at every opening of the wizard.
  void confirmationBoxEmptyAtEveryOpening() {
    attach(4);
    ProgramWindows ws(systemDrives(), true);
    skipPages(ws, true, true, false);
    showAndSelect(ws, FLetter);
    ModalScript script;
    script.then([&](QWidget* modal) {
      QCOMPARE(modal, static_cast<QWidget*>(&ws.wizard));
      QCOMPARE(ws.wizard.edConfirm->text(), QString());
      QTest::keyClicks(ws.wizard.edConfirm, QStringLiteral("ERASE ALL"));
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Finish), Qt::LeftButton);
    });
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Cancel); });
    script.then([&](QWidget* modal) {
      QCOMPARE(modal, static_cast<QWidget*>(&ws.wizard));
      test::saveScreenshot(ws.wizard, QStringLiteral("x11_wizard_confirmation_empty"));
      QCOMPARE(ws.wizard.edConfirm->text(), QString());
      QTest::mouseClick(ws.wizard.JvWizard1->button(WizardButton::Cancel), Qt::LeftButton);
    });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(script.done(), kLongWait);
  }

  // The volume that holds the running system is refused at "Wipe Disk".
  void systemDriveRefusedAtWipeDisk() {
    systemDrives().refresh();
    std::optional<DriveInfo> system;
    for (const DriveInfo& drive : systemDrives().drives())
      if (drive.systemVolume) system = drive;
    if (!system) QSKIP("this machine lists no drive for the volume mounted at /");
    ProgramWindows ws(systemDrives(), true);
    skipPages(ws, false, false, false);
    showAndSelect(ws, system->letter);
    ModalScript script;
    QWidget* seen = nullptr;
    script.then([&](QWidget* modal) {
      seen = modal;
      test::saveScreenshot(*modal, QStringLiteral("x11_system_drive_refused"));
      press(modal, QMessageBox::Ok);
    });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(script.done(), kLongWait);
    QVERIFY(seen != &ws.wizard);
    QCOMPARE(script.boxTexts, QStringList{QString(QLatin1Char(system->letter)) +
                                          ":\\ holds the running system and cannot be formatted"});
    QVERIFY(!ws.wizard.isVisible());
  }

  // After a wipe the panel shows the new volume.
  void panelAfterAWipe() {
    if (sbinTool("mkfs.fat").empty()) QSKIP("needs mkfs.fat (dosfstools)");
    attach(4);
    ProgramWindows ws(systemDrives(), true);
    skipPages(ws, true, true, true);
    showAndSelect(ws, FLetter);
    ModalScript script;
    script.then([&](QWidget* modal) { press(modal, QMessageBox::Yes); });
    QTest::mouseClick(control<QToolButton>(ws.main, "bStartWipe"), Qt::LeftButton);
    QVERIFY(ws.main.waitForJobEnd(kLongWait));
    const QString d = QString(QLatin1Char(FLetter)) + QLatin1Char(':');
    QTRY_COMPARE_WITH_TIMEOUT(control<QLabel>(ws.main, "labDiskname")->text(), QStringLiteral("BLANK DISK  (") + d + ")", kLongWait);
    QCOMPARE(infoValue(ws.main, "Volume Label:"), QStringLiteral("BLANK DISK"));
    QCOMPARE(infoValue(ws.main, "Filesystem:"), QStringLiteral("FAT"));
    // The last line of the log is shown whole.
    QTableWidgetItem* last = control<QTableWidget>(ws.main, "ListView1")->item(control<QTableWidget>(ws.main, "ListView1")->rowCount() - 1, 0);
    QCOMPARE(last->text(), QStringLiteral("Completed. "));
    QVERIFY(control<QTableWidget>(ws.main, "ListView1")->viewport()->rect().contains(control<QTableWidget>(ws.main, "ListView1")->visualItemRect(last)));
    test::saveScreenshot(ws.main, QStringLiteral("x11_panel_after_wipe"));
  }

  // One job through every phase, as the format and the job hand their
  // figures to the window (a full format of 1 GB, 3 writes per block and the
  // read-back): the status bar names each phase in order, and the bar and
  // the tray's tooltip show the same share of the whole job at the same moment; the
  // share never goes back and stays below 100 while the job runs.
  void theStatusBarAndTheTrayTellOneProgressStory() {
    ProgramWindows ws(systemDrives(), true);
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main, kLongWait));
    const int64_t MB = 1000000;
    const int64_t free = 980 * MB;
    std::vector<WipeStatus> steps = {{WipePhase::Formatting, 0, 0, 0, 100}};
    for (int p = 0; p <= 100; p += 25) steps.push_back({WipePhase::Zeroing, 0, 0, p, 100});
    for (int p = 0; p <= 100; p += 50) steps.push_back({WipePhase::Formatting, 0, 0, p, 100});
    for (int k = 0; k <= 8; ++k) steps.push_back({WipePhase::Erasing, 1, 3, free * k / 8, free});
    steps.push_back({WipePhase::ErasingUnusedAreas});
    steps.push_back({WipePhase::ErasingUnusedAreas, 0, 0, 1, 1});
    steps.push_back({WipePhase::Verifying, 0, 0, 0, 4 * MB});
    steps.push_back({WipePhase::Verifying, 0, 0, 4 * MB, 4 * MB});
    steps.push_back({WipePhase::Removing});
    ws.main.setWipePlan({1000 * MB, true, 3, true});
    QStringList phases;
    int last = 0;
    bool shot = false;
    for (const WipeStatus& step : steps) {
      if (step.phase == WipePhase::Erasing && !ws.main.WipeRunning()) {
        ws.main.setProgressMax(1000);
        ws.main.setWipeRunning(true);
      }
      ws.main.setWipeStatus(step);
      // The job moves the bar in its own units; the bar shows the job's share.
      if (step.phase == WipePhase::Erasing) ws.main.setProgressPosition(static_cast<int32_t>(step.bytesDone * 1000 / free));
      QCoreApplication::processEvents();
      const QString line = control<QLabel>(ws.main, "StatusPanel2")->text();
      const auto share = QRegularExpression(QStringLiteral("^([^,:]+)[^:]*: (\\d+)%")).match(line);
      QVERIFY2(share.hasMatch(), qPrintable(line));
      const int percent = share.captured(2).toInt();
      QVERIFY2(percent >= last, qPrintable(line));
      QVERIFY2(percent < 100, qPrintable(line));
      last = percent;
      if (phases.isEmpty() || phases.back() != share.captured(1)) phases << share.captured(1);
      QCOMPARE(control<QSystemTrayIcon>(ws.main, "JvTrayIcon1")->toolTip(), QString::number(percent) + QStringLiteral("% completed.\n") + line);
      QCOMPARE(control<QProgressBar>(ws.main, "ProgressBar")->value() * 100 / control<QProgressBar>(ws.main, "ProgressBar")->maximum(), percent);
      if (!shot && step.phase == WipePhase::Erasing && step.bytesDone * 2 >= free) {
        test::saveScreenshot(ws.main, QStringLiteral("x11_progress_erasing"));
        shot = true;
      }
    }
    QCOMPARE(phases, (QStringList{"Formatting", "Zeroing", "Formatting", "Erasing", "Erasing unused areas", "Verifying",
                                  "Removing the fill files"}));
    QVERIFY2(last >= 98, "the removal is the last step");
    ws.main.setWipeStatus(WipeStatus{});
    ws.main.setWipeRunning(false);
    QVERIFY(control<QLabel>(ws.main, "StatusPanel2")->text().isEmpty());
  }

  // A line break pasted into the Volume Label box is taken out, and every
  // value of the dialog is saved.
  void settingsSaveWithAPastedLineBreak() {
    ProgramWindows ws(systemDrives(), true);
    ws.settings.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.settings, kLongWait));
    ws.settings.cConfirmation->setChecked(true);
    ws.settings.eVolumeLabel->clear();
    ws.settings.eVolumeLabel->setFocus();
    QApplication::clipboard()->setText(QStringLiteral("Spare\nDisk"));
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(), QStringLiteral("Spare\nDisk"), kLongWait);
    QTest::keyClick(ws.settings.eVolumeLabel, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(ws.settings.eVolumeLabel->text(), QStringLiteral("SpareDisk"));
    test::saveScreenshot(ws.settings, QStringLiteral("x11_settings_pasted_label"));
    ws.settings.close();
    HiveRegistry reread(HiveRegistry::defaultPath());
    const auto label = reread.readValue("Software\\Nullvane\\Options", "eVolumeLabel_Text");
    const auto confirmation = reread.readValue("Software\\Nullvane\\Options", "cConfirmation_Checked");
    QVERIFY(label && confirmation);
    QCOMPARE(std::get<std::string>(*label), std::string("SpareDisk"));
    QCOMPARE(std::get<std::string>(*confirmation), std::string("True"));
  }

  // SIGTERM (a logout), SIGHUP and SIGINT during a wipe act as Stop: the
  // program ends only once the fill files and the policy value are gone.
  void stopSignalsDuringAWipe_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringLiteral("SIGHUP");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
  }
  void stopSignalsDuringAWipe() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    if (sbinTool("mkfs.fat").empty()) QSKIP("needs mkfs.fat (dosfstools)");
    ProgramWindows ws(systemDrives(), true);
    ws.main.watchStopSignals();
    int quits = 0;
    bool policyAtQuit = true;
    bool scratchAtQuit = true;
    bool aliveAtQuit = true;
    QObject::connect(&ws.main, &TfrmMain::quitRequested, &ws.main, [&] {
      ++quits;
      policyAtQuit = systemHive().valueExists(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue);
      scratchAtQuit = scratchLeft();
      aliveAtQuit = ws.main.jobAlive();
    });
    ModalScript script;
    startLongWipe(ws, script);
    // Without the route the signal would end this process here and now.
    ::raise(signal);
    QTRY_COMPARE_WITH_TIMEOUT(quits, 1, kLongWait);
    QVERIFY(!aliveAtQuit);
    QVERIFY2(!policyAtQuit, "the policy value was left behind");
    QVERIFY2(!scratchAtQuit, "the fill files were left behind");
    const QStringList lines = test::logLines(ws.main);
    QVERIFY2(lines.contains(QStringLiteral("Stopping the wipe: the program was asked to end (") + name + ") "),
             qPrintable(lines.join('|')));
    QCOMPARE(lines.count(QStringLiteral("Canceled. ")), 1);
    test::saveScreenshot(ws.main, QStringLiteral("x11_stopped_by_") + name.toLower());
  }

  // With nothing running a stop signal ends the program at once.
  void aStopSignalWhenIdleEndsAtOnce() {
    ProgramWindows ws(systemDrives(), true);
    ws.main.watchStopSignals();
    int quits = 0;
    QObject::connect(&ws.main, &TfrmMain::quitRequested, &ws.main, [&] { ++quits; });
    ws.main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.main, kLongWait));
    ::raise(SIGTERM);
    QTRY_COMPARE_WITH_TIMEOUT(quits, 1, kLongWait);
    QCOMPARE(control<QTableWidget>(ws.main, "ListView1")->rowCount(), 0);
  }

  // The program itself, told to end by a signal as at logout: it ends as a
  // program that was asked to, not as one the signal killed.
  void theProgramEndsCleanlyOnSigterm() {
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(NULLVANE_PROGRAM), {});
    QVERIFY2(program.waitForStarted(kLongWait), qPrintable(program.errorString()));
    // Its window is up once the window manager lists a window of its process.
    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--pid"),
                                             QString::number(program.processId()), QStringLiteral("--name"),
                                             QStringLiteral("Nullvane  - Portable")});
    QVERIFY(search.waitForFinished(kLongWait));
    QCOMPARE(search.exitCode(), 0);
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(kLongWait));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
  }

  // The close guard offers to stop the wipe and close: the window goes once
  // the fill files are gone.
  void closeDuringAWipeOffersToStopAndClose() {
    if (sbinTool("mkfs.fat").empty()) QSKIP("needs mkfs.fat (dosfstools)");
    ProgramWindows ws(systemDrives(), true);
    ModalScript script;
    startLongWipe(ws, script);
    QStringList buttons;
    script.then([&](QWidget* modal) {
      for (QAbstractButton* b : modal->findChildren<QAbstractButton*>()) buttons << b->text();
      test::saveScreenshot(*modal, QStringLiteral("x11_close_during_wipe"));
      auto* stop = modal->findChild<QPushButton*>(QStringLiteral("StopAndClose"));
      QVERIFY(stop != nullptr);
      stop->click();
    });
    ws.main.close();
    QTRY_VERIFY_WITH_TIMEOUT(script.done(), kLongWait);
    QCOMPARE(script.boxTexts.last(), QStringLiteral("Wipe is still runing, please stop Wipe process first."));
    QVERIFY(buttons.contains(QStringLiteral("OK")));
    QVERIFY(buttons.contains(QStringLiteral("Stop Wipe and Close")));
    QTRY_VERIFY_WITH_TIMEOUT(!ws.main.isVisible(), kLongWait);
    QVERIFY(!ws.main.jobAlive());
    QVERIFY(!scratchLeft());
    QVERIFY(!systemHive().valueExists(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue));
    QCOMPARE(test::logLines(ws.main).count(QStringLiteral("Canceled. ")), 1);
  }

  // A keyboard user reaches the viewer's scroll bar and pages through the volume.
  void viewerScrollBarByKeyboard() {
    const std::string mkfs = sbinTool("mkfs.fat");
    if (mkfs.empty()) QSKIP("needs mkfs.fat (dosfstools)");
    attach(40, [&](const std::string& image) {
      // FAT32: its boot sector carries the sector count the bound is made from.
      const auto made = test::runCommand({mkfs, "-F", "32", "-n", "VIEW", image});
      QVERIFY2(made.exitCode == 0, made.output.c_str());
    });
    ProgramWindows ws(systemDrives(), true);
    showAndSelect(ws, FLetter);
    QVERIFY(ws.viewer.DCScroll->maximum() > 0);  // a FAT volume: the bound is set
    ws.viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ws.viewer, kLongWait));
    ws.viewer.activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(ws.viewer.isActiveWindow(), kLongWait);
    ws.viewer.btnClose->setFocus();
    for (int i = 0; i < 12 && QApplication::focusWidget() != ws.viewer.DCScroll; ++i)
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ws.viewer.DCScroll));
    QTest::keyClick(ws.viewer.DCScroll, Qt::Key_Right);
    QCOMPARE(ws.viewer.DCCluster->value(), 1);
    QTest::keyClick(ws.viewer.DCScroll, Qt::Key_PageDown);
    QCOMPARE(ws.viewer.DCCluster->value(), 1 + 1024);
    QTest::keyClick(ws.viewer.DCScroll, Qt::Key_Home);
    QCOMPARE(ws.viewer.DCCluster->value(), 0);
    // End is the volume's last cluster, and read.
    QTest::keyClick(ws.viewer.DCScroll, Qt::Key_End);
    const int bound = ws.viewer.DCScroll->maximum();
    QCOMPARE(int64_t{bound}, ws.viewer.RawDiskAccessComponent->TotalClusters());
    QCOMPARE(ws.viewer.DCCluster->value(), bound);
    QVERIFY(ws.viewer.ReadFailedPanel->isHidden());
    QTest::keyClick(ws.viewer.DCScroll, Qt::Key_PageDown);
    QCOMPARE(ws.viewer.DCCluster->value(), bound);
    QVERIFY(ws.viewer.labNotice->isHidden());
    test::saveScreenshot(ws.viewer, QStringLiteral("x11_viewer_scroll_focus"));

    // A cluster past the end, typed in Go to Cluster: said under the hex
    // view, and the last cluster stays in view; the next move takes the
    // words away.
    QTest::keyClick(ws.viewer.DCScroll, Qt::Key_Home);
    QTest::keyClick(ws.viewer.DCScroll, Qt::Key_Right);
    const QByteArray shown = ws.viewer.DCClusterContents->data();
    const QString past = QString::number(int64_t{bound} + 200000);
    ModalScript script;
    script.then([&](QWidget* modal) {
      auto* prompt = qobject_cast<QInputDialog*>(modal);
      QVERIFY(prompt != nullptr);
      prompt->setTextValue(past);
      prompt->accept();
    });
    QTest::mouseClick(ws.viewer.btnGo, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(script.done(), kLongWait);
    QTRY_VERIFY_WITH_TIMEOUT(ws.viewer.labNotice->isVisible(), kLongWait);
    QCOMPARE(ws.viewer.labNotice->text(), QStringLiteral("Cluster %1 is out of range: drive %2: has clusters 0 to %3.")
                                              .arg(past)
                                              .arg(QChar::fromLatin1(FLetter))
                                              .arg(bound));
    QCOMPARE(ws.viewer.DCCluster->value(), 1);
    QCOMPARE(ws.viewer.DCScroll->value(), 1);
    QCOMPARE(ws.viewer.DCClusterContents->data(), shown);
    // In sight: inside the window, clear of the hex view and the scroll bar.
    QVERIFY(ws.viewer.rect().contains(ws.viewer.labNotice->geometry()));
    QVERIFY(!ws.viewer.labNotice->geometry().intersects(ws.viewer.DCClusterContents->geometry()));
    QVERIFY(!ws.viewer.labNotice->geometry().intersects(ws.viewer.DCScroll->geometry()));
    test::saveScreenshot(ws.viewer, QStringLiteral("x11_viewer_out_of_range"));
    QTest::mouseClick(ws.viewer.BitBtn1, Qt::LeftButton);
    QCOMPARE(ws.viewer.DCCluster->value(), 2);
    QVERIFY(ws.viewer.labNotice->isHidden());
    ws.viewer.hide();
  }
};

int main(int argc, char** argv) {
  // The hive and drive letters of the user who runs the tests are never touched.
  QTemporaryDir configHome;
  if (!configHome.isValid()) return 2;
  qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
  nullvane::test::XSession session;
  qputenv("QT_QPA_PLATFORM", session.running() ? "xcb" : "offscreen");
  QApplication app(argc, argv);
  nullvane::ui::setUpApplication(app, QStringLiteral(NULLVANE_APP_ID));
  std::string unavailable = session.problem();
  if (session.running() && !session.waitForWindowManager(60000)) unavailable = session.problem();
  X11WindowTest test(unavailable);
  // Each function waits on an X server that may be slow on a loaded machine.
  if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT")) qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
  return QTest::qExec(&test, argc, argv);
}

#include "x11_window_test.moc"
