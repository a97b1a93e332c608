#pragma once
// TfrmSettings, "Settings": the options that shape every wipe. Its users
// read the controls directly: job control the three skip boxes, the volume
// label and the thread priority, the wizard cConfirmation. There is no
// Cancel: however the dialog closes, what the user set stays and is saved.

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <optional>

#include "platform/core/registry.h"
#include "platform/core/thread_priority.h"
#include "ui/toolkit/form_storage.h"
#include "ui/toolkit/radio_group.h"

namespace nullvane {

class TfrmSettings : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 432;
  static constexpr int kClientHeight = 298;

  // `hive` holds the persisted options and must outlive the dialog.
  explicit TfrmSettings(Registry& hive, QWidget* parent = nullptr);
  ~TfrmSettings() override;

  // The priority for the item index of ThreadPriority; none when no item
  // is selected (the job then stays at the priority it was created with).
  static std::optional<nullvane::ThreadPriority> threadPriorityForIndex(int itemIndex);
  std::optional<nullvane::ThreadPriority> selectedThreadPriority() const;

  // Handlers.
  void FormCreate();
  void btnOkClick();
  // Sees every key before the dialog's controls do; true when it used it.
  bool FormKeyDown(int key);

  RadioGroup* SkipWizard;
  QCheckBox* cFileSystem;
  QCheckBox* cErasingPattern;
  QCheckBox* cConfirmation;
  // Read the last pass back after each run and compare (job control).
  QCheckBox* cVerifyLastPass;
  // Flash and thin storage (job control). Checked, the free space is
  // discarded after the fill on a drive that reports no rotation (or is
  // removable flash) and takes discards; unchecked, never. On by default.
  QCheckBox* cDiscardFreeSpace;
  // The random passes write a fresh stream instead of one repeated block.
  QCheckBox* cFreshRandom;
  RadioGroup* ThreadPriority;
  QGroupBox* GroupBox1;
  QLineEdit* eVolumeLabel;
  QFrame* Bevel1;
  QPushButton* btnOk;
  FormStorage FormStorage1;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace nullvane
