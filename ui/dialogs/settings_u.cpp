#include "ui/dialogs/settings_u.h"

#include <QKeyEvent>

#include "request/wipe_request.h"
#include "ui/toolkit/plain_text.h"
#include "ui/toolkit/window_fonts.h"

namespace nullvane {
namespace {

QString defaultVolumeLabel() {
  return QString::fromUtf8(kDefaultVolumeLabel.data(), static_cast<qsizetype>(kDefaultVolumeLabel.size()));
}

template <typename W>
W* named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

}  // namespace

TfrmSettings::TfrmSettings(Registry& hive, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint),
      SkipWizard(named(new RadioGroup(QStringLiteral(" Skip Wizard Pages "), this), "SkipWizard")),
      cFileSystem(named(new QCheckBox(QStringLiteral("File System"), SkipWizard), "cFileSystem")),
      cErasingPattern(named(new QCheckBox(QStringLiteral("Erasing Pattern"), SkipWizard), "cErasingPattern")),
      cConfirmation(named(new QCheckBox(QStringLiteral("Confirmation"), SkipWizard), "cConfirmation")),
      cVerifyLastPass(named(new QCheckBox(QStringLiteral("Verify the last pass"), this), "cVerifyLastPass")),
      cDiscardFreeSpace(named(new QCheckBox(QStringLiteral("Discard the free space after erasing"), this),
                              "cDiscardFreeSpace")),
      cFreshRandom(named(new QCheckBox(QStringLiteral("Fresh random data for every block"), this), "cFreshRandom")),
      ThreadPriority(named(new RadioGroup(QStringLiteral(" Thread Priority  "), this), "ThreadPriority")),
      GroupBox1(named(new QGroupBox(QStringLiteral(" Volume Label "), this), "GroupBox1")),
      eVolumeLabel(named(new QLineEdit(defaultVolumeLabel(), GroupBox1), "eVolumeLabel")),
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

  QStringList priorities;
  for (std::string_view item : kThreadPriorityItems) priorities << QString::fromUtf8(item.data(), static_cast<qsizetype>(item.size()));
  ThreadPriority->setItems(priorities);
  ThreadPriority->setItemIndex(3);
  ThreadPriority->setGeometry(218, 6, 206, 176);

  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Bevel1->setGeometry(8, 196, 416, 3);

  cVerifyLastPass->setGeometry(14, 208, 300, 24);
  cDiscardFreeSpace->setGeometry(14, 234, 300, 24);
  cDiscardFreeSpace->setChecked(true);
  cFreshRandom->setGeometry(14, 260, 300, 24);

  btnOk->setGeometry(340, 256, 84, 28);
  btnOk->setDefault(true);
  connect(btnOk, &QPushButton::clicked, this, &TfrmSettings::btnOkClick);
  // A label is one line: a pasted line break or tab is taken out as it comes.
  connect(eVolumeLabel, &QLineEdit::textChanged, this, [this](const QString& text) {
    const QString clean = ui::withoutControlCharacters(text);
    if (clean != text) eVolumeLabel->setText(clean);
  });

  // Key preview: the dialog sees each key before the focused control.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

  FormStorage1.addStoredProperty(*cConfirmation, StoredProperty::Checked);
  FormStorage1.addStoredProperty(*cErasingPattern, StoredProperty::Checked);
  FormStorage1.addStoredProperty(*cFileSystem, StoredProperty::Checked);
  FormStorage1.addStoredProperty(*ThreadPriority, StoredProperty::ItemIndex);
  FormStorage1.addStoredProperty(*eVolumeLabel, StoredProperty::Text);
  // Stored as "cVerifyLastPass_Checked"; a hive without it leaves the box off.
  FormStorage1.addStoredProperty(*cVerifyLastPass, StoredProperty::Checked);
  // A hive from before these leaves discarding on and fresh random off.
  FormStorage1.addStoredProperty(*cDiscardFreeSpace, StoredProperty::Checked);
  FormStorage1.addStoredProperty(*cFreshRandom, StoredProperty::Checked);

  FormCreate();
}

TfrmSettings::~TfrmSettings() { FormStorage1.formDestroying(); }

std::optional<ThreadPriority> TfrmSettings::threadPriorityForIndex(int itemIndex) {
  return nullvane::threadPriorityForIndex(itemIndex);
}

std::optional<ThreadPriority> TfrmSettings::selectedThreadPriority() const {
  return threadPriorityForIndex(ThreadPriority->itemIndex());
}

void TfrmSettings::FormCreate() { FormStorage1.restore(); }

void TfrmSettings::btnOkClick() { accept(); }

bool TfrmSettings::FormKeyDown(int key) {
  if (key != Qt::Key_Escape) return false;
  close();
  return true;
}

bool TfrmSettings::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && isVisible()) {
    if (FormKeyDown(static_cast<QKeyEvent*>(event)->key())) return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmSettings::keyPressEvent(QKeyEvent* event) {
  if (FormKeyDown(event->key())) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace nullvane
