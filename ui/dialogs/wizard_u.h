#pragma once
// TfrmWizard, "Wiping Disk": collects the choices for one wipe (file system
// and quick format, erasing pattern, the typed confirmation). Job control
// puts pages in and out of use with preparePages(), shows the dialog
// modally and goes on only with Accepted; it then reads FileSystem,
// OptQuickFmt and cmbAlg directly, and asks missingChoice() first: a list
// restored as "no item selected" must not start a wipe.

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStringList>

#include "platform/core/registry.h"
#include "ui/toolkit/form_storage.h"
#include "ui/toolkit/wizard_control.h"
#include "ui/toolkit/radio_group.h"

namespace nullvane {

class TfrmSettings;

class TfrmWizard : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 583;
  static constexpr int kClientHeight = 339;

  // The file systems in FileSystem's order (the format's file-system index)
  // and the erasing patterns in cmbAlg's order (the pattern index).
  static QStringList fileSystemItems();
  static QStringList patternItems();

  // `hive` holds the persisted choices and must outlive the dialog.
  explicit TfrmWizard(Registry& hive, QWidget* parent = nullptr);
  ~TfrmWizard() override;

  // Where the warning line takes the drive caption from, and where
  // cConfirmation lives; both are created after the wizard. Without a
  // settings dialog the confirmation is always asked for.
  void setDriveCaptionLabel(const QLabel* labDiskname);
  void setSettings(const TfrmSettings* settings);
  // The drive to be wiped reports no rotation or is removable flash: the
  // last page says what overwriting cannot reach there.
  void setFlashDrive(bool flash);

  // Puts all three pages in use, selects the first one, then takes the
  // skipped pages out of use. False when no page is left: the dialog is
  // not to be shown.
  bool preparePages(bool skipFileSystem, bool skipErasingPattern, bool skipConfirmation);

  enum class MissingChoice { None, FileSystem, ErasingPattern };
  // The first required choice that has no item selected.
  MissingChoice missingChoice() const;
  // A task-log line that tells the user what is missing and where to choose it.
  static QString missingChoiceText(MissingChoice choice);

  // The typed text, ASCII letters upper-cased, equals "ERASE ALL"; no trimming.
  static bool confirmationMatches(const QString& typed);

  // Handlers.
  void FormCreate();
  void FormShow();
  void JvWizard1NextButtonClick();
  void JvWizardInteriorPage3FinishButtonClick(bool& stop);
  void JvWizard1FinishButtonClick();

  WizardControl* JvWizard1;
  WizardRouteMap* JvWizardRouteMapNodes1;
  WizardPage* JvWizardInteriorPage1;
  WizardPage* JvWizardInteriorPage2;
  WizardPage* JvWizardInteriorPage3;
  RadioGroup* FileSystem;
  QCheckBox* OptQuickFmt;
  RadioGroup* cmbAlg;
  QLabel* Label2;
  QLabel* Label3;
  QLineEdit* edConfirm;
  QLabel* Label1;
  QLabel* labFlashNotice;  // shown for a flash drive only
  FormStorage FormStorage1;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool confirmationSkipped() const;
  void updateCanLeave();
  void focusActivePage();

  QPointer<const QLabel> labDiskname_;
  QPointer<const TfrmSettings> settings_;
};

}  // namespace nullvane
