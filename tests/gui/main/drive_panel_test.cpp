// The drive panel: which drives are listed and how they are named, the
// selection handler with its name label and the picture rule, rebuilds that
// keep the current drive, and the 41 information-row slots.

#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <QToolButton>
#include "tests/support/window_controls.h"

#include "gui_test_support.h"
#include "ui/toolkit/plain_text.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/drive_list.h"

using nullvane::test::control;
using nullvane::DriveType;
using nullvane::TfrmMain;
using nullvane::test::FakeDriveSource;

namespace {

// Joins the object names of the pictures not hidden, in the fixed order of the list below, so two
// pictures read "imgUSB+imgMem" and none gives an empty string. isHidden() looks at each label's
// own state, whatever its parents do.
QString shownPicture(const TfrmMain& w) {
  QStringList shown;
  for (QLabel* image : {control<QLabel>(w, "imgHD"), control<QLabel>(w, "imgUSB"), control<QLabel>(w, "imgZIP"), control<QLabel>(w, "imgFllopy"), control<QLabel>(w, "imgMem")})
    if (!image->isHidden()) shown << image->objectName();
  return shown.join(QLatin1Char('+'));
}

// Clicks the middle of the row, so the list changes through its own mouse handling and not through
// a setter. A failed QVERIFY here returns from this helper only; the calling test is marked failed
// but runs on.
void selectRow(TfrmMain& w, int row) {
  QListWidgetItem* item = control<nullvane::ui::DriveList>(w, "JvDriveList1")->item(row);
  QVERIFY(item != nullptr);
  // visualItemRect() answers in viewport coordinates, which is why the click goes to the viewport
  // and not to the list widget itself.
  const QRect r = control<nullvane::ui::DriveList>(w, "JvDriveList1")->visualItemRect(item);
  QTest::mouseClick(control<nullvane::ui::DriveList>(w, "JvDriveList1")->viewport(), Qt::LeftButton, {}, r.center());
}

}  // namespace

// Each case builds its own drive source and declares it before the window or list that reads it,
// so the source is destroyed last. A slot ending in _data fills the table for the slot of the same
// name, which QtTest then runs once per row.
class DrivePanelTest : public QObject {
  Q_OBJECT

 private slots:
  // The source hands over all nine drives in letter order. D (CD-ROM), F (remote) and I (no root
  // directory) are left out, so the rows are A, C, E, G, H, J and row 2 is E.
  void listsOnlyLocalKindsUnderShellNames() {
    FakeDriveSource drives;
    drives.add('A', DriveType::Removable, "", true);
    drives.add('C', DriveType::Fixed, "System");
    drives.add('D', DriveType::CdRom, "DVD");
    drives.add('E', DriveType::Removable);
    drives.add('F', DriveType::Remote, "share");
    drives.add('G', DriveType::RamDisk);
    drives.add('H', DriveType::Unknown);
    drives.add('I', DriveType::NoRootDir);
    drives.add('J', DriveType::Fixed, "  Backup  ");
    nullvane::ui::DriveList list(drives);
    QStringList names;
    for (int row = 0; row < list.count(); ++row) names << list.item(row)->text();
    // A label is trimmed but keeps its case, so "  Backup  " becomes "Backup (J:)". A drive
    // without one is named after its kind, and A:, added with the floppy flag, gets the floppy
    // name.
    QCOMPARE(names, (QStringList{"Floppy Disk Drive (A:)", "System (C:)", "Removable Disk (E:)",
                                 "RAM Disk (G:)", "Unknown Drive (H:)", "Backup (J:)"}));
    QCOMPARE(list.driveAt(2), 'E');
    // Looking a drive up by letter ignores case. A drive the list leaves out, such as the CD-ROM
    // D:, answers -1 just like a letter that does not exist.
    QCOMPARE(list.rowOfDrive('e'), 2);
    QCOMPARE(list.rowOfDrive('D'), -1);
    QCOMPARE(list.sizeHintForRow(0), 53 + nullvane::ui::DriveList::kNameLineHeight);
  }

  // Drives that share a name are told apart by the size under it.
  void eachRowShowsItsDrivesSize() {
    FakeDriveSource drives;
    drives.add('D', DriveType::Fixed, "BLANK DISK");
    drives.add('E', DriveType::Fixed, "BLANK DISK");
    drives.add('F', DriveType::Removable);
    drives.drives['D'].sizeBytes = 8ull << 20;
    drives.drives['E'].sizeBytes = 1536ull << 20;
    nullvane::ui::DriveList list(drives);
    // The size is kept under its own item role, apart from the item's text, so text() stays the
    // name alone.
    const auto sizeLine = [&](int row) { return list.item(row)->data(nullvane::ui::DriveList::kSizeRole).toString(); };
    QCOMPARE(sizeLine(0), QStringLiteral("8 MiB"));
    // 1536 MiB divided by 1024 is 1.5 GiB; the unit steps up once the size reaches the next one.
    QCOMPARE(sizeLine(1), QStringLiteral("1.5 GiB"));
    QCOMPARE(sizeLine(2), QString());  // no medium: no size to show
  }

  void currentDriveAtCreationIsTheWorkingDirectorysDrive() {
    FakeDriveSource drives;
    drives.add('C', DriveType::Fixed);
    drives.add('D', DriveType::Fixed);
    // Both mount points contain the working directory. D: must win because its mount point is the
    // closer match, although C: is listed first.
    drives.drives['C'].mountPoint = "/";
    drives.drives['D'].mountPoint = QDir::currentPath().toStdString();
    nullvane::ui::DriveList list(drives);
    QCOMPARE(list.Drive(), 'D');
    // E: has no mount point, so nothing matches the working directory and the one listed drive
    // becomes current anyway. With no drives at all the current letter is '\0'.
    FakeDriveSource none;
    none.add('E', DriveType::Removable);
    nullvane::ui::DriveList other(none);
    QCOMPARE(other.Drive(), 'E');
    FakeDriveSource empty;
    nullvane::ui::DriveList nothing(empty);
    QCOMPARE(nothing.Drive(), '\0');
    QCOMPARE(nothing.driveCount(), 0);
  }

  // The columns run from the input (letter, kind, raw label) to what the window must show:
  // caption, visible pictures and the left edge of the name. The kind travels as an int and is
  // cast back in the test.
  void pictureAndNameByKind_data() {
    QTest::addColumn<char>("letter");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("pictures");
    QTest::addColumn<int>("nameLeft");
    // The caption upper-cases the label and puts two spaces before the letter, "SYSTEM  (C:)",
    // where the list row has the label as given and one space.
    QTest::newRow("fixed C: lower-case name") << 'C' << int(DriveType::Fixed) << "system"
                                              << "SYSTEM  (C:)" << "imgHD" << 176;
    // A removable drive other than A: or B: shows two pictures, and its name starts at x 300 where
    // the rows with one picture have 176.
    QTest::newRow("removable E: without name") << 'E' << int(DriveType::Removable) << ""
                                               << "Removable Disk  (E:)" << "imgUSB+imgMem" << 300;
    // The floppy flag is not set in these rows, so the floppy picture follows from the removable
    // kind together with letter A or B.
    QTest::newRow("removable A:") << 'A' << int(DriveType::Removable) << "" << "Removable Disk  (A:)"
                                  << "imgFllopy" << 176;
    QTest::newRow("removable B: with name") << 'B' << int(DriveType::Removable) << "Disk1"
                                            << "DISK1  (B:)" << "imgFllopy" << 176;
    // The letter alone does not decide: a fixed A: still gets the hard disk picture.
    QTest::newRow("fixed A:") << 'A' << int(DriveType::Fixed) << "" << "Local Disk  (A:)" << "imgHD"
                              << 176;
    // In the caption only removable drives have a fallback name of their own. An unlabelled RAM
    // disk or unknown drive reads "Local Disk" here, while its list row says "RAM Disk" or
    // "Unknown Drive".
    QTest::newRow("RAM disk") << 'R' << int(DriveType::RamDisk) << "" << "Local Disk  (R:)"
                              << "imgUSB" << 176;
    QTest::newRow("unknown") << 'U' << int(DriveType::Unknown) << "" << "Local Disk  (U:)" << "imgZIP"
                             << 176;
    QTest::newRow("stick with name") << 'F' << int(DriveType::Removable) << "Stick"
                                     << "STICK  (F:)" << "imgUSB+imgMem" << 300;
  }
  void pictureAndNameByKind() {
    QFETCH(char, letter);
    QFETCH(int, type);
    QFETCH(QString, label);
    QFETCH(QString, caption);
    QFETCH(QString, pictures);
    QFETCH(int, nameLeft);
    FakeDriveSource drives;
    drives.add(letter, static_cast<DriveType>(type), label.toStdString());
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Most rows declare no C:, so this also checks that the first show falls back to the only
    // drive there is.
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), letter);
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), caption);
    QCOMPARE(shownPicture(w), pictures);
    QCOMPARE(control<QLabel>(w, "labDiskname")->x(), nameLeft);
    QCOMPARE(control<QLabel>(w, "labDiskname")->y(), 112);
    // The volume name is the upper-cased label without any fallback: for an unlabelled drive it is
    // empty even though the caption says "Removable Disk".
    QCOMPARE(w.DriveVolumeName(letter), label.toUpper().toStdString());
  }

  void firstShowMakesCCurrentAndSelectsARow() {
    FakeDriveSource drives;
    drives.add('A', DriveType::Removable, "", true);
    drives.add('C', DriveType::Fixed, "win");
    drives.add('E', DriveType::Removable);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // A: comes first in the list, so taking row 0 would fail here; the first show must look for
    // C:.
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'C');
    // The current letter and the selected row are separate answers, so both are checked; -1 would
    // mean a current drive with no row marked.
    QVERIFY(w.SelectedDriveRow() != -1);
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QStringLiteral("WIN  (C:)"));
    QVERIFY(!w.StopRequested());
  }

  // The program's --select: the first show selects that drive instead of C:.
  void firstShowSelectsTheStartDriveWhenOneIsGiven() {
    FakeDriveSource drives;
    drives.add('C', DriveType::Fixed, "win");
    drives.add('D', DriveType::Fixed, "data");
    drives.add('E', DriveType::Removable, "demo");
    TfrmMain w(drives);
    // Must be set before show(), because the first show is what makes the selection.
    w.setStartDrive('E');
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'E');
    QCOMPARE(w.SelectedDriveRow(), control<nullvane::ui::DriveList>(w, "JvDriveList1")->rowOfDrive('E'));
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QStringLiteral("DEMO  (E:)"));
  }

  void userSelectionChangesTheDriveAndRefreshFollowsIt() {
    FakeDriveSource drives;
    drives.add('C', DriveType::Fixed, "win");
    drives.add('E', DriveType::Removable, "stick");
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Connected after the first show, so the window's own initial selection is not counted and the
    // click below must bring the count to exactly 1.
    QSignalSpy changes(control<nullvane::ui::DriveList>(w, "JvDriveList1"), &nullvane::ui::DriveList::Change);
    selectRow(w, 1);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'E');
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QStringLiteral("STICK  (E:)"));
    QCOMPARE(shownPicture(w), QStringLiteral("imgUSB+imgMem"));

    // Another volume comes: "Refresh" keeps the current drive and raises no change.
    drives.add('D', DriveType::Fixed, "new");
    // The window has scanned before this point, so only the difference is compared: one refresh
    // must cost one scan.
    const int scansBefore = drives.scans;
    control<QToolButton>(w, "bRefresh")->click();
    QCOMPARE(drives.scans, scansBefore + 1);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->count(), 3);
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'E');
    // Rows follow the letters, so the new D: pushes E: from row 1 to row 2. The selection must
    // follow the letter and not the row number.
    QCOMPARE(w.SelectedDriveRow(), 2);
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QStringLiteral("STICK  (E:)"));

    // The current drive's volume changes: the panel shows it as it now is.
    drives.drives['E'].label = "renamed";
    control<QToolButton>(w, "bRefresh")->click();
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'E');
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QStringLiteral("RENAMED  (E:)"));

    // The current drive goes away: no drive is current, nothing names it.
    drives.drives.erase('E');
    w.bRefreshClick();
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->count(), 2);
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), char(0));
    QCOMPARE(w.SelectedDriveRow(), -1);
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QString());
    QCOMPARE(shownPicture(w), QString());
    QVERIFY(w.infoCaption(0) != nullptr);
    // The notice takes slot 0 and slot 1 is empty, so the rows describing the lost drive must have
    // been cleared first.
    QCOMPARE(w.infoCaption(0)->text(), QStringLiteral("Drive E: is no longer present"));
    QVERIFY(w.infoCaption(1) == nullptr);
  }

  // A label is shown as the text it is: markup in it must not make the
  // caption, the confirmation or the tooltip name another drive.
  void markupInALabelIsShownAsText() {
    FakeDriveSource drives;
    drives.add('C', DriveType::Fixed, "win");
    // The label imitates another drive's caption, and its comment mark is never closed, so a rich
    // text reader would swallow the real "(M:)" added after it.
    drives.add('M', DriveType::Fixed, "DATA (E:)<b></b><!--");
    drives.drives['M'].source = "/dev/sdb1";
    // Sizes are shown in binary units: 16,000,000,000 / 1,073,741,824 is about 14.9 GiB.
    drives.drives['M'].sizeBytes = 16'000'000'000ULL;
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    selectRow(w, 1);
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'M');
    QCOMPARE(control<QLabel>(w, "labDiskname")->textFormat(), Qt::PlainText);
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QStringLiteral("DATA (E:)<B></B><!--  (M:)"));
    // Drawn as text, the whole caption takes room: as markup it would end at "(E:)".
    QVERIFY(control<QLabel>(w, "labDiskname")->sizeHint().width() >
            control<QLabel>(w, "labDiskname")->fontMetrics().horizontalAdvance(QStringLiteral("DATA (E:)<B></B><!--")));
    QCOMPARE(w.confirmationText(), QStringLiteral("Are you sure to format and secure erase drive "
                                                  "DATA (E:)<B></B><!--  (M:) on /dev/sdb1, 14.9 GiB?"));
    const QString tip = control<nullvane::ui::DriveList>(w, "JvDriveList1")->toolTipText(1);
    // The tooltip keeps the label's own case and single space, unlike the caption. The fake source
    // reports half the size as free: 8,000,000,000 bytes is about 7.45 GiB, shown as 7.5.
    QCOMPARE(tip, QStringLiteral("DATA (E:)<b></b><!-- (M:)\n/dev/sdb1, 14.9 GiB\n7.5 GiB free"));
    // Shown through Qt's tooltip, which takes anything that looks like markup as markup.
    const QString shown = nullvane::ui::plainToolTip(tip);
    QVERIFY(shown.contains(QStringLiteral("&lt;b&gt;&lt;/b&gt;&lt;!--")));
    QVERIFY(!shown.contains(QStringLiteral("<b>")));
    nullvane::test::saveScreenshot(w, QStringLiteral("main_window_markup_label"));
  }

  // The list's context menu and a dropped file attach an image; "Detach"
  // is offered for image drives only.
  void attachAndDetachFromTheList() {
    FakeDriveSource drives;
    drives.add('C', DriveType::Fixed, "win");
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Builds the menu for one row, copies the action texts and frees the menu, which the caller
    // owns. Row -1 stands for no row.
    const auto actionNames = [&](int row) {
      std::unique_ptr<QMenu> menu(w.driveListMenu(row));
      QStringList names;
      for (QAction* a : menu->actions()) names << a->text();
      return names;
    };
    QCOMPARE(actionNames(-1), QStringList{QStringLiteral("&Attach Disk Image…")});
    QCOMPARE(actionNames(0), QStringList{QStringLiteral("&Attach Disk Image…")});  // C: is no image

    // The fake source never opens the path, so the file need not exist. It gives out the first
    // free letter from D on, and the window makes the new drive current.
    const char letter = w.attachDiskImage(QStringLiteral("/images/stick.img"),
                                          nullvane::ui::DriveSource::ImageType::Removable);
    QCOMPARE(letter, 'D');
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'D');
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QStringLiteral("Removable Disk  (D:)"));
    const int row = control<nullvane::ui::DriveList>(w, "JvDriveList1")->rowOfDrive('D');
    QCOMPARE(actionNames(row), (QStringList{QStringLiteral("&Attach Disk Image…"), QStringLiteral("&Detach")}));
    {
      std::unique_ptr<QMenu> menu(w.driveListMenu(row));
      // "Detach" is the last action of an image row, as the names compared above show.
      menu->actions().last()->trigger();
    }
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->rowOfDrive('D'), -1);
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), char(0));  // the shown drive went with it

    // A file dropped on the list is offered as an image; the type is asked for.
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("dropped.img"));
    {
      QFile f(image);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.resize(1 << 20);
    }
    // Dropping the file opens a modal prompt that blocks sendEvent() below until it is answered.
    // The timer is therefore armed first and fires inside the prompt's own event loop.
    QTimer::singleShot(0, [] {
      auto* prompt = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      QVERIFY(prompt != nullptr);
      QCOMPARE(prompt->comboBoxItems(),
               (QStringList{QStringLiteral("Fixed disk"), QStringLiteral("Removable disk"), QStringLiteral("Floppy disk")}));
      // The answer chosen here is what the drive's type is checked against at the end of the case.
      prompt->setTextValue(QStringLiteral("Fixed disk"));
      prompt->accept();
    });
    // Both events keep only a pointer to this data, so it must outlive them.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(image)});
    const QPointF at = control<nullvane::ui::DriveList>(w, "JvDriveList1")->viewport()->rect().center();
    // The events are sent straight to the viewport, without a real drag. The enter event comes
    // first, as in a real drag, and must be accepted for a drop to follow.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(control<nullvane::ui::DriveList>(w, "JvDriveList1")->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(control<nullvane::ui::DriveList>(w, "JvDriveList1")->viewport(), &drop);
    // D: was freed by the detach above, so the dropped image gets the same letter again.
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'D');
    QCOMPARE(drives.drives['D'].source, QFileInfo(image).absoluteFilePath().toStdString());
    QCOMPARE(drives.drives['D'].type, DriveType::Fixed);
  }

  void driveThatVanishedWhileSelected() {
    FakeDriveSource drives;
    drives.add('C', DriveType::Fixed, "win");
    drives.add('E', DriveType::Removable, "stick");
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Done after the window has scanned, so E: keeps its row and can still be clicked, but its
    // kind now reads as unknown and its volume information is gone.
    drives.vanish('E');
    selectRow(w, 1);
    QCOMPARE(control<nullvane::ui::DriveList>(w, "JvDriveList1")->Drive(), 'E');
    // The label "stick" from the scan is not reused: the selection asks the source again and ends
    // in the unknown kind's caption and picture.
    QCOMPARE(control<QLabel>(w, "labDiskname")->text(), QStringLiteral("Local Disk  (E:)"));
    QCOMPARE(shownPicture(w), QStringLiteral("imgZIP"));
    QCOMPARE(w.DriveVolumeName('E'), std::string());
  }

  void informationRows() {
    FakeDriveSource drives;
    drives.add('C', DriveType::Fixed);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The first show may already have filled rows for C:, so the count starts from a cleared
    // panel.
    w.ClearDriveInfo();
    QCOMPARE(w.FirstFreeInfoRow(), 0);
    // A row with a caption and an empty value is set as a heading in bold. The row with both texts
    // empty further down still uses a slot, which makes four rows.
    w.AddDriveInfo("Boot Sector", "");
    w.AddDriveInfo("Bytes per sector:", "512");
    w.AddDriveInfo("", "");
    w.AddDriveInfo("Volume Name:", "DATA");
    QCOMPARE(w.FirstFreeInfoRow(), 4);
    QLabel* heading = w.infoCaption(0);
    QVERIFY(heading->font().bold());
    QCOMPARE(w.infoValue(0)->text(), QString());
    QVERIFY(!w.infoCaption(1)->font().bold());
    QCOMPARE(w.infoValue(1)->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(w.infoCaption(1)->palette().color(QPalette::WindowText), QColor(Qt::black));
    QCOMPARE(heading->pos(), QPoint(0, 4));
    QCOMPARE(w.infoValue(0)->pos(), QPoint(210, 4));
    for (int row = 1; row < 4; ++row) {
      QLabel* above = w.infoCaption(row - 1);
      // Each label is placed from the real height of the one above plus 5. With labels 16 high,
      // for example, the rows would start at 4, 25 and 46.
      QCOMPARE(w.infoCaption(row)->y(), above->y() + above->height() + 5);
      QLabel* aboveValue = w.infoValue(row - 1);
      QCOMPARE(w.infoValue(row)->y(), aboveValue->y() + aboveValue->height() + 5);
      // An empty label is still one line high: the columns stay level.
      QCOMPARE(w.infoValue(row)->y(), w.infoCaption(row)->y());
      QVERIFY(w.infoCaption(row)->height() > 0);
    }
    w.ClearDriveInfo();
    QCOMPARE(w.FirstFreeInfoRow(), 0);
    QVERIFY(w.infoCaption(0) == nullptr);
    w.AddDriveInfo("Again", "1");
    // After clearing, placement starts again at the top and does not carry on below the rows that
    // were removed.
    QCOMPARE(w.infoCaption(0)->pos(), QPoint(0, 4));
  }

  void fortyOneSlotsAndScrolling() {
    FakeDriveSource drives;
    drives.add('C', DriveType::Fixed);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.ClearDriveInfo();
    w.AddDriveInfo("Row 0", "0");
    // The scroll bar follows the layout, which settles in the event loop, so its state is polled
    // and not read once.
    QTRY_VERIFY(!control<QScrollArea>(w, "ScrollBox1")->verticalScrollBar()->isVisible());
    // Row 0 is already there, so rows 1 to 40 fill the 41 slots and the first free row becomes -1.
    for (int row = 1; row < 41; ++row)
      w.AddDriveInfo("Row " + std::to_string(row), std::to_string(row));
    QCOMPARE(w.FirstFreeInfoRow(), -1);
    // A 42nd row has no slot and is dropped.
    w.AddDriveInfo("Row 41", "41");
    QCOMPARE(w.infoCaption(40)->text(), QStringLiteral("Row 40"));
    // 41 rows of a caption and a value make 82 labels. A higher count would mean that the refused
    // row, or the rows cleared earlier, had left labels behind.
    QCOMPARE(control<QScrollArea>(w, "ScrollBox1")->widget()->findChildren<QLabel*>().size(), 82);
    QTRY_VERIFY(control<QScrollArea>(w, "ScrollBox1")->verticalScrollBar()->isVisible());
    // The box grows downwards with the window.
    const int before = control<QScrollArea>(w, "ScrollBox1")->height();
    w.resize(w.width(), w.height() + 200);
    // The whole 200 pixels go to the box's height while its top left corner stays where it was.
    QTRY_COMPARE(control<QScrollArea>(w, "ScrollBox1")->height(), before + 200);
    QCOMPARE(control<QScrollArea>(w, "ScrollBox1")->pos(), QPoint(56, 168));
  }

  void screenshots() {
    FakeDriveSource drives;
    drives.add('A', DriveType::Removable, "", true);
    drives.add('C', DriveType::Fixed, "system");
    drives.add('E', DriveType::Removable, "");
    drives.add('R', DriveType::RamDisk);
    TfrmMain w(drives);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The names are in row order, which is letter order: A:, C:, E:, R:. A drive added above needs
    // its name at the matching place here.
    const QStringList names = {"floppy", "harddisk", "removable", "ramdisk"};
    for (int row = 0; row < 4; ++row) {
      selectRow(w, row);
      nullvane::test::saveScreenshot(w, QStringLiteral("main_window_drive_") + names[row]);
    }
  }
};

// Expands to main(), which runs offscreen unless QT_QPA_PLATFORM is already set. The moc output is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
NULLVANE_GUI_TEST_MAIN(DrivePanelTest)
#include "drive_panel_test.moc"
