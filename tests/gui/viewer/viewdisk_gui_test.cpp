// The viewer window with its real widgets, offscreen, over in-memory volumes.
#include <QApplication>
#include <QDir>
#include <QInputDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QLabel>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>
#include <memory>

#include "tests/unit/viewer/viewer_fakes.h"
#include "ui/toolkit/cluster_spin_edit.h"
#include "ui/toolkit/hex_view.h"
#include "viewer/core/cluster_navigation.h"
#include "viewer/core/hex_text.h"
#include "ui/viewer/drive_selector.h"
#include "ui/viewer/viewdisk_u.h"
#ifdef NULLVANE_VIEWER_HAS_SYSTEM
#include "platform/system/system_platform.h"
#include "tests/support/test_support.h"
#include "viewer/system/system_volume_source.h"
#endif

using namespace nullvane;

namespace {

// Answers the next "Go to Cluster" prompt with `text`, or cancels it.
void answerPrompt(const QString& text, bool accept) {
  // The prompt runs its own event loop inside the click that opens it, so the click returns only
  // once the prompt is answered. The answer is therefore queued before the click and fires from
  // that inner loop. The text is captured by copy because this function has returned by then.
  QTimer::singleShot(0, [text, accept] {
    // The cast gives null both when no modal window is open and when the open one is not an input
    // dialog. Either way this only logs a warning, and the caller's own comparisons have to notice
    // the missing answer.
    auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      qWarning("no prompt to answer");
      return;
    }
    QCOMPARE(dialog->windowTitle(), QString("Go to Cluster"));
    QCOMPARE(dialog->labelText(), QString("Cluster:"));
    // The prompt starts at 0 whatever cluster is shown: goToCluster opens it while cluster 5 is in
    // the view.
    QCOMPARE(dialog->textValue(), QString("0"));
    if (accept) {
      dialog->setTextValue(text);
      dialog->accept();
    } else {
      dialog->reject();
    }
  });
}

// Clusters of this volume are 512 bytes, so cluster 1 is bytes 512 to 1023 and the boot sector in
// cluster 0 stays as it was.
std::vector<uint8_t> textVolume() {
  // A FAT volume whose cluster 1 holds readable text, for the screenshot.
  std::vector<uint8_t> v = test::stampedFatVolume(1000, false);
  const std::string text =
      "Nullvane viewer: this sector holds plain text, then every byte value. ";
  // The text is 70 characters long and must stay below 96, where the byte values begin; a longer
  // one would be partly overwritten.
  std::copy(text.begin(), text.end(), v.begin() + 512);
  // The values fill bytes 96 to 351 of the cluster. Bytes 70 to 95 and 352 to 511 keep what the
  // stamped volume had there, and the navigation tests on drive D still read stamp 1 from this
  // cluster.
  for (int i = 0; i < 256; ++i) v[512 + 96 + i] = static_cast<uint8_t>(i);
  return v;
}

}  // namespace

// Drives the viewer through its widgets and checks three things after each action: the number
// shown, the bytes in the hex view, and the notice or panel. The volumes are stamped with their
// cluster numbers, so a test can tell which cluster was really read. Source, row recorder and form
// are rebuilt for each test and each data row, so no position or bound drive carries over.
class ViewDiskTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::FakeVolumeSource> source;
  std::unique_ptr<test::RecordingRows> rows;
  // The form works on the other two objects by reference, so they must be created before it and
  // outlive it.
  std::unique_ptr<TfrmViewDisk> form;

  // Reads the stamp from the bytes the hex view holds, not from the source, so a match proves that
  // the read reached the screen. Being optional, the result can also say that no stamp was found.
  std::optional<uint32_t> shownStamp() const {
    const QByteArray& d = form->DCClusterContents->data();
    return test::stampOf(std::vector<uint8_t>(d.begin(), d.end()));
  }
  // Activation has to come first: a new form suppresses drive changes, and a bind made then would
  // take the letter without reading the drive.
  void bindActive(char letter) {
    form->FormActivate();
    form->bindDrive(letter);
  }

 private slots:
  // Qt Test calls this before each test function and before each data row. D and E count 1000
  // clusters each, and E has no volume label. F counts 1000 clusters but holds only 800, so reads
  // beyond 799 fail. H holds 3000 and is large enough for paging by 1024.
  void init() {
    source = std::make_unique<test::FakeVolumeSource>();
    rows = std::make_unique<test::RecordingRows>();
    source->add('D', {textVolume(), "", VolumeInformation{"DATA", 0x1234ABCD, "FAT"}});
    source->add('E', {test::stampedFatVolume(1000, true), "", VolumeInformation{"", 0x5678, "FAT"}});
    source->add('F', {test::stampedNtfsVolume(800, 1000, 1), "", VolumeInformation{"", 0x9ABC, "NTFS"}});
    source->add('H', {test::stampedNtfsVolume(3000, 3000, 1), "", VolumeInformation{"BIG", 0x42, "NTFS"}});
    form = std::make_unique<TfrmViewDisk>(*rows, *source);
  }
  void cleanup() {
    // The form goes first because it still refers to the rows and the source.
    form.reset();
    rows.reset();
    source.reset();
  }

  void windowAtCreation() {
    QCOMPARE(form->windowTitle(), QString("View Disk Data"));
    QCOMPARE(form->size(), QSize(638, 458));
    QVERIFY(form->SuppressDriveChange);
    QCOMPARE(form->DCCluster->value(), 0);
    QCOMPARE(form->DCCluster->minValue(), 0);
    QCOMPARE(form->DCCluster->maxValue(), 0);
    // Before a drive is bound the bar has the range 0 to 100, while the number is held to 0 to 0.
    // Binding a drive replaces both.
    QCOMPARE(form->DCScroll->minimum(), 0);
    QCOMPARE(form->DCScroll->maximum(), 100);
    QCOMPARE(form->DCScroll->singleStep(), 1);
    QCOMPARE(form->DCClusterContents->dataSize(), 0);
    QCOMPARE(form->DCDrive->drive(), '\0');
    // The form has not been shown here, so isVisible would be false for all its widgets. isHidden
    // tells whether the widget itself was hidden.
    QVERIFY(form->DCDrive->isHidden());
    QVERIFY(form->ReadFailedPanel->isHidden());
    QCOMPARE(form->btnClose->text(), QString("&Close"));
    QCOMPARE(form->btnGo->text(), QString("&Go to Cluster"));
    QVERIFY(!form->BitBtn1->icon().isNull());
    QVERIFY(!form->BitBtn2->icon().isNull());
    QVERIFY(!form->btnGo->icon().isNull());
    QCOMPARE(rows->clears, 0);
  }

  // Each row gives a widget's place at 638 × 458 and again after the window has grown by 100 × 80,
  // which shows what it is anchored to. The bar keeps to the bottom and stretches: y 427 becomes
  // 507, width 609 becomes 709. The close button keeps to the right: x 560 becomes 660.
  void placesAndTags_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QRect>("placeAfterGrowing");  // by 100 × 80
    QTest::addColumn<bool>("tagged");
    QTest::newRow("DCCluster") << "DCCluster" << QRect(56, 17, 121, 30) << QRect(56, 17, 121, 30) << false;
    QTest::newRow("DCScroll") << "DCScroll" << QRect(16, 427, 609, 22) << QRect(16, 507, 709, 22) << true;
    QTest::newRow("DCClusterContents") << "DCClusterContents" << QRect(16, 56, 609, 361)
                                       << QRect(16, 56, 709, 441) << true;
    // At rest the hidden notice shares rows 399 to 416 with the hex view, which ends at 417.
    // goToCluster checks that the view shrinks when the notice appears.
    QTest::newRow("labNotice") << "labNotice" << QRect(16, 399, 609, 22) << QRect(16, 479, 709, 22) << false;
    QTest::newRow("ReadFailedPanel") << "ReadFailedPanel" << QRect(144, 216, 401, 41) << QRect(144, 216, 401, 41)
                                     << false;
    QTest::newRow("BitBtn1") << "BitBtn1" << QRect(158, 16, 41, 33) << QRect(158, 16, 41, 33) << true;
    QTest::newRow("BitBtn2") << "BitBtn2" << QRect(16, 16, 41, 33) << QRect(16, 16, 41, 33) << true;
    QTest::newRow("btnClose") << "btnClose" << QRect(560, 16, 65, 33) << QRect(660, 16, 65, 33) << true;
    QTest::newRow("DCDrive") << "DCDrive" << QRect(328, 16, 209, 20) << QRect(328, 16, 209, 20) << false;
    QTest::newRow("btnGo") << "btnGo" << QRect(206, 16, 131, 33) << QRect(206, 16, 131, 33) << true;
  }
  void placesAndTags() {
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QRect, placeAfterGrowing);
    QFETCH(bool, tagged);
    auto* w = form->findChild<QWidget*>(name);
    QVERIFY(w);
    // The first comparison is made before the window is shown, so the places must already be right
    // after construction.
    QCOMPARE(w->geometry(), place);
    // A widget without the property yields an invalid variant, which converts to 0 and so counts
    // as untagged.
    QCOMPARE(w->property("tag").toInt() == 99, tagged);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->resize(738, 538);
    // Lets pending resize and layout events run before the new place is read.
    QCoreApplication::processEvents();
    QCOMPARE(w->geometry(), placeAfterGrowing);
  }

  void nextButtonLiesOverTheSpinButtons() {
    const QObjectList& children = form->children();
    // Among overlapping siblings Qt draws the later child on top and gives it the mouse. The
    // number field ends at x 177 and the next button begins at 158, so the order of creation
    // decides which of them gets clicks in those 19 pixels.
    QVERIFY(children.indexOf(form->BitBtn1) > children.indexOf(form->DCCluster));
    QVERIFY(form->BitBtn1->geometry().intersects(form->DCCluster->geometry()));
    // Left to right: previous, number, next, go to, and close at the right edge.
    QVERIFY(form->BitBtn2->x() < form->DCCluster->x());
    QVERIFY(form->DCCluster->x() < form->BitBtn1->x());
    QVERIFY(form->BitBtn1->x() < form->btnGo->x());
    QVERIFY(form->btnGo->x() < form->btnClose->x());
  }

  // While changes are suppressed a bind stores the letter, in lower case, and reads nothing.
  // Activation does not make up for it, and binding the same letter again is no change, so the
  // rows are first rebuilt when a different letter arrives.
  void suppressedBindingTakesTheLetterOnly() {
    form->bindDrive('D');
    QCOMPARE(form->DCDrive->drive(), 'd');
    QCOMPARE(rows->clears, 0);
    QCOMPARE(form->DCClusterContents->dataSize(), 0);
    form->FormActivate();
    QVERIFY(!form->SuppressDriveChange);
    form->bindDrive('d');  // the bound letter again: nothing
    QCOMPARE(rows->clears, 0);
    form->bindDrive('E');
    QCOMPARE(rows->clears, 1);
    QCOMPARE(form->DCDrive->drive(), 'e');
  }

  void refreshFillsRowsBoundsAndShowsClusterZero() {
    bindActive('D');
    QCOMPARE(rows->clears, 1);
    QCOMPARE(rows->rows.size(), size_t{18});  // FAT16: no FAT32 rows
    QCOMPARE(rows->rows[0], (std::pair<std::string, std::string>{"Volume Label:", "DATA"}));
    // The serial number is written as hexadecimal digits without a separator.
    QCOMPARE(rows->rows[1], (std::pair<std::string, std::string>{"Serial Number:", "1234ABCD"}));
    QCOMPARE(rows->rows[2], (std::pair<std::string, std::string>{"Filesystem:", "FAT"}));
    // The boot sector counts 1000 clusters: the last is number 999.
    QCOMPARE(form->DCCluster->maxValue(), 999);
    QCOMPARE(form->DCScroll->maximum(), 999);
    QCOMPARE(form->DCCluster->value(), 0);
    QCOMPARE(form->DCClusterContents->dataSize(), 512);
    QCOMPARE(form->DCClusterContents->rowText(0).left(6), QString("0x000 "));
    // Cluster 0 of a FAT volume starts with the boot sector, whose signature begins with 0x55 at
    // byte 510. Finding it shows that the view holds the real sector from its start.
    QCOMPARE(static_cast<uint8_t>(form->DCClusterContents->data()[510]), uint8_t{0x55});
    // The same drive again reads nothing and rebuilds nothing.
    const int opens = source->opens();
    form->bindDrive('D');
    QCOMPARE(source->opens(), opens);
    QCOMPARE(rows->clears, 1);
  }

  // Each row replays a string of clicks from cluster 0. The notice names the number that was asked
  // for, while the number shown stays where it was: previous at 0 reports -1 and keeps 0.
  void navigationWithTheButtons_data() {
    QTest::addColumn<char>("drive");
    QTest::addColumn<QString>("clicks");  // p = previous, n = next, e = End on the bar, h = Home
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("stamp");  // -1: the view is empty
    QTest::addColumn<QString>("notice");
    const QString rangeE = QStringLiteral(" is out of range: drive E: has clusters 0 to 999.");
    const QString rangeD = QStringLiteral(" is out of range: drive D: has clusters 0 to 999.");
    QTest::newRow("bound: previous at 0 stays, and says why") << 'D' << "p" << 0 << 0 << "Cluster -1" + rangeD;
    // The successful read of cluster 1 also has to remove the notice left by the refused step.
    QTest::newRow("bound: previous at 0, then next") << 'D' << "pn" << 1 << 1 << "";
    QTest::newRow("bound: next, next, previous") << 'D' << "nnp" << 1 << 1 << "";
    QTest::newRow("bound: End is the last cluster") << 'D' << "e" << 999 << 999 << "";
    QTest::newRow("bound: next at the last stays") << 'D' << "en" << 999 << 999 << "Cluster 1000" + rangeD;
    // On H the bound equals the count, so 3000 can be chosen although the last cluster with data
    // is 2999. The read fails, the view is empty and the panel shows; one step back reads 2999.
    QTest::newRow("bound = count: End reads the last") << 'H' << "e" << 3000 << -1 << "";
    QTest::newRow("bound = count: next at the bound stays") << 'H' << "en" << 3000 << -1
                                                             << "Cluster 3001 is out of range: drive H: has clusters 0 to 3000.";
    QTest::newRow("bound = count: End then previous") << 'H' << "ep" << 2999 << 2999 << "";
    QTest::newRow("no bound: previous at 0 says so and stays") << 'E' << "p" << 0 << 0 << "Cluster -1" + rangeE;
    QTest::newRow("no bound: previous, next, next") << 'E' << "pnn" << 2 << 2 << "";
    // Home on the bar is expected to leave cluster 2 in place on this drive, whereas on H it goes
    // to cluster 0.
    QTest::newRow("no bound: Home") << 'E' << "nnh" << 2 << 2 << "";
  }
  void navigationWithTheButtons() {
    QFETCH(char, drive);
    QFETCH(QString, clicks);
    QFETCH(int, number);
    QFETCH(int, stamp);
    QFETCH(QString, notice);
    bindActive(drive);
    for (QChar c : clicks) {
      if (c == u'p') QTest::mouseClick(form->BitBtn2, Qt::LeftButton);
      if (c == u'n') QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
      if (c == u'e') QTest::keyClick(form->DCScroll, Qt::Key_End);
      if (c == u'h') QTest::keyClick(form->DCScroll, Qt::Key_Home);
    }
    QCOMPARE(form->DCCluster->value(), number);
    // A failed read must empty the view, so that the bytes of the previous cluster are not taken
    // for those of the number shown.
    if (stamp < 0) {
      QCOMPARE(form->DCClusterContents->dataSize(), 0);
      QVERIFY(!form->ReadFailedPanel->isHidden());
    } else {
      QCOMPARE(shownStamp(), std::optional<uint32_t>(static_cast<uint32_t>(stamp)));
      QVERIFY(form->ReadFailedPanel->isHidden());
    }
    QCOMPARE(form->labNotice->text(), notice);
    QCOMPARE(form->labNotice->isHidden(), notice.isEmpty());
  }

  // The window names the drive it shows and its geometry.
  void namesTheDriveAndItsClusters() {
    bindActive('D');
    const auto& disk = *form->RawDiskAccessComponent;
    QVERIFY(disk.ClusterSize() > 0);
    QCOMPARE(form->labGeometry->text(), QStringLiteral("Drive D: (DATA), clusters 0 to 999 of 512 bytes"));
    // Despite its name this is the number of the last cluster, not the count: 1000 clusters give
    // 999.
    QCOMPARE(disk.TotalClusters(), 999);
    QCOMPARE(disk.ClusterSize(), 512u);
    // The label text comes from the volume. As plain text, any markup in it is shown as characters
    // instead of being rendered.
    QCOMPARE(form->labGeometry->textFormat(), Qt::PlainText);
    bindActive('E');  // no label
    // Without a label the parentheses go too, and the comma follows the colon directly.
    QVERIFY(form->labGeometry->text().startsWith(QStringLiteral("Drive E:, ")));
  }

  // Text that is no number leaves the cluster and the notice alone, while a number outside the
  // range keeps the cluster and explains itself. Leading blanks are accepted, a trailing one is
  // not, and $, x and 0x each mark hexadecimal, so 10 behind them means 16.
  void goToCluster_data() {
    QTest::addColumn<char>("drive");
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("notice");
    const QString rangeD = QStringLiteral(" is out of range: drive D: has clusters 0 to 999.");
    QTest::newRow("abc changes nothing") << 'D' << 5 << "abc" << true << 5 << "";
    QTest::newRow("42 and a blank changes nothing") << 'D' << 5 << "42 " << true << 5 << "";
    QTest::newRow("two blanks and 42") << 'D' << 5 << "  42" << true << 42 << "";
    QTest::newRow("$10") << 'D' << 5 << "$10" << true << 16 << "";
    QTest::newRow("x10") << 'D' << 5 << "x10" << true << 16 << "";
    QTest::newRow("0x10") << 'D' << 5 << "0x10" << true << 16 << "";
    QTest::newRow("-1 with a bound") << 'D' << 5 << "-1" << true << 5 << "Cluster -1" + rangeD;
    QTest::newRow("-1 without a bound") << 'E' << 5 << "-1" << true << 5
                                        << "Cluster -1 is out of range: drive E: has clusters 0 to 999.";
    // 4294967296 cut to 32 bits would be 0, a cluster that exists. The row checks that the number
    // is judged before any such narrowing.
    QTest::newRow("2^32 is no cluster 0") << 'D' << 5 << "4294967296" << true << 5 << "Cluster 4294967296" + rangeD;
    // $3E8 is 1000, one past the last cluster. The notice repeats the number as it was typed,
    // without the leading blanks.
    QTest::newRow("as typed") << 'D' << 5 << "  $3E8" << true << 5 << "Cluster $3E8" + rangeD;
    QTest::newRow("cancel keeps the cluster shown") << 'D' << 5 << "77" << false << 5 << "";
    QTest::newRow("past the data clusters: the sectors are still there") << 'D' << 5 << "936" << true << 936
                                                                         << "";
    QTest::newRow("the last cluster of the volume") << 'D' << 5 << "999" << true << 999 << "";
    QTest::newRow("one past the last") << 'D' << 5 << "1000" << true << 5 << "Cluster 1000" + rangeD;
    QTest::newRow("far past the last, not wrapped") << 'D' << 5 << "200000" << true << 5
                                                    << "Cluster 200000" + rangeD;
  }
  void goToCluster() {
    QFETCH(char, drive);
    QFETCH(int, start);
    QFETCH(QString, text);
    QFETCH(bool, accept);
    QFETCH(int, number);
    QFETCH(QString, notice);
    bindActive(drive);
    form->DCCluster->setValue(start);
    QCOMPARE(form->DCCluster->value(), start);
    // Must be queued before the click, which does not return while the prompt is open.
    answerPrompt(text, accept);
    QTest::mouseClick(form->btnGo, Qt::LeftButton);
    QCOMPARE(form->DCCluster->value(), number);
    QCOMPARE(shownStamp(), std::optional<uint32_t>(static_cast<uint32_t>(number)));
    // The bar can have a smaller range than the number field, in which case it rests at its own
    // maximum.
    QCOMPARE(form->DCScroll->value(), std::min(number, form->DCScroll->maximum()));
    QCOMPARE(form->labNotice->text(), notice);
    QCOMPARE(form->labNotice->isHidden(), notice.isEmpty());
    // A notice takes 24 pixels from the hex view. It then ends at 56 + 337 = 393, above the notice
    // at 399.
    QCOMPARE(form->DCClusterContents->height(), notice.isEmpty() ? 361 : 337);
    if (notice.isEmpty()) return;
    // The words take the hex view's last rows, and never cover the bar.
    QVERIFY(!form->DCClusterContents->geometry().intersects(form->labNotice->geometry()));
    QVERIFY(!form->DCScroll->geometry().intersects(form->labNotice->geometry()));
    // The next cluster read takes the notice away.
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
    // The rows with a notice all stay at cluster 5, so this step lands on 6, inside the range, and
    // its read succeeds.
    QCOMPARE(form->DCCluster->value(), number + 1);
    QVERIFY(form->labNotice->isHidden());
    QCOMPARE(form->labNotice->text(), QString());
    QCOMPARE(form->DCClusterContents->height(), 361);
  }

  // The number field and the bar must agree whichever way the bar is moved. The steps run 0, 1024,
  // 2048, 1024, 1025 and then two back to 1023.
  void scrollBarPagesBy1024AndTracksTheThumb() {
    bindActive('H');
    QCOMPARE(form->DCScroll->maximum(), 3000);
    QTest::keyClick(form->DCScroll, Qt::Key_PageDown);
    QCOMPARE(form->DCScroll->value(), 1024);
    QCOMPARE(form->DCCluster->value(), 1024);
    form->DCScroll->triggerAction(QAbstractSlider::SliderPageStepAdd);
    QCOMPARE(form->DCCluster->value(), 2048);
    QTest::keyClick(form->DCScroll, Qt::Key_PageUp);
    QCOMPARE(form->DCCluster->value(), 1024);
    QTest::keyClick(form->DCScroll, Qt::Key_Right);
    QCOMPARE(form->DCCluster->value(), 1025);
    QCOMPARE(shownStamp(), std::optional<uint32_t>(1025));
    QTest::keyClick(form->DCScroll, Qt::Key_Left);
    QTest::keyClick(form->DCScroll, Qt::Key_Left);
    QCOMPARE(form->DCCluster->value(), 1023);
    // Every tracked thumb position is read.
    form->DCScroll->setSliderDown(true);
    for (int position : {10, 20, 2500}) {
      form->DCScroll->setSliderPosition(position);
      QCOMPARE(form->DCCluster->value(), position);
      QCOMPARE(shownStamp(), std::optional<uint32_t>(position));
    }
    form->DCScroll->setSliderDown(false);
  }

  void spinKeysStepAndTypingIsRefused() {
    bindActive('D');
    form->DCCluster->setFocus();
    QTest::keyClick(form->DCCluster, Qt::Key_Up);
    QTest::keyClick(form->DCCluster, Qt::Key_Up);
    QCOMPARE(form->DCCluster->value(), 2);
    QTest::keyClick(form->DCCluster, Qt::Key_Down);
    QCOMPARE(form->DCCluster->value(), 1);
    QTest::keyClicks(form->DCCluster, "77");
    QCOMPARE(form->DCCluster->value(), 1);
    QCOMPARE(shownStamp(), std::optional<uint32_t>(1));
    // Only Up and Down change the number: Page Up/Down and the wheel do not.
    QTest::keyClick(form->DCCluster, Qt::Key_PageUp);
    QTest::keyClick(form->DCCluster, Qt::Key_PageDown);
    QTest::keyClick(form->DCCluster, Qt::Key_PageDown);
    QCOMPARE(form->DCCluster->value(), 1);
    const QPoint centre = form->DCCluster->rect().center();
    for (int delta : {120, -120, -120}) {
      QWheelEvent wheel(QPointF(centre), QPointF(form->DCCluster->mapToGlobal(centre)), QPoint(), QPoint(0, delta),
                        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(form->DCCluster, &wheel);
    }
    QCOMPARE(form->DCCluster->value(), 1);
    QCOMPARE(shownStamp(), std::optional<uint32_t>(1));
  }

  // The spin control's own ways past its bounds, the keys and a number set
  // straight into it (as a screen reader sets a value), are said as well.
  void spinHeldAtItsBoundsSaysWhy() {
    bindActive('D');
    form->DCCluster->setFocus();
    QTest::keyClick(form->DCCluster, Qt::Key_Down);
    QCOMPARE(form->DCCluster->value(), 0);
    QCOMPARE(form->labNotice->text(), QStringLiteral("Cluster -1 is out of range: drive D: has clusters 0 to 999."));
    QTest::keyClick(form->DCCluster, Qt::Key_Up);
    QCOMPARE(form->DCCluster->value(), 1);
    QVERIFY(form->labNotice->isHidden());
    // setProperty returns true only for a declared property, so this also checks that value can be
    // set through Qt's property system.
    QVERIFY(form->DCCluster->setProperty("value", 200000));
    QCOMPARE(form->DCCluster->value(), 999);  // held at the last cluster, which is read
    QCOMPARE(shownStamp(), std::optional<uint32_t>(999));
    QCOMPARE(form->labNotice->text(),
             QStringLiteral("Cluster 200000 is out of range: drive D: has clusters 0 to 999."));
    QVERIFY(!form->labNotice->isHidden());
    // The number is already at the bound, so only the notice changes: it now names 1000 instead of
    // 200000.
    QTest::keyClick(form->DCCluster, Qt::Key_Up);
    QCOMPARE(form->DCCluster->value(), 999);
    QCOMPARE(form->labNotice->text(), QStringLiteral("Cluster 1000 is out of range: drive D: has clusters 0 to 999."));
  }

  void scrollBarTakesTheKeyboardFocus() {
    bindActive('H');
    // Focus moves between widgets only in a shown, active window, so this test cannot work on the
    // hidden form as most others do.
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QVERIFY(form->DCScroll->focusPolicy() & Qt::TabFocus);
    // A keyboard user reaches the bar with Tab.
    form->btnClose->setFocus();
    // The limit of 12 ends the loop if Tab never reaches the bar; the comparison after it then
    // fails.
    for (int i = 0; i < 12 && QApplication::focusWidget() != form->DCScroll; ++i)
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form->DCScroll));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    QCOMPARE(form->DCCluster->value(), 3000);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
    QCOMPARE(form->DCCluster->value(), 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
    QCOMPARE(form->DCCluster->value(), 1024);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QCOMPARE(form->DCCluster->value(), 1025);
    form->hide();
  }

  // Runs six requests against four pairs of bounds. The requests of five thousand million do not
  // fit in 32 bits, hence the wide column type. The bounds include equal ones and a pair whose
  // minimum lies above its maximum.
  void spinEditFollowsTheCoreRule_data() {
    QTest::addColumn<qlonglong>("requested");
    QTest::addColumn<int>("minValue");
    QTest::addColumn<int>("maxValue");
    for (qlonglong r : {-5LL, 0LL, 7LL, 100LL, 5000000000LL, -5000000000LL}) {
      for (auto [lo, hi] : {std::pair{0, 0}, std::pair{0, 10}, std::pair{3, 3}, std::pair{5, 1}}) {
        QTest::addRow("%lld in %d..%d", r, lo, hi) << r << lo << hi;
      }
    }
  }
  void spinEditFollowsTheCoreRule() {
    QFETCH(qlonglong, requested);
    QFETCH(int, minValue);
    QFETCH(int, maxValue);
    // The expected number comes from the viewer core, so the control is held to the core's rule
    // and the rule is not written out a second time here.
    const int32_t expected = viewer::spinClamp(requested, minValue, maxValue);
    QCOMPARE(ui::ClusterSpinEdit::clampRequest(requested, minValue, maxValue), expected);
    ui::ClusterSpinEdit spin;
    spin.setMinValue(minValue);
    spin.setMaxValue(maxValue);
    // The spy is attached after the bounds are set, so it counts only changes caused by setValue.
    QSignalSpy changes(&spin, &ui::ClusterSpinEdit::valueChanged);
    spin.setValue(requested);
    QCOMPARE(spin.value(), expected);
    // The control starts at 0, so a result of 0 is no change and sends no signal. Any other result
    // sends exactly one.
    QCOMPARE(changes.count(), expected == 0 ? 0 : 1);
    spin.setValue(requested);  // the number shown already: no change event
    QCOMPARE(changes.count(), expected == 0 ? 0 : 1);
  }

  void failedReadShowsThePanelAndTheNextGoodReadHidesIt() {
    bindActive('F');  // NTFS counting 1000 clusters, 800 present
    answerPrompt("900", true);
    QTest::mouseClick(form->btnGo, Qt::LeftButton);
    // Cluster 900 is within the counted range, so it is accepted and both controls move to it,
    // although its read fails. That differs from a number out of range, which moves nothing.
    QCOMPARE(form->DCCluster->value(), 900);
    QCOMPARE(form->DCScroll->value(), 900);
    QCOMPARE(form->DCClusterContents->dataSize(), 0);
    QVERIFY(!form->ReadFailedPanel->isHidden());
    QVERIFY(!form->ReadFailedPanel->toolTip().isEmpty());
    QVERIFY(form->DCClusterContents->isEnabled());
    // Goes to 899, which is missing as well. Cluster 799 is the last one present, so its read is
    // the first to succeed.
    QTest::mouseClick(form->BitBtn2, Qt::LeftButton);
    answerPrompt("799", true);
    QTest::mouseClick(form->btnGo, Qt::LeftButton);
    QCOMPARE(shownStamp(), std::optional<uint32_t>(799));
    QVERIFY(form->ReadFailedPanel->isHidden());
  }

  void escapeClosesAndTheNextOpeningShowsTheSameCluster() {
    bindActive('D');
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
    form->open();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->DCClusterContents->setFocus();
    const int opens = source->opens();
    // The key goes to the focused widget, as it would for a user, so Escape has to pass through
    // the hex view to the window. If nothing has the focus, the form gets it directly.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_Escape);
    QVERIFY(!form->isVisible());
    form->open();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(source->opens(), opens);  // showing reads nothing
    QCOMPARE(form->DCCluster->value(), 2);
    QCOMPARE(shownStamp(), std::optional<uint32_t>(2));
    QTest::mouseClick(form->btnClose, Qt::LeftButton);
    QVERIFY(!form->isVisible());
  }

  void hexViewMatchesTheTextDump() {
    bindActive('D');
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
    const QByteArray& d = form->DCClusterContents->data();
    const std::string dump =
        viewer::hexDumpText(std::span(reinterpret_cast<const uint8_t*>(d.constData()), static_cast<size_t>(d.size())));
    // Skipping empty parts drops the one after a final line break. 512 bytes at 16 a row make 32
    // lines.
    QStringList lines = QString::fromStdString(dump).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 32);
    for (int row = 0; row < lines.size(); ++row) QCOMPARE(form->DCClusterContents->rowText(row), lines[row]);
    // The offset takes 7 characters and five bytes take 3 each, which makes 22. The bytes spell
    // the first five letters of the text that textVolume wrote.
    QCOMPARE(lines[0].left(22), QString("0x000  4E 75 6C 6C 76 "));
  }

  void hexViewPaintsOnlyVisibleRowsAndStaysReadOnly() {
    ui::HexView view;
    view.resize(400, 200);
    // 65536 bytes make 4096 rows, far more than fit in 200 pixels, so painting all of them would
    // show in the count. Offsets this large need four digits, where a 512-byte cluster needs
    // three.
    QByteArray bytes(65536, '\0');
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i & 0xFF);
    view.loadFromBuffer(bytes);
    QCOMPARE(view.offsetText(0), QString("0x0000"));
    QCOMPARE(view.offsetText(0xFFF0), QString("0xFFF0"));
    // grab forces a paint at once, which updates the painted row counts without showing the
    // widget.
    view.grab();
    QVERIFY(view.paintedRowCount() > 0);
    QVERIFY(view.paintedRowCount() < 20);
    QCOMPARE(view.rowCount(), 4096);
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(view.caretPosition(), 65535);
    view.grab();
    // The caret stands in row 65535 / 16 = 4095, and fewer than 20 rows are painted, so the first
    // one painted must be above 4000 if the view followed the caret.
    QVERIFY(view.firstPaintedRow() > 4000);
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
    // Two steps from byte 0 select three bytes, because the byte under the caret counts. The
    // length is given because the literal begins with a zero byte, which would otherwise end it.
    QCOMPARE(view.selectedBytes(), QByteArray("\x00\x01\x02", 3));
    QTest::keyClicks(&view, "FF");
    QCOMPARE(view.data(), bytes);
    view.clear();
    QCOMPARE(view.dataSize(), 0);
    QCOMPARE(view.rowCount(), 0);
    view.grab();
    QCOMPARE(view.paintedRowCount(), 0);
  }

  // The window as the main window builds it: over this machine's drive table,
  // with an image drive attached in a hive of the test's own.
  void overTheSystemDriveTable() {
#ifdef NULLVANE_VIEWER_HAS_SYSTEM
    if (!test::toolAvailable("mkfs.fat")) QSKIP("needs mkfs.fat");
    test::TempDir dir;
    // Set before the drive table is first used in this test, so that attaching the image writes
    // its settings under the temporary directory.
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    const auto image = dir / "fat16.img";
    test::makeSparseFile(image, 64ull << 20);
    test::CommandResult mkfs = test::runCommand({"mkfs.fat", "-F", "16", "-n", "VIEWTEST", image.string()});
    QVERIFY2(mkfs.exitCode == 0, mkfs.output.c_str());
    std::string error;
    const char letter = systemDrives().attachImage(image.string(), 0, ImageKind::Fixed, &error);
    QVERIFY2(letter != 0, error.c_str());
    {
      // The inner block destroys the window and its source before the image is detached below.
      test::RecordingRows systemRows;
      SystemVolumeSource systemSource(systemDrives());
      TfrmViewDisk window(systemRows, systemSource);
      window.FormActivate();
      window.bindDrive(letter);
      QCOMPARE(systemRows.rows.size(), size_t{18});  // FAT16: no FAT32 rows
      QCOMPARE(systemRows.rows[0].second, std::string("VIEWTEST"));
      QCOMPARE(systemRows.rows[2].second, std::string("FAT"));
      // 2048 bytes are four sectors of 512, so this also covers clusters longer than one sector.
      QCOMPARE(window.DCClusterContents->dataSize(), 2048);  // 4 sectors a cluster
      QCOMPARE(static_cast<uint8_t>(window.DCClusterContents->data()[510]), uint8_t{0x55});
      // 32768 clusters of 2048 bytes: the last is number 32767.
      QCOMPARE(window.DCCluster->maxValue(), 32767);
    }
    QVERIFY2(systemDrives().detachImage(letter, &error), error.c_str());
#else
    QSKIP("the platform layer is not built");
#endif
  }

  void screenshots() {
    QDir().mkpath(NULLVANE_SCREENSHOT_DIR);
    bindActive('D');
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QVERIFY(form->grab().save(QString(NULLVANE_SCREENSHOT_DIR) + "/viewer.png"));
    answerPrompt("900", true);
    bindActive('F');
    QTest::mouseClick(form->btnGo, Qt::LeftButton);
    QVERIFY(form->grab().save(QString(NULLVANE_SCREENSHOT_DIR) + "/viewer-read-failed.png"));
    bindActive('D');
    QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
    answerPrompt("200000", true);
    QTest::mouseClick(form->btnGo, Qt::LeftButton);
    // isVisible is right here because the window itself is shown; it would be false on the hidden
    // form of the other tests.
    QVERIFY(form->labNotice->isVisible());
    // The refused 200000 leaves cluster 1 in view, so the picture shows the notice together with
    // the readable text.
    QCOMPARE(form->DCCluster->value(), 1);
    QVERIFY(form->grab().save(QString(NULLVANE_SCREENSHOT_DIR) + "/viewer_out_of_range.png"));
    form->hide();
  }
};

QTEST_MAIN(ViewDiskTest)
#include "viewdisk_gui_test.moc"
