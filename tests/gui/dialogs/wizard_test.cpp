// TfrmWizard driven with clicks and keys: pages in and out of use, Back,
// Next and Finish, the typed confirmation, Cancel in every form, and the
// choices kept in the hive.
// One file, past the usual size: the cases are slots of one QtTest object,
// which runs as one program and one ctest entry.

#include <QLabel>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

#include "tests/gui/dialogs/choice_click.h"
#include "tests/gui/dialogs/memory_registry.h"
#include "tests/support/modal_script.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"

using nullvane::WizardControl;
using nullvane::WizardPage;
using nullvane::TfrmSettings;
using nullvane::TfrmWizard;
using nullvane::WizardButton;
using nullvane::test::clickChoice;
using nullvane::test::MemoryRegistry;
using nullvane::test::ModalScript;

namespace {

// The wizard with what it reads from the other windows.
struct Rig {
  // Members are destroyed in reverse order, so both windows go before the hive, the label and the
  // error list they were given. Keep the windows last.
  MemoryRegistry hive;
  QLabel labDiskname{QStringLiteral("Removable Disk  (E:)")};
  // Filled through the reporter the constructor installs on FormStorage1. A case reads it to show
  // that restoring odd values raised no complaint.
  QStringList errors;
  std::unique_ptr<TfrmWizard> wizard;
  std::unique_ptr<TfrmSettings> settings;

  // `stored` is what the hive holds before the windows are created.
  explicit Rig(std::initializer_list<std::pair<std::string, std::string>> stored = {}) {
    // The hive is filled first because the wizard restores its choices while it is being
    // constructed. A value put in later is picked up at the next showing.
    for (const auto& [name, text] : stored) hive.put(name, text);
    wizard = std::make_unique<TfrmWizard>(hive);
    settings = std::make_unique<TfrmSettings>(hive);
    // Installed after both windows exist, so `errors` holds what is reported from here on, not
    // during construction.
    wizard->FormStorage1.setErrorReporter([this](const QString& m) { errors.append(m); });
    // The wizard reads this label afresh at each opening, so a case can change the text between
    // two openings and see the warning line follow.
    wizard->setDriveCaptionLabel(&labDiskname);
    wizard->setSettings(settings.get());
  }
  // What job control does before showing the wizard; false when it is not shown.
  bool open(bool skipFileSystem = false, bool skipPattern = false, bool skipConfirmation = false) {
    // A checked box in Settings means the page is skipped. The boxes are set to the same three
    // flags that preparePages() gets, so the two windows agree.
    settings->cFileSystem->setChecked(skipFileSystem);
    settings->cErasingPattern->setChecked(skipPattern);
    settings->cConfirmation->setChecked(skipConfirmation);
    if (!wizard->preparePages(skipFileSystem, skipPattern, skipConfirmation)) return false;
    // open() returns at once, where exec() would block, so a case can click and check in a
    // straight line. The wait for activation is needed by the checks of
    // QApplication::focusWidget(), which is null while no window is active.
    wizard->open();
    return QTest::qWaitForWindowActive(wizard.get());
  }
  WizardPage* active() const { return wizard->JvWizard1->activePage(); }
  QPushButton* button(WizardButton b) const { return wizard->JvWizard1->button(b); }
  void click(WizardButton b) { QTest::mouseClick(button(b), Qt::LeftButton); }
  // Asks isHidden() because isVisible() is also false for each button of a closed dialog. This way
  // the answer tells whether the wizard itself took the button away.
  bool shown(WizardButton b) const { return !button(b)->isHidden(); }
};

}  // namespace

// QtTest runs the private slots in the order declared here, and one with a `_data` partner once
// for each row. Each case builds its own windows, so stored choices and typed text do not pass
// from one case to the next.
class WizardTest : public QObject {
  Q_OBJECT

 private slots:
  void layoutAndTexts();
  void pagesInUse_data();
  void pagesInUse();
  void backEnabledWhateverEarlierOpeningsUsed();
  void allPagesSkippedShowsNothing();
  void confirmation_data();
  void confirmation();
  void enterPressesNextElseFinish();
  void cancelInEveryFormSavesTheChoices_data();
  void cancelInEveryFormSavesTheChoices();
  void confirmationEmptyAtEveryOpening();
  void warningLineNamesTheDrive();
  void lastPageSumsUpTheDriveAndTheChoices_data();
  void lastPageSumsUpTheDriveAndTheChoices();
  void aLabelTooLongForTheFileSystemStopsBeforeTheLastPage();
  void choicesRestoredAtCreationAndAtEveryShow();
  void missingFileSystemChoice();
  void missingPatternChoiceOpensOnItsPage();
  void missingChoiceOnASkippedPage();
  void routeMapClickDoesNothing();
  void clickRunsPageHandlerThenWizardHandlerThenMoves();
  void execReturnsAcceptedAfterFinish();
};

// The first half reads a wizard that has been created but not shown, over an empty hive, so it
// sees the starting texts and choices. The second half, after open(), checks what depends on the
// layout.
void WizardTest::layoutAndTexts() {
  Rig rig;
  TfrmWizard& w = *rig.wizard;
  QCOMPARE(w.windowTitle(), QStringLiteral("Wiping Disk"));
  QCOMPARE(w.size(), QSize(583, 339));
  // Equal minimum and maximum sizes are what keep the user from resizing the dialog.
  QCOMPARE(w.minimumSize(), w.maximumSize());
  QCOMPARE(w.JvWizard1->pages(),
           (QList<WizardPage*>{w.JvWizardInteriorPage1, w.JvWizardInteriorPage2, w.JvWizardInteriorPage3}));
  QCOMPARE(w.JvWizardInteriorPage1->title(), QStringLiteral("File System"));
  QCOMPARE(w.JvWizardInteriorPage1->subtitle(), QStringLiteral("Select file system and format options"));
  QCOMPARE(w.JvWizardInteriorPage2->title(), QStringLiteral("Erasing Pattern"));
  QCOMPARE(w.JvWizardInteriorPage2->subtitle(), QStringLiteral("Here you can chose erasing pattern"));
  QCOMPARE(w.JvWizardInteriorPage3->title(), QStringLiteral("Finish"));
  QCOMPARE(w.JvWizardInteriorPage3->subtitle(), QStringLiteral("Confirm erasing..."));
  QVERIFY(w.JvWizardInteriorPage1->titleLabel()->font().bold());
  QCOMPARE(w.FileSystem->title(), QStringLiteral(" File System "));
  QCOMPARE(w.FileSystem->items(), (QStringList{"NTFS", "FAT", "FAT32"}));
  QCOMPARE(w.FileSystem->itemIndex(), 0);
  QCOMPARE(w.OptQuickFmt->text(), QStringLiteral("Perform &Quick Format"));
  QVERIFY(w.OptQuickFmt->isChecked());
  QCOMPARE(w.cmbAlg->title(), QStringLiteral(" Erasing Pattern "));
  QCOMPARE(w.cmbAlg->items(),
           (QStringList{"One Pass Zeros (quick)", "One Pass Random (quick)",
                        "Russian GOST P50739-95 (2 passes - quick)", "British HMG IS5 (3 passes - slow)",
                        "US Department of Defense DoD 5220.22-M(E) (3 passes - slow)",
                        "US Department of Defense DoD 5220.22-M(ECE) (7 passes - very slow)",
                        "Peter Guttman (35 passes - extremely slow)"}));
  QCOMPARE(w.cmbAlg->itemIndex(), 0);
  QCOMPARE(w.Label2->text(), QStringLiteral("W A R N I N G !"));
  // Before the first opening the line names no drive. The name is put in when the wizard opens, as
  // warningLineNamesTheDrive() checks.
  QCOMPARE(w.Label3->text(), QStringLiteral("ALL DATA ON DRIVE WILL BE DESTROYED"));
  QCOMPARE(w.Label1->text(),
           QStringLiteral("Type `ERASE ALL` in the box and click Finish button to start erasing disk"));
  QVERIFY(w.edConfirm->text().isEmpty());
  QCOMPARE(rig.button(WizardButton::Back)->text(), QStringLiteral("< &Back"));
  QCOMPARE(rig.button(WizardButton::Next)->text(), QStringLiteral("&Next >"));
  QCOMPARE(rig.button(WizardButton::Finish)->text(), QStringLiteral("&Finish"));
  QCOMPARE(rig.button(WizardButton::Cancel)->text(), QStringLiteral("Cancel"));

  QVERIFY(rig.open());
  QCOMPARE(w.JvWizard1->geometry(), QRect(0, 0, 583, 339));
  const QWidget* bar = rig.button(WizardButton::Back)->parentWidget();
  QCOMPARE(bar->height(), 42);
  // QRect::bottom() is top + height - 1. A bar 42 high on the lower edge of a window 339 high
  // therefore starts at 297 and ends at 338.
  QCOMPARE(bar->geometry().bottom(), 338);
  QCOMPARE(bar->width(), 583);
  const QRect map = w.JvWizardRouteMapNodes1->geometry();
  QCOMPARE(map.width(), 153);
  QCOMPARE(map.topLeft(), QPoint(0, 0));
  // With the bar starting at 297, the map has to end somewhere from 293 to 296, which leaves a
  // narrow gap for the line but no overlap.
  QVERIFY(map.bottom() < bar->geometry().top() && map.bottom() >= bar->geometry().top() - 4);  // a line between
  const QImage mapImage = w.JvWizardRouteMapNodes1->grab().toImage();
  // The sample is taken close to the bottom right corner, well below the three rows, so it reads
  // the map's background and not a row or its text.
  QCOMPARE(mapImage.pixelColor(mapImage.width() - 2, mapImage.height() - 2), QColor(0, 0, 64));
  QCOMPARE(w.JvWizardInteriorPage1->findChild<QWidget*>(QStringLiteral("HeaderBand"))->height(), 70);
  QCOMPARE(QApplication::focusWidget(), w.OptQuickFmt);
  QCOMPARE(w.Label2->palette().color(QPalette::WindowText), QColor(Qt::red));
}

void WizardTest::pagesInUse_data() {
  // Skip flags; then the route map, the first page, and what Next does on
  // each page in use ("page N" moves there, "OK" closes the dialog).
  QTest::addColumn<bool>("skipFs");
  QTest::addColumn<bool>("skipPattern");
  QTest::addColumn<bool>("skipConfirmation");
  QTest::addColumn<QStringList>("route");
  // Counts from 1 among all three pages, not among those in use. With the file system page skipped
  // the first page is therefore 2, and the test subtracts 1 to index its list.
  QTest::addColumn<int>("firstPage");
  // Seven of the eight combinations of the flags are listed. The eighth, all three skipped, shows
  // no dialog and is checked in allPagesSkippedShowsNothing().
  QTest::newRow("all three") << false << false << false << QStringList{"File System", "Erasing Pattern", "Finish"} << 1;
  QTest::newRow("no confirmation") << false << false << true << QStringList{"File System", "Erasing Pattern"} << 1;
  QTest::newRow("only file system") << false << true << true << QStringList{"File System"} << 1;
  QTest::newRow("no file system") << true << false << false << QStringList{"Erasing Pattern", "Finish"} << 2;
  QTest::newRow("no pattern") << false << true << false << QStringList{"File System", "Finish"} << 1;
  QTest::newRow("only confirmation") << true << true << false << QStringList{"Finish"} << 3;
  QTest::newRow("only pattern") << true << false << true << QStringList{"Erasing Pattern"} << 2;
}

void WizardTest::pagesInUse() {
  QFETCH(bool, skipFs);
  QFETCH(bool, skipPattern);
  QFETCH(bool, skipConfirmation);
  QFETCH(QStringList, route);
  QFETCH(int, firstPage);
  Rig rig;
  TfrmWizard& w = *rig.wizard;
  const std::vector<WizardPage*> all{w.JvWizardInteriorPage1, w.JvWizardInteriorPage2,
                                               w.JvWizardInteriorPage3};
  std::vector<WizardPage*> inUse;
  for (size_t i = 0; i < 3; ++i) {
    // Index i picks both the page and its own flag, so the order of `all` must match the order of
    // the flags. With the file system skipped alone, inUse ends up as pages 2 and 3.
    if (!(i == 0 ? skipFs : i == 1 ? skipPattern : skipConfirmation)) inUse.push_back(all[i]);
  }
  QVERIFY(rig.open(skipFs, skipPattern, skipConfirmation));
  QCOMPARE(w.JvWizardRouteMapNodes1->rowTitles(), route);
  QCOMPARE(rig.active(), all[static_cast<size_t>(firstPage - 1)]);
  QVERIFY(!rig.button(WizardButton::Back)->isEnabled());

  // Forward through every page in use: Back enabled after the first, the
  // route map marking the page, and the last page in use ending the dialog.
  for (size_t i = 0; i < inUse.size(); ++i) {
    QCOMPARE(rig.active(), inUse[i]);
    // The row is counted among the pages in use. When the file system page is skipped, the
    // confirmation page is row 1, though it is the third page of the wizard.
    QCOMPARE(w.JvWizardRouteMapNodes1->activeRow(), int(i));
    QCOMPARE(rig.button(WizardButton::Back)->isEnabled(), i > 0);
    // Finish takes the place of Next on the confirmation page alone. When another page is the last
    // in use, as in "only pattern", it keeps Next, and that click closes the dialog with OK.
    const bool onConfirmation = inUse[i] == w.JvWizardInteriorPage3;
    QCOMPARE(rig.shown(WizardButton::Finish), onConfirmation);
    QCOMPARE(rig.shown(WizardButton::Next), !onConfirmation);
    QVERIFY(rig.shown(WizardButton::Back));
    QVERIFY(rig.shown(WizardButton::Cancel));
    if (onConfirmation) {
      // The words must be typed before the click, because Finish with any other text brings up a
      // message box and leaves the dialog open.
      QTest::keyClicks(w.edConfirm, QStringLiteral("ERASE ALL"));
      rig.click(WizardButton::Finish);
    } else {
      rig.click(WizardButton::Next);
    }
    const bool last = i + 1 == inUse.size();
    // With three pages the dialog is still up after the clicks for i = 0 and i = 1, and gone after
    // the one for i = 2.
    QCOMPARE(w.isVisible(), !last);
  }
  QCOMPARE(w.result(), int(QDialog::Accepted));

  // And back again, in a new opening, from the last page in use.
  QVERIFY(rig.open(skipFs, skipPattern, skipConfirmation));
  // One click fewer than there are pages in use, to stop on the last one. A further Next there
  // would end the dialog if that page is not the confirmation.
  for (size_t i = 0; i + 1 < inUse.size(); ++i) rig.click(WizardButton::Next);
  // The condition compares i before lowering it. With three pages the body runs for 2 and then 1,
  // leaving the first page to the checks below; with a single page it does not run at all.
  for (size_t i = inUse.size(); i-- > 1;) {
    QCOMPARE(rig.active(), inUse[i]);
    rig.click(WizardButton::Back);
  }
  QCOMPARE(rig.active(), inUse.front());
  QVERIFY(!rig.button(WizardButton::Back)->isEnabled());
  QVERIFY(w.isVisible());
}

// The same wizard is opened twice with different pages in use. The pattern page comes first in the
// first opening and second in the other, so whether Back is enabled there has to be worked out
// again and not carried over.
void WizardTest::backEnabledWhateverEarlierOpeningsUsed() {
  Rig rig;
  QVERIFY(rig.open(true, false, false));  // starts on the pattern page
  QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage2);
  QVERIFY(!rig.button(WizardButton::Back)->isEnabled());
  rig.click(WizardButton::Cancel);
  QVERIFY(rig.open());
  QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage1);
  rig.click(WizardButton::Next);
  QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage2);
  QVERIFY(rig.button(WizardButton::Back)->isEnabled());
  rig.click(WizardButton::Back);
  QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage1);
}

void WizardTest::allPagesSkippedShowsNothing() {
  Rig rig;
  // Called without Rig::open(), to show that preparePages() alone reports the empty case and
  // clears the route map. The caller must not show the dialog after a false result.
  QVERIFY(!rig.wizard->preparePages(true, true, true));
  QVERIFY(!rig.wizard->isVisible());
  QVERIFY(rig.wizard->JvWizardRouteMapNodes1->rowTitles().isEmpty());
  // A later opening puts them all back.
  QVERIFY(rig.wizard->preparePages(false, false, false));
  QCOMPARE(rig.wizard->JvWizardRouteMapNodes1->rowTitles().size(), 3);
}

// The rows fix the rule of the comparison: letter case does not count, everything else does.
void WizardTest::confirmation_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("accepted");
  QTest::newRow("exact") << "ERASE ALL" << true;
  QTest::newRow("lower case") << "erase all" << true;
  QTest::newRow("mixed case") << "Erase aLL" << true;
  // Blanks are neither trimmed at the ends nor merged in the middle, so one blank too many is
  // refused in each of the three places.
  QTest::newRow("leading blank") << " ERASE ALL" << false;
  QTest::newRow("trailing blank") << "ERASE ALL " << false;
  QTest::newRow("two blanks between") << "ERASE  ALL" << false;
  QTest::newRow("empty") << "" << false;
  // Ignoring case does not ignore accents: an e with an acute accent is another letter than E, so
  // the text is refused.
  QTest::newRow("accented e") << QString::fromUtf16(u"\u00e9rase all") << false;
  QTest::newRow("other words") << "DELETE ALL" << false;
}

void WizardTest::confirmation() {
  QFETCH(QString, typed);
  QFETCH(bool, accepted);
  Rig rig;
  TfrmWizard& w = *rig.wizard;
  QVERIFY(rig.open(false, false, false));
  rig.click(WizardButton::Next);
  rig.click(WizardButton::Next);
  QCOMPARE(rig.active(), w.JvWizardInteriorPage3);
  QCOMPARE(QApplication::focusWidget(), w.edConfirm);
  // setText() puts the row's text in whole, so the accented letter needs no key of its own.
  w.edConfirm->setText(typed);
  // The focus is moved off the edit box on purpose. The check after a refusal then proves that the
  // wizard put it back there, not that it had stayed.
  rig.button(WizardButton::Finish)->setFocus();
  // The answerer must exist before the click, because the message box keeps click() from returning
  // until something closes it. It also keeps the text of each box it met, and an empty list shows
  // that none came up.
  ModalScript answerer(QMessageBox::Ok);
  rig.click(WizardButton::Finish);
  if (accepted) {
    QVERIFY(answerer.boxTexts.isEmpty());
    QVERIFY(!w.isVisible());
    QCOMPARE(w.result(), int(QDialog::Accepted));
  } else {
    QCOMPARE(answerer.boxTexts, QStringList{"The text entered is not equal!"});
    QVERIFY(w.isVisible());
    QCOMPARE(rig.active(), w.JvWizardInteriorPage3);
    QTRY_COMPARE(QApplication::focusWidget(), w.edConfirm);  // once the box has gone
    // A refused text stays in the box, so the user can correct it instead of typing it all again.
    QCOMPARE(w.edConfirm->text(), typed);
  }
}

void WizardTest::enterPressesNextElseFinish() {
  Rig rig;
  TfrmWizard& w = *rig.wizard;
  QVERIFY(rig.open());
  QTest::keyClick(w.OptQuickFmt, Qt::Key_Return);
  QCOMPARE(rig.active(), w.JvWizardInteriorPage2);
  rig.button(WizardButton::Back)->setFocus();  // Enter is Next's, whatever has the focus
  // Key_Enter is the key of the numeric pad and Key_Return the one of the main keyboard. This case
  // sends both, since Qt reports them as different keys.
  QTest::keyClick(rig.button(WizardButton::Back), Qt::Key_Enter);
  QCOMPARE(rig.active(), w.JvWizardInteriorPage3);
  QTest::keyClicks(w.edConfirm, QStringLiteral("erase all"));
  // Next is hidden on this page, so the key goes to Finish. It passes the same confirmation check
  // as a click, which is why the words are typed first.
  QTest::keyClick(w.edConfirm, Qt::Key_Return);
  QVERIFY(!w.isVisible());
  QCOMPARE(w.result(), int(QDialog::Accepted));
}

void WizardTest::cancelInEveryFormSavesTheChoices_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<int>("onPage");
  QTest::newRow("Cancel on page 1") << "button" << 1;
  QTest::newRow("Cancel on page 3") << "button" << 3;
  QTest::newRow("Escape on page 2") << "escape" << 2;
  // Here the edit box has the focus and gets the key first, so the row shows that Escape still
  // reaches the dialog from inside it.
  QTest::newRow("Escape in the edit box") << "escape" << 3;
  QTest::newRow("close box on page 2") << "close" << 2;
}

void WizardTest::cancelInEveryFormSavesTheChoices() {
  QFETCH(QString, how);
  QFETCH(int, onPage);
  Rig rig;
  TfrmWizard& w = *rig.wizard;
  QVERIFY(rig.open());
  // The three choices all differ from the starting ones: item 2 and item 4 instead of 0, and quick
  // format off instead of on. What the hive holds afterwards can then come from these clicks
  // alone.
  clickChoice(w.FileSystem->itemButton(2));
  clickChoice(w.OptQuickFmt);
  rig.click(WizardButton::Next);
  clickChoice(w.cmbAlg->itemButton(4));
  // One Next has led to page 2 by now. Page 1 needs one step back, page 3 one step on, and page 2
  // none.
  if (onPage == 1) rig.click(WizardButton::Back);
  if (onPage == 3) rig.click(WizardButton::Next);
  QCOMPARE(rig.active(), w.JvWizard1->pages().at(onPage - 1));
  if (how == "button") rig.click(WizardButton::Cancel);
  // The key is sent to whichever widget has the focus, as a real key press would be. On page 3
  // that is the edit box.
  if (how == "escape") QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  if (how == "close") w.close();
  QVERIFY(!w.isVisible());
  QCOMPARE(w.result(), int(QDialog::Rejected));
  QCOMPARE(rig.hive.text("FileSystem_ItemIndex"), std::optional<std::string>("2"));
  // The box is written with a capital letter, while choicesRestoredAtCreationAndAtEveryShow()
  // restores it from a lower case "false".
  QCOMPARE(rig.hive.text("OptQuickFmt_Checked"), std::optional<std::string>("False"));
  QCOMPARE(rig.hive.text("cmbAlg_ItemIndex"), std::optional<std::string>("4"));
  // The wizard's values, in their order, after the shared first value.
  std::vector<std::string> names = rig.hive.names();
  QCOMPARE(names.front(), std::string("FormVersion"));
  // Gives the place of a name in the list of stored values. For an absent name it would give the
  // size of the list, so comparing places means something only because the three values were found
  // just above.
  const auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  QVERIFY(at("FileSystem_ItemIndex") < at("OptQuickFmt_Checked"));
  QVERIFY(at("OptQuickFmt_Checked") < at("cmbAlg_ItemIndex"));
}

void WizardTest::confirmationEmptyAtEveryOpening() {
  Rig rig;
  TfrmWizard& w = *rig.wizard;
  QVERIFY(rig.open(true, true, false));
  QTest::keyClicks(w.edConfirm, QStringLiteral("erase all"));
  rig.click(WizardButton::Finish);
  QCOMPARE(w.result(), int(QDialog::Accepted));
  // The next wipe, of whatever drive, must be confirmed again.
  QVERIFY(rig.open());
  rig.click(WizardButton::Next);
  rig.click(WizardButton::Next);
  // The text of the accepted opening is gone. Without that, two clicks on Next and one on Finish
  // would start a wipe that nobody had confirmed.
  QCOMPARE(w.edConfirm->text(), QString());
  {
    // The braces end the answerer after its one box, before the Finish below, which has the right
    // words and brings up no box.
    ModalScript answerer(QMessageBox::Ok);
    rig.click(WizardButton::Finish);
    QCOMPARE(answerer.boxTexts, QStringList{QStringLiteral("The text entered is not equal!")});
  }
  QVERIFY(w.isVisible());
  QTest::keyClicks(w.edConfirm, QStringLiteral("ERASE ALL"));
  rig.click(WizardButton::Finish);
  QCOMPARE(w.result(), int(QDialog::Accepted));
  // Cancelled with text typed: gone at the next opening as well.
  QVERIFY(rig.open(true, true, false));
  QTest::keyClicks(w.edConfirm, QStringLiteral("ERASE"));
  // Cancel leaves by another way than Finish, so clearing the text is checked for both.
  rig.click(WizardButton::Cancel);
  QVERIFY(rig.open(true, true, false));
  QCOMPARE(w.edConfirm->text(), QString());
  rig.click(WizardButton::Cancel);
  QVERIFY(!rig.hive.text("edConfirm_Text").has_value());  // never stored
}

void WizardTest::warningLineNamesTheDrive() {
  Rig rig;
  QVERIFY(rig.open());
  QCOMPARE(rig.wizard->Label3->text(), QStringLiteral("ALL DATA ON DRIVE Removable Disk  (E:)  WILL BE DESTROYED"));
  rig.click(WizardButton::Cancel);
  // The name contains tags to show that it is not read as markup. As rich text the tags would
  // vanish and the user would see another name than the drive really has.
  rig.labDiskname.setText(QStringLiteral("<b>BACKUP</b> (F:)"));
  QVERIFY(rig.open());
  QCOMPARE(rig.wizard->Label3->text(), QStringLiteral("ALL DATA ON DRIVE <b>BACKUP</b> (F:)  WILL BE DESTROYED"));
  QCOMPARE(rig.wizard->Label3->textFormat(), Qt::PlainText);
}

// Each row gives the file system now on the drive, the item chosen (0 NTFS, 1 FAT, 2 FAT32), the
// state of the quick format box, and the line expected on the last page.
void WizardTest::lastPageSumsUpTheDriveAndTheChoices_data() {
  QTest::addColumn<QString>("driveFileSystem");
  QTest::addColumn<int>("fileSystem");
  QTest::addColumn<bool>("quick");
  QTest::addColumn<QString>("formatLine");
  // Quick format holds here because the drive has FAT and item 1 is FAT too. A format that changes
  // the file system is a full one even with the box checked, as the next row shows: FAT32 on the
  // drive, item 0 chosen.
  QTest::newRow("same file system, quick") << "FAT" << 1 << true << "New file system: FAT, quick format";
  QTest::newRow("another file system: quick becomes full")
      << "FAT32" << 0 << true << "New file system: NTFS, full format (quick is not possible: the file system changes from FAT32)";
  QTest::newRow("no file system yet") << "" << 2 << true
                                      << "New file system: FAT32, full format (the drive has no file system to format quickly)";
  // The drive and the choice are both NTFS, so a quick format would be possible. It is the cleared
  // box alone that makes this one full.
  QTest::newRow("full asked for") << "NTFS" << 0 << false << "New file system: NTFS, full format (every sector is zeroed first)";
}

void WizardTest::lastPageSumsUpTheDriveAndTheChoices() {
  QFETCH(QString, driveFileSystem);
  QFETCH(int, fileSystem);
  QFETCH(bool, quick);
  QFETCH(QString, formatLine);
  Rig rig;
  rig.labDiskname.setText(QStringLiteral("BLANK DISK  (P:)"));
  // The three facts are where the drive is, its present file system and its present label. The
  // first ends up in the "Drive:" line, the second decides the format line, and the third serves
  // when Settings has no label.
  rig.wizard->setDriveFacts({QStringLiteral("/tmp/drives/stick.img, 8 MiB"), driveFileSystem, QStringLiteral("OLD")});
  rig.settings->eVolumeLabel->setText(QStringLiteral("Spare"));
  rig.settings->cVerifyLastPass->setChecked(true);
  // Opening reads the hive again, but this Rig has stored nothing, so the choices set here still
  // stand when the page is shown.
  rig.wizard->FileSystem->setItemIndex(fileSystem);
  rig.wizard->OptQuickFmt->setChecked(quick);
  rig.wizard->cmbAlg->setItemIndex(5);
  // The confirmation page is the only one in use, so the summary has to come from the choices
  // themselves and not from a visit to the pages where they are made.
  QVERIFY(rig.open(true, true, false));
  QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage3);
  const QString expected = QStringLiteral("Drive: BLANK DISK  (P:) on /tmp/drives/stick.img, 8 MiB\n") + formatLine +
                           QStringLiteral("\nErasing pattern: US Department of Defense DoD 5220.22-M(ECE) (7 passes - very slow)"
                                          "\nVolume label: Spare; verify the last pass: yes");
  QCOMPARE(rig.wizard->labSummary->text(), expected);
  QVERIFY(rig.wizard->labSummary->isVisible());
  QCOMPARE(rig.wizard->labSummary->textFormat(), Qt::PlainText);
  rig.click(WizardButton::Cancel);
  // No label in Settings: the drive's own name is the one the format gets.
  rig.settings->eVolumeLabel->clear();
  rig.settings->cVerifyLastPass->setChecked(false);
  QVERIFY(rig.open(true, true, false));
  // Just the end of the text is compared, since the lines above it were checked in full at the
  // first opening.
  QVERIFY(rig.wizard->labSummary->text().endsWith(QStringLiteral("Volume label: OLD; verify the last pass: no")));
  rig.click(WizardButton::Cancel);
}

void WizardTest::aLabelTooLongForTheFileSystemStopsBeforeTheLastPage() {
  Rig rig;
  // This label has 24 characters: more than the 11 that FAT32 takes, but within the 32 of NTFS.
  // One label thus shows both outcomes.
  rig.settings->eVolumeLabel->setText(QStringLiteral("Label longer than eleven"));
  rig.wizard->FileSystem->setItemIndex(2);  // FAT32: 11 characters at most
  QVERIFY(rig.open());
  QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage1);
  QVERIFY(rig.wizard->labelProblem().contains(QStringLiteral("too long for FAT32")));
  ModalScript script;
  // The step presses OK in the box that Next brings up. done() then tells whether the step was
  // used, so a box that failed to appear is noticed.
  script.then([&](QWidget* modal) { nullvane::test::press(modal, QMessageBox::Ok); });
  rig.click(WizardButton::Next);
  QVERIFY(script.done());
  QCOMPARE(script.boxTexts,
           QStringList{QStringLiteral("The volume label \"Label longer than eleven\" is too long for FAT32: at most 11 "
                                      "characters. Choose another file system, or change the label in Settings.")});
  QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage1);
  // NTFS takes 32 characters: the same label goes on.
  clickChoice(rig.wizard->FileSystem->itemButton(0));
  // labelProblem() follows the choice at once, with no click on Next needed. Its text is empty
  // when the label fits.
  QVERIFY(rig.wizard->labelProblem().isEmpty());
  rig.click(WizardButton::Next);
  QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage2);
  rig.click(WizardButton::Cancel);
}

void WizardTest::choicesRestoredAtCreationAndAtEveryShow() {
  Rig rig{{"FileSystem_ItemIndex", "2"}, {"OptQuickFmt_Checked", "false"}, {"cmbAlg_ItemIndex", "6"}};
  // Checked before open(), so these values can only have been read when the wizard was created.
  QCOMPARE(rig.wizard->FileSystem->itemIndex(), 2);
  QVERIFY(!rig.wizard->OptQuickFmt->isChecked());
  QCOMPARE(rig.wizard->cmbAlg->itemIndex(), 6);
  QCOMPARE(rig.wizard->cmbAlg->itemText(), QStringLiteral("Peter Guttman (35 passes - extremely slow)"));
  // The seven patterns have the indexes 0 to 6, so 12 is brought down to 6. This is not reported
  // as an error, as the empty list at the end shows.
  rig.hive.put("cmbAlg_ItemIndex", "12");  // past the end: the last item
  rig.hive.put("FileSystem_ItemIndex", "1");
  QVERIFY(rig.open());
  QCOMPARE(rig.wizard->FileSystem->itemIndex(), 1);
  QCOMPARE(rig.wizard->cmbAlg->itemIndex(), 6);
  QVERIFY(rig.errors.isEmpty());
}

void WizardTest::missingFileSystemChoice() {
  Rig rig{{"FileSystem_ItemIndex", "-1"}};
  TfrmWizard& w = *rig.wizard;
  QCOMPARE(w.FileSystem->itemIndex(), -1);
  QCOMPARE(w.missingChoice(), TfrmWizard::MissingChoice::FileSystem);
  QVERIFY(rig.open());
  QCOMPARE(rig.active(), w.JvWizardInteriorPage1);
  QVERIFY(!rig.button(WizardButton::Next)->isEnabled());
  // With Next disabled, the Return key must not lead past the missing choice either, so the page
  // stays.
  QTest::keyClick(w.OptQuickFmt, Qt::Key_Return);
  QCOMPARE(rig.active(), w.JvWizardInteriorPage1);
  clickChoice(w.FileSystem->itemButton(1));
  QVERIFY(rig.button(WizardButton::Next)->isEnabled());
  QCOMPARE(w.missingChoice(), TfrmWizard::MissingChoice::None);
  rig.click(WizardButton::Next);
  QCOMPARE(rig.active(), w.JvWizardInteriorPage2);
}

void WizardTest::missingPatternChoiceOpensOnItsPage() {
  // The stored -3 counts as no choice, just as -1 does for the file system in the case before.
  Rig rig{{"cmbAlg_ItemIndex", "-3"}};
  TfrmWizard& w = *rig.wizard;
  QVERIFY(rig.open());
  QCOMPARE(rig.active(), w.JvWizardInteriorPage2);
  // The wizard opens on the page where the choice is missing, but the file system page is still in
  // use before it, so the user can go back.
  QVERIFY(rig.button(WizardButton::Back)->isEnabled());
  QVERIFY(!rig.button(WizardButton::Next)->isEnabled());
  QCOMPARE(w.missingChoice(), TfrmWizard::MissingChoice::ErasingPattern);
  clickChoice(w.cmbAlg->itemButton(3));
  rig.click(WizardButton::Next);
  QCOMPARE(rig.active(), w.JvWizardInteriorPage3);
}

void WizardTest::missingChoiceOnASkippedPage() {
  Rig rig{{"FileSystem_ItemIndex", "-1"}};
  TfrmWizard& w = *rig.wizard;
  // The missing choice belongs to a page that is not in use, so the wizard cannot ask for it and
  // opens on the pattern page. The caller therefore has to ask missingChoice() even after an
  // accepted result.
  QVERIFY(rig.open(true, false, true));
  QCOMPARE(rig.active(), w.JvWizardInteriorPage2);
  rig.click(WizardButton::Next);  // the last page in use closes with OK ...
  QCOMPARE(w.result(), int(QDialog::Accepted));
  // ... and job control learns what is missing before it formats anything.
  QCOMPARE(w.missingChoice(), TfrmWizard::MissingChoice::FileSystem);
  QVERIFY(TfrmWizard::missingChoiceText(w.missingChoice()).contains(QStringLiteral("file system")));
  QVERIFY(TfrmWizard::missingChoiceText(TfrmWizard::MissingChoice::ErasingPattern).contains(QStringLiteral("erasing pattern")));
  QVERIFY(TfrmWizard::missingChoiceText(TfrmWizard::MissingChoice::None).isEmpty());
}

void WizardTest::routeMapClickDoesNothing() {
  Rig rig;
  QVERIFY(rig.open());
  auto* map = rig.wizard->JvWizardRouteMapNodes1;
  for (int row = 0; row < 3; ++row) {
    // The rows are 30 high and start 12 from the top, so the clicks land in their middles at 27,
    // 57 and 87. The third row matters most: a jump there would pass over the choices.
    QTest::mouseClick(map, Qt::LeftButton, {}, QPoint(60, 12 + row * 30 + 15));
    QCOMPARE(rig.active(), rig.wizard->JvWizardInteriorPage1);
  }
  QCOMPARE(map->activeRow(), 0);
}

void WizardTest::clickRunsPageHandlerThenWizardHandlerThenMoves() {
  // A bare WizardControl with two pages of its own lets the case watch the handlers directly,
  // without the checks that TfrmWizard attaches to its buttons.
  WizardControl wizard;
  auto* one = new WizardPage(QStringLiteral("One"), QString());
  auto* two = new WizardPage(QStringLiteral("Two"), QString());
  wizard.addPage(one);
  wizard.addPage(two);
  QStringList calls;
  bool stop = false;
  // The page's handler gets a flag by reference. Setting it to true ends the click there: the
  // wizard's handler does not run and the page stays. Each handler notes the active page, which
  // shows that neither runs after the move.
  one->setHandler(WizardButton::Next, [&](bool& s) {
    calls << QStringLiteral("page:") + wizard.activePage()->title();
    s = stop;
  });
  wizard.setHandler(WizardButton::Next, [&] { calls << QStringLiteral("wizard:") + wizard.activePage()->title(); });
  int cancelled = 0;
  QObject::connect(&wizard, &WizardControl::cancelled, [&] { ++cancelled; });
  wizard.show();

  stop = true;
  wizard.clickButton(WizardButton::Next);
  QCOMPARE(calls, QStringList{"page:One"});
  QCOMPARE(wizard.activePage(), one);

  stop = false;
  calls.clear();
  wizard.clickButton(WizardButton::Next);
  QCOMPARE(calls, (QStringList{"page:One", "wizard:One"}));  // both before the move
  QCOMPARE(wizard.activePage(), two);

  // Finish by itself does not move the control to another page, and Cancel reports through the
  // signal. What either means for a dialog is up to its owner.
  wizard.clickButton(WizardButton::Finish);
  QCOMPARE(wizard.activePage(), two);
  wizard.clickButton(WizardButton::Cancel);
  QCOMPARE(cancelled, 1);

  // A page taken out of use is skipped and never becomes active.
  wizard.setActivePage(one);
  two->setInUse(false);
  // With `two` out of use there is no page after `one`, so Next stays. Asking for `two` directly
  // is ignored in the same way.
  wizard.clickButton(WizardButton::Next);
  QCOMPARE(wizard.activePage(), one);
  wizard.setActivePage(two);
  QCOMPARE(wizard.activePage(), one);
  // Taking the last page in use away leaves no active page, so callers must be ready for null. The
  // first page put back into use becomes active by itself.
  one->setInUse(false);
  QCOMPARE(wizard.activePage(), nullptr);
  two->setInUse(true);
  QCOMPARE(wizard.activePage(), two);
}

void WizardTest::execReturnsAcceptedAfterFinish() {
  Rig rig;
  TfrmWizard& w = *rig.wizard;
  rig.settings->cConfirmation->setChecked(false);
  QVERIFY(w.preparePages(false, false, false));
  int steps = 0;
  QTimer driver;
  driver.setInterval(10);
  // exec() does not return until the dialog ends, so the clicks have to come from a timer that
  // runs in its event loop. The timer is started before exec() for that reason.
  QObject::connect(&driver, &QTimer::timeout, [&] {
    // Ticks that come while the dialog is not on screen are passed over and not counted, so
    // `steps` is the number of clicks.
    if (!w.isVisible()) return;
    ++steps;
    if (rig.active() != w.JvWizardInteriorPage3) {
      rig.click(WizardButton::Next);
    } else {
      w.edConfirm->setText(QStringLiteral("ERASE ALL"));
      rig.click(WizardButton::Finish);
    }
  });
  driver.start();
  QCOMPARE(w.exec(), int(QDialog::Accepted));
  // Two clicks on Next, from page 1 to 3, and one on Finish.
  QCOMPARE(steps, 3);
}

// The class has Q_OBJECT and is defined in a .cpp, so the code that moc generates for it is
// included after it.
QTEST_MAIN(WizardTest)
#include "wizard_test.moc"
