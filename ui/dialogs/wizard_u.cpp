/*
 * Builds the three pages, restores their stored choices and decides when the dialog may end in
 * accept(). Each opening goes through FormShow(), which clears the typed word and rebuilds the
 * texts from the caption label, drive facts and settings, so the caller sets those first. The
 * label check can hold the user on page 1. The dialog is accepted by Next when the last page in
 * use is not the confirmation, and by Finish on the confirmation page. The selections in the two
 * lists decide whether their pages can be left, and the summary is rebuilt at every page change.
 */
#include "ui/dialogs/wizard_u.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QRadioButton>
#include <QShowEvent>

#include "request/wipe_request.h"
#include "ui/core/option_text.h"
#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wipe_option_controls.h"
#include "ui/toolkit/window_fonts.h"

namespace nullvane {
namespace {

// Hands the widget back with its own type, so it can be created and named in one expression of the
// constructor's initializer list.
template <typename W>
W* named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}


QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // drive captions are not markup
  return label;
}

// Compared with text that has been upper-cased, so it must itself stay in upper case or nothing
// typed would match.
const QString kConfirmationWord = QStringLiteral("ERASE ALL");

}  // namespace

// In the order of TFormatFileSys: the item index is what the format is given.
QStringList TfrmWizard::fileSystemItems() { return ui::optionChoices(WipeOptionKey::FileSystem); }

// The engine's table holds the list texts, so the wizard, the CLI help and
// the man page name every pattern alike.
QStringList TfrmWizard::patternItems() { return ui::optionChoices(WipeOptionKey::Pattern); }

// Members are built in the order the class declares them, so the wizard and its pages must stay
// declared ahead of the controls that take a page's content() as parent. The body then fills,
// places and connects them, and restores the stored choices last, over the table's defaults.
TfrmWizard::TfrmWizard(Registry& hive, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint),
      JvWizard1(named(new WizardControl(this), "JvWizard1")),
      JvWizardRouteMapNodes1(JvWizard1->routeMap()),
      JvWizardInteriorPage1(named(new WizardPage(QStringLiteral("File System"),
                                                 QStringLiteral("Select file system and format options")),
                                  "JvWizardInteriorPage1")),
      JvWizardInteriorPage2(named(new WizardPage(QStringLiteral("Erasing Pattern"),
                                                 QStringLiteral("Here you can chose erasing pattern")),
                                  "JvWizardInteriorPage2")),
      JvWizardInteriorPage3(named(new WizardPage(QStringLiteral("Finish"), QStringLiteral("Confirm erasing...")),
                                  "JvWizardInteriorPage3")),
      FileSystem(ui::optionControl(new RadioGroup(ui::optionCaption(WipeOptionKey::FileSystem),
                                              JvWizardInteriorPage1->content()),
                               WipeOptionKey::FileSystem)),
      OptQuickFmt(ui::optionControl(new QCheckBox(ui::optionCaption(WipeOptionKey::QuickFormat),
                                              JvWizardInteriorPage1->content()),
                                WipeOptionKey::QuickFormat)),
      cmbAlg(ui::optionControl(new RadioGroup(ui::optionCaption(WipeOptionKey::Pattern), JvWizardInteriorPage2->content()),
                           WipeOptionKey::Pattern)),
      Label2(named(plainLabel(QStringLiteral("W A R N I N G !"), JvWizardInteriorPage3->content()), "Label2")),
      Label3(named(plainLabel(QStringLiteral("ALL DATA ON DRIVE WILL BE DESTROYED"), JvWizardInteriorPage3->content()),
                   "Label3")),
      edConfirm(named(new QLineEdit(JvWizardInteriorPage3->content()), "edConfirm")),
      Label1(named(plainLabel(QStringLiteral("Type `ERASE ALL` in the box and click Finish button to start erasing disk"),
                              JvWizardInteriorPage3->content()),
                   "Label1")),
      labSummary(named(plainLabel(QString(), JvWizardInteriorPage3->content()), "labSummary")),
      labFlashNotice(named(plainLabel(QString::fromUtf8(kFlashDriveNotice.data(),
                                                         static_cast<qsizetype>(kFlashDriveNotice.size())),
                                      JvWizardInteriorPage3->content()),
                           "labFlashNotice")),
      FormStorage1(*this, hive) {
  setObjectName(QStringLiteral("frmWizard"));
  setWindowTitle(QStringLiteral("Wiping Disk"));
  setFont(ui::sansFont(8));
  setFixedSize(kClientWidth, kClientHeight);
  JvWizard1->setGeometry(0, 0, kClientWidth, kClientHeight);

  // Page 1: the new format.
  // Mnemonics that the page's other controls and the buttons (Back, Next,
  // Finish, Quick Format) leave free.
  FileSystem->setItems(RadioGroup::withMnemonics(fileSystemItems(), QStringLiteral("BNFQ")));
  // Only the starting value: FormCreate() may replace it with the stored choice, which can also be
  // no selection at all.
  FileSystem->setItemIndex(wipeOption(WipeOptionKey::FileSystem).defaultIndex);
  FileSystem->setGeometry(16, 12, 220, 104);
  OptQuickFmt->setGeometry(22, 126, 220, 22);

  // Page 2: the pattern.
  cmbAlg->setItems(RadioGroup::withMnemonics(patternItems(), QStringLiteral("BNF")));
  cmbAlg->setItemIndex(wipeOption(WipeOptionKey::Pattern).defaultIndex);
  cmbAlg->setGeometry(10, 6, 410, 208);

  // Page 3: the typed confirmation.
  Label2->setFont(ui::sansFont(12));
  // A copy of the label's palette, changed and set back, so that only the text colour differs.
  QPalette red = Label2->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  Label2->setPalette(red);
  Label2->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  Label2->setGeometry(8, 2, 414, 20);
  // Starts from the dialog's own font, set above, so Label3 differs in weight alone.
  QFont bold = font();
  bold.setBold(true);
  Label3->setFont(bold);
  Label3->setAlignment(Qt::AlignCenter);
  Label3->setWordWrap(true);  // a long drive caption wraps instead of being cut off
  Label3->setGeometry(8, 22, 414, 28);
  // What is about to happen, in full, before the last word is typed.
  labSummary->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  labSummary->setWordWrap(true);
  labSummary->setGeometry(16, 50, 406, 70);
  edConfirm->setGeometry(115, 122, 200, 24);
  edConfirm->setAccessibleName(QStringLiteral("Confirmation"));
  // The instruction is a separate label below the field; this lets a screen reader give it
  // together with the field.
  edConfirm->setAccessibleDescription(Label1->text());
  Label1->setBuddy(edConfirm);
  Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Label1->setWordWrap(true);
  Label1->setGeometry(8, 150, 414, 28);
  labFlashNotice->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  labFlashNotice->setWordWrap(true);
  labFlashNotice->setGeometry(8, 180, 414, 46);
  labFlashNotice->setAccessibleName(labFlashNotice->text());
  labFlashNotice->hide();

  // Pages 1 and 2 have Next and no Finish, even when one of them is the last page in use;
  // JvWizard1NextButtonClick() ends the dialog in that case.
  JvWizardInteriorPage1->setShownButtons(WizardButton::Back | WizardButton::Next | WizardButton::Cancel);
  JvWizardInteriorPage2->setShownButtons(WizardButton::Back | WizardButton::Next | WizardButton::Cancel);
  JvWizardInteriorPage3->setShownButtons(WizardButton::Back | WizardButton::Finish | WizardButton::Cancel);
  JvWizard1->addPage(JvWizardInteriorPage1);
  JvWizard1->addPage(JvWizardInteriorPage2);
  JvWizard1->addPage(JvWizardInteriorPage3);
  // The keyboard goes down the page as it reads: the file systems, then the
  // check box below them (the radio buttons are made after the check box).
  // Set once the pages are in the dialog, whose focus chain they then join.
  QWidget::setTabOrder(FileSystem->itemButton(FileSystem->count() - 1), OptQuickFmt);

  // The label is checked against the file system chosen here before the
  // last page, not after both confirmations.
  JvWizardInteriorPage1->setHandler(WizardButton::Next, [this](bool& stop) { stop = !labelFitsOrSaySo(); });
  JvWizardInteriorPage3->setHandler(WizardButton::Finish,
                                    [this](bool& stop) { JvWizardInteriorPage3FinishButtonClick(stop); });
  // The page handlers above get a stop flag to hold the user back. These two get none: they decide
  // whether the dialog is accepted.
  JvWizard1->setHandler(WizardButton::Next, [this] { JvWizard1NextButtonClick(); });
  JvWizard1->setHandler(WizardButton::Finish, [this] { JvWizard1FinishButtonClick(); });
  connect(JvWizard1, &WizardControl::cancelled, this, &QDialog::reject);
  // Check box changes are not connected to the summary, so it is rebuilt whenever the page
  // changes. Focus moves only while the dialog is visible; for the opening itself FormShow() sets
  // it.
  connect(JvWizard1, &WizardControl::activePageChanged, this, [this] {
    labSummary->setText(summaryText());
    if (isVisible()) focusActivePage();
  });
  connect(FileSystem, &RadioGroup::itemIndexChanged, this, &TfrmWizard::updateCanLeave);
  connect(cmbAlg, &RadioGroup::itemIndexChanged, this, &TfrmWizard::updateCanLeave);

  // Finds the controls by name below the dialog, so it has to come after addPage() has brought the
  // pages in, and before FormCreate() restores what is registered here.
  ui::storeOptionControls(*this, FormStorage1, WipeOptionForm::Wizard);

  FormCreate();
}

// Called in the destructor's body, while the controls handed to the storage still exist: Qt
// deletes child widgets later, in the base class's destructor.
TfrmWizard::~TfrmWizard() { FormStorage1.formDestroying(); }

// Held through a QPointer: if the label is deleted first, the pointer turns null and the texts
// show an empty caption.
void TfrmWizard::setDriveCaptionLabel(const QLabel* labDiskname) { labDiskname_ = labDiskname; }

void TfrmWizard::setFlashDrive(bool flash) { labFlashNotice->setVisible(flash); }

// Also a QPointer. While it is null, the label comes from the table's default, the summary says
// the last pass is not verified, and the typed word is required.
void TfrmWizard::setSettings(const TfrmSettings* settings) { settings_ = settings; }

// Putting every page in use first drops what an earlier opening had skipped. With the first two
// skipped, only page 3 stays and the result is true; with all three skipped it is false.
// FormShow() selects the first page again once the skips are in force.
bool TfrmWizard::preparePages(bool skipFileSystem, bool skipErasingPattern, bool skipConfirmation) {
  for (WizardPage* page : JvWizard1->pages()) page->setInUse(true);
  JvWizard1->selectFirstPage();
  JvWizardInteriorPage1->setInUse(!skipFileSystem);
  JvWizardInteriorPage2->setInUse(!skipErasingPattern);
  JvWizardInteriorPage3->setInUse(!skipConfirmation);
  return JvWizard1->firstPageInUse() != nullptr;
}

// Looks at the lists whether or not their pages are in use, so a skipped page with nothing
// selected is reported too. Indexes -1 and -1 give FileSystem; 0 and -1 give ErasingPattern.
TfrmWizard::MissingChoice TfrmWizard::missingChoice() const {
  if (FileSystem->itemIndex() < 0) return MissingChoice::FileSystem;
  if (cmbAlg->itemIndex() < 0) return MissingChoice::ErasingPattern;
  return MissingChoice::None;
}

// None gives an empty string. The other texts are worded for a skipped page, since a page in use
// asks for its choice in the wizard itself.
QString TfrmWizard::missingChoiceText(MissingChoice choice) {
  switch (choice) {
    case MissingChoice::FileSystem:
      return tr("No file system is chosen for the format: uncheck \"File System\" under Skip Wizard Pages "
                "in Settings and choose one in the wizard");
    case MissingChoice::ErasingPattern:
      return tr("No erasing pattern is chosen: uncheck \"Erasing Pattern\" under Skip Wizard Pages "
                "in Settings and choose one in the wizard");
    case MissingChoice::None:
      break;
  }
  return {};
}

// "erase all" becomes "ERASE ALL" and matches; "erase all " with a space at its end, or with two
// spaces between the words, does not.
bool TfrmWizard::confirmationMatches(const QString& typed) { return options::asciiUpper(typed) == kConfirmationWord; }

void TfrmWizard::FormCreate() { FormStorage1.restore(); }

void TfrmWizard::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A spontaneous show event comes from the window system, for instance when a minimized window is
  // restored. Running FormShow() then would clear the word being typed and go back to the first
  // page.
  if (!event->spontaneous()) FormShow();
}

void TfrmWizard::FormShow() {
  JvWizard1->selectFirstPage();
  // The typed confirmation is a safeguard only if it is typed for this wipe:
  // text left from an earlier opening would confirm any later drive.
  edConfirm->clear();
  const QString caption = labDiskname_ ? labDiskname_->text() : QString();
  // With the caption "E:" this reads "ALL DATA ON DRIVE E:  WILL BE DESTROYED".
  Label3->setText(QStringLiteral("ALL DATA ON DRIVE ") + caption + QStringLiteral("  WILL BE DESTROYED"));
  // Set here as well as on a page change, because the drive, the settings or the restored choices
  // may differ from those of the last opening.
  labSummary->setText(summaryText());
  // A list restored with no item selected must be chosen before going on:
  // open on that page (its Next stays disabled until then).
  updateCanLeave();
  // Only pages in use are opened, the file system first if both lists are empty. A skipped page
  // without a selection is left for missingChoice() to report.
  if (JvWizardInteriorPage1->inUse() && FileSystem->itemIndex() < 0) {
    JvWizard1->setActivePage(JvWizardInteriorPage1);
  } else if (JvWizardInteriorPage2->inUse() && cmbAlg->itemIndex() < 0) {
    JvWizard1->setActivePage(JvWizardInteriorPage2);
  }
  focusActivePage();
}

// With page 3 skipped, Next on page 2 finds itself on the last page in use and accepts. This must
// run before the wizard moves on: after a move from page 2 to page 3 the test would hold, and the
// dialog would be accepted without the typed word.
void TfrmWizard::JvWizard1NextButtonClick() {
  if (JvWizard1->activePage() == JvWizard1->lastPageInUse()) accept();
}

// Tells the user about a wrong word and returns them to the field. It leaves the stop flag as it
// was; JvWizard1FinishButtonClick() tests the word again and decides about accept().
void TfrmWizard::JvWizardInteriorPage3FinishButtonClick(bool& /*stop*/) {
  if (confirmationMatches(edConfirm->text())) return;
  QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(),
                  QStringLiteral("The text entered is not equal!"), QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
  // Some window managers leave the dialog inactive once the box has gone.
  activateWindow();
  edConfirm->setFocus();
}

// Stays silent on a mismatch, because the message belongs to the page's own handler; the dialog
// just stays open with the focus in the field.
void TfrmWizard::JvWizard1FinishButtonClick() {
  if (confirmationSkipped() || confirmationMatches(edConfirm->text())) {
    accept();
  } else {
    edConfirm->setFocus();
  }
}

// Does not refresh the summary: facts set while the dialog is open appear there at the next page
// change.
void TfrmWizard::setDriveFacts(const DriveFacts& facts) { driveFacts_ = facts; }

namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Empty means that nothing speaks against the label. The present volume name is passed as a
// function, so chooseVolumeLabel() decides whether it is needed.
QString TfrmWizard::labelProblem() const {
  const int fileSystem = FileSystem->itemIndex();
  // Keeps the cast below to indexes from 0 to ffFAT32. With nothing selected (-1) there is no file
  // system to check the label against.
  if (fileSystem < 0 || fileSystem > ffFAT32) return {};
  const std::string settingsLabel = settings_ ? settings_->eVolumeLabel->text().toStdString()
                                              : std::string(wipeOption(WipeOptionKey::VolumeLabel).defaultText);
  const std::string label =
      trimmedText(chooseVolumeLabel(settingsLabel, [&] { return driveFacts_.volumeName.toStdString(); }));
  if (label.empty()) return {};  // said by the job as "Must Specify a Volume Label..."
  return fromStd(volumeLabelProblem(static_cast<TFormatFileSys>(fileSystem), label));
}

// The false result becomes the stop flag of page 1's Next, which keeps the user on the page where
// another file system can be chosen.
bool TfrmWizard::labelFitsOrSaySo() {
  const QString problem = labelProblem();
  if (problem.isEmpty()) return true;
  // A full stop and the advice are appended to the problem text, so that text should come without
  // a closing stop.
  QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                  problem + QStringLiteral(". Choose another file system, or change the label in Settings."),
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
  activateWindow();
  return false;
}

// Gives four lines: drive, new format, pattern, and label with verification. It only reads the
// controls and the stored facts, so it can be called at any time after construction.
QString TfrmWizard::summaryText() const {
  const QString caption = labDiskname_ ? labDiskname_->text() : QString();
  QStringList lines;
  lines << QStringLiteral("Drive: ") + caption +
               (driveFacts_.identity.isEmpty() ? QString() : QStringLiteral(" on ") + driveFacts_.identity);
  const int fileSystem = FileSystem->itemIndex();
  const QString chosen = fileSystem >= 0 ? FileSystem->itemText() : QStringLiteral("none chosen");
  QString format = QStringLiteral("New file system: ") + chosen;
  // On an NTFS drive with the box checked, choosing FAT32 gives "full format" with the change from
  // NTFS as the reason, and choosing NTFS gives "quick format". The names are compared exactly, so
  // the list and the drive facts must spell a file system alike.
  if (OptQuickFmt->isChecked()) {
    // The format service turns a quick format into a full one when the
    // file system changes (or there is none yet): say so now.
    if (driveFacts_.fileSystem.isEmpty())
      format += QStringLiteral(", full format (the drive has no file system to format quickly)");
    else if (driveFacts_.fileSystem != chosen)
      format += QStringLiteral(", full format (quick is not possible: the file system changes from ") +
                driveFacts_.fileSystem + QLatin1Char(')');
    else
      format += QStringLiteral(", quick format");
  } else {
    format += QStringLiteral(", full format (every sector is zeroed first)");
  }
  lines << format;
  const int pattern = cmbAlg->itemIndex();
  lines << QStringLiteral("Erasing pattern: ") +
               (pattern >= 0 ? cmbAlg->itemText() : QStringLiteral("none chosen"));
  // Must follow the same steps as labelProblem(), or the summary would name a different label from
  // the one that was checked.
  const std::string settingsLabel = settings_ ? settings_->eVolumeLabel->text().toStdString()
                                              : std::string(wipeOption(WipeOptionKey::VolumeLabel).defaultText);
  const QString label =
      fromStd(trimmedText(chooseVolumeLabel(settingsLabel, [&] { return driveFacts_.volumeName.toStdString(); })));
  const bool verify = settings_ && settings_->cVerifyLastPass->isChecked();
  lines << QStringLiteral("Volume label: ") + (label.isEmpty() ? QStringLiteral("none") : label) +
               QStringLiteral("; verify the last pass: ") + (verify ? QStringLiteral("yes") : QStringLiteral("no"));
  return lines.join(QLatin1Char('\n'));
}

// No settings dialog, one that has been deleted, or no check box all count as not skipped, so the
// word is still asked for.
bool TfrmWizard::confirmationSkipped() const {
  const TfrmSettings* settings = settings_.data();
  if (settings == nullptr) return false;
  const QCheckBox* box = settings->cConfirmation;
  return box != nullptr && box->isChecked();
}

// An index of -1 holds the page, 0 or more releases it. FormShow() calls this besides the two list
// signals, so the pages match the lists at every opening.
void TfrmWizard::updateCanLeave() {
  JvWizardInteriorPage1->setCanLeave(FileSystem->itemIndex() >= 0);
  JvWizardInteriorPage2->setCanLeave(cmbAlg->itemIndex() >= 0);
}

void TfrmWizard::focusActivePage() {
  const WizardPage* page = JvWizard1->activePage();
  if (page == JvWizardInteriorPage1) {
    OptQuickFmt->setFocus();
  } else if (page == JvWizardInteriorPage2) {
    // With nothing selected, -1 is raised to 0 and the first pattern's button takes the focus; if
    // there is no such button, the focus stays where it is.
    QRadioButton* choice = cmbAlg->itemButton(qMax(0, cmbAlg->itemIndex()));
    if (choice) choice->setFocus();
  } else if (page == JvWizardInteriorPage3) {
    edConfirm->setFocus();
  }
}

}  // namespace nullvane
