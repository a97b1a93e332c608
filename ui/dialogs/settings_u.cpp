/*
 * Shows the wipe settings and ties them to the hive through FormStorage1. The constructor creates
 * the controls from the option table, lays them out, connects the handlers, registers the controls
 * for storage and only then restores the stored values. The volume label is checked against the
 * file system reported by a callback whenever the text or the callback changes and when the dialog
 * is shown, with the result in a red line. Escape closes the dialog from any control through an
 * event filter on the children.
 */
#include "ui/dialogs/settings_u.h"

#include <QKeyEvent>

#include "request/wipe_request.h"
#include "ui/dialogs/wipe_option_controls.h"
#include "ui/toolkit/plain_text.h"
#include "ui/toolkit/window_fonts.h"

namespace nullvane {
namespace {

using ui::optionCaption;
using enum WipeOptionKey;

// Returns the widget with its own type, so that a control can be created and named within one
// member initialiser.
template <typename W>
W* named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

// SkipWizard is the parent of the three skip boxes and GroupBox1 of the label's edit field, so
// both must be initialised before them. Members are initialised in the order the class declares
// them, whatever the order written here. The Qt parents own the controls.
TfrmSettings::TfrmSettings(Registry& hive, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint),
      SkipWizard(named(new RadioGroup(QStringLiteral(" Skip Wizard Pages "), this), "SkipWizard")),
      cFileSystem(ui::optionControl(new QCheckBox(optionCaption(SkipFileSystem), SkipWizard), SkipFileSystem)),
      cErasingPattern(ui::optionControl(new QCheckBox(optionCaption(SkipPattern), SkipWizard), SkipPattern)),
      cConfirmation(ui::optionControl(new QCheckBox(optionCaption(SkipConfirmation), SkipWizard), SkipConfirmation)),
      cVerifyLastPass(ui::optionControl(new QCheckBox(optionCaption(Verify), this), Verify)),
      cDiscardFreeSpace(ui::optionControl(new QCheckBox(optionCaption(Discard), this), Discard)),
      cFreshRandom(ui::optionControl(new QCheckBox(optionCaption(FreshRandom), this), FreshRandom)),
      ThreadPriority(ui::optionControl(new RadioGroup(optionCaption(Priority), this), Priority)),
      // The label's caption is its box's title.
      GroupBox1(named(new QGroupBox(optionCaption(VolumeLabel), this), "GroupBox1")),
      eVolumeLabel(ui::optionControl(new QLineEdit(ui::optionDefaultText(VolumeLabel), GroupBox1), VolumeLabel)),
      labLabelProblem(named(new QLabel(this), "labLabelProblem")),
      Bevel1(named(new QFrame(this), "Bevel1")),
      btnOk(named(new QPushButton(QStringLiteral("OK"), this), "btnOk")),
      FormStorage1(*this, hive) {
  setObjectName(QStringLiteral("frmSettings"));
  setWindowTitle(QStringLiteral("Settings"));
  setFont(ui::sansFont(8));
  setFixedSize(kClientWidth, kClientHeight);

  SkipWizard->setGeometry(8, 6, 201, 108);
  cFileSystem->setGeometry(14, 24, 180, 22);
  cErasingPattern->setGeometry(14, 50, 180, 22);
  cConfirmation->setGeometry(14, 76, 180, 22);

  GroupBox1->setGeometry(8, 120, 201, 62);
  eVolumeLabel->setGeometry(12, 26, 177, 24);
  eVolumeLabel->setAccessibleName(QStringLiteral("Volume Label"));
  labLabelProblem->setTextFormat(Qt::PlainText);  // the label is the user's text
  // Fills the 14-pixel gap between the boxes, which end at 120 + 62 = 182 and 6 + 176 = 182, and
  // the rule at 196.
  labLabelProblem->setGeometry(8, 182, 416, 14);
  QPalette red = labLabelProblem->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  labLabelProblem->setPalette(red);

  // The priorities' mnemonics leave the check boxes' and the label's free.
  ThreadPriority->setItems(RadioGroup::withMnemonics(ui::optionChoices(Priority), QStringLiteral("FECVLDR")));
  ThreadPriority->setItemIndex(wipeOption(Priority).defaultIndex);
  ThreadPriority->setGeometry(218, 6, 206, 176);

  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Bevel1->setGeometry(8, 196, 416, 3);

  cVerifyLastPass->setGeometry(14, 208, 300, 24);
  cDiscardFreeSpace->setGeometry(14, 234, 300, 24);
  cFreshRandom->setGeometry(14, 260, 300, 24);

  btnOk->setGeometry(340, 256, 84, 28);
  // Tab goes down the left column, then down the priorities, then along the
  // bottom rows.
  QWidget::setTabOrder(cConfirmation, eVolumeLabel);
  // Needs at least one priority in the table: button 0 and button count - 1 are used without a
  // check.
  QWidget::setTabOrder(eVolumeLabel, ThreadPriority->itemButton(0));
  // Each radio button is a tab stop of its own in this chain, so they are linked pair by pair, in
  // order.
  for (int i = 1; i < ThreadPriority->count(); ++i)
    QWidget::setTabOrder(ThreadPriority->itemButton(i - 1), ThreadPriority->itemButton(i));
  QWidget::setTabOrder(ThreadPriority->itemButton(ThreadPriority->count() - 1), cVerifyLastPass);
  QWidget::setTabOrder(cVerifyLastPass, cDiscardFreeSpace);
  QWidget::setTabOrder(cDiscardFreeSpace, cFreshRandom);
  QWidget::setTabOrder(cFreshRandom, btnOk);
  btnOk->setDefault(true);
  connect(btnOk, &QPushButton::clicked, this, &TfrmSettings::btnOkClick);
  // A label is one line: a pasted line break or tab is taken out as it comes.
  connect(eVolumeLabel, &QLineEdit::textChanged, this, [this](const QString& text) {
    const QString clean = ui::withoutControlCharacters(text);
    if (clean != text) {
      // Setting the text emits textChanged again, and that nested call finds nothing left to
      // remove and checks the label. The return keeps the outer call from checking a second time.
      // A tab pasted between A and B thus ends as AB.
      eVolumeLabel->setText(clean);
      return;
    }
    checkLabel();
  });

  // Key preview: the dialog sees each key before the focused control.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

  // A hive without a value (one from before the option) leaves the
  // control at the table's default.
  ui::storeOptionControls(*this, FormStorage1, WipeOptionForm::Settings);

  // Runs last, so the controls are registered and a restored label passes through the handler
  // above. No file system callback is set yet, so the check works with -1 until
  // setFileSystemChoice.
  FormCreate();
}

// Called from the destructor's body, while the controls still exist; the QObject base deletes the
// children afterwards.
TfrmSettings::~TfrmSettings() { FormStorage1.formDestroying(); }

std::optional<ThreadPriority> TfrmSettings::threadPriorityForIndex(int itemIndex) {
  // The qualified name is needed: a plain call would find this method itself and recurse without
  // end.
  return nullvane::threadPriorityForIndex(itemIndex);
}

std::optional<ThreadPriority> TfrmSettings::selectedThreadPriority() const {
  // Inside the method ThreadPriority names the radio group, which hides the type used in the
  // return value.
  return threadPriorityForIndex(ThreadPriority->itemIndex());
}

void TfrmSettings::FormCreate() { FormStorage1.restore(); }

// The callback is kept and asked again at each check, so whatever it captures must live as long as
// the dialog uses it. An empty function is allowed and counts as -1.
void TfrmSettings::setFileSystemChoice(std::function<int()> choice) {
  fileSystemChoice_ = std::move(choice);
  checkLabel();
}

// Shows and returns the label's problem, or an empty text when there is none, which also clears an
// earlier message.
QString TfrmSettings::checkLabel() {
  QString problem;
  const int fileSystem = fileSystemChoice_ ? fileSystemChoice_() : -1;
  // Trimmed before the test, so a label made only of blanks counts as empty.
  const std::string label = trimmedText(eVolumeLabel->text().toStdString());
  // An empty label stands for the drive's own name, which the wizard checks.
  if (fileSystem >= ffNTFS && fileSystem <= ffFAT32 && !label.empty())
    problem = QString::fromStdString(volumeLabelProblem(static_cast<TFormatFileSys>(fileSystem), label));
  labLabelProblem->setText(problem);
  labLabelProblem->setToolTip(problem);
  return problem;
}

void TfrmSettings::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  checkLabel();  // the wizard's file system may have changed since
}

void TfrmSettings::btnOkClick() { accept(); }

// Returns true when the key was used up, so both callers know to stop passing it on.
bool TfrmSettings::FormKeyDown(int key) {
  if (key != Qt::Key_Escape) return false;
  close();
  return true;
}

// Receives the children's keys, since the filter is installed on them and not on the dialog.
// Returning true also keeps the same Escape from reaching keyPressEvent below. A hidden dialog
// leaves keys alone.
bool TfrmSettings::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && isVisible()) {
    if (FormKeyDown(static_cast<QKeyEvent*>(event)->key())) return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Covers keys sent to the dialog itself, which the filter doesn't see, and those its children pass
// up. Any key but Escape keeps the usual QDialog handling, such as Return for the default button.
void TfrmSettings::keyPressEvent(QKeyEvent* event) {
  if (FormKeyDown(event->key())) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace nullvane
