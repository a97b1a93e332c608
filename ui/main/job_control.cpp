// Job control: the main window's side of one wipe, from "  Wipe Disk   " to
// the start of the wipe job, the "Stop" button and the close guard.

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QToolButton>

#include "engine/patterns.h"
#include "format/fmtchkdsk.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/drive_list.h"
#include "ui/toolkit/pictures.h"

#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/toolkit/form_storage.h"

namespace nullvane {

namespace {

constexpr const char* kStillRunning = "Wipe is still runing, please stop Wipe process first.";

bool blankAfterTrim(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

std::string trimmedLabel(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

}  // namespace

void TfrmMain::attachWindows(TfrmWizard* wizard, TfrmViewDisk* viewer, TfrmSettings* settings,
                             TfrmAbout* about) {
  FWizard = wizard;
  FViewer = viewer;
  FSettings = settings;
  FAbout = about;
  if (FWizard != nullptr) {
    FWizard->setDriveCaptionLabel(labDiskname);
    FWizard->setSettings(FSettings);
  }
}

void TfrmMain::attachJobServices(VolumeAccess& volumes, Registry& registry) {
  FVolumes = &volumes;
  FRegistry = &registry;
}

void TfrmMain::attachOptionStorage(Registry& hive) {
  FormStorage1 = std::make_unique<FormStorage>(*this, hive);
  FormStorage1->setStorePlacement(true);
}

void TfrmMain::connectJobControl() {
  connect(bStartWipe, &QToolButton::clicked, this, &TfrmMain::bStartWipeClick);
  connect(bStoped, &QToolButton::clicked, this, &TfrmMain::bStopedClick);
}

void TfrmMain::enableIdleButtons(bool startWipeToo) {
  if (startWipeToo) setButtonEnabled(ToolButton::StartWipe, true);
  for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options})
    setButtonEnabled(b, true);
}

void TfrmMain::bStartWipeClick() {
  // One job at a time: between a successful format and the start of the
  // fill the button is shown and enabled, but a second start is refused.
  if (FJobAlive.load() || FFormatting) return;
  if (FWizard == nullptr) return;
  const bool skipFileSystem = FSettings != nullptr && FSettings->cFileSystem->isChecked();
  const bool skipPattern = FSettings != nullptr && FSettings->cErasingPattern->isChecked();
  const bool skipConfirmation = FSettings != nullptr && FSettings->cConfirmation->isChecked();
  if (FWizard->preparePages(skipFileSystem, skipPattern, skipConfirmation)) {
    if (FWizard->exec() != QDialog::Accepted) return;
  }
  // A list restored as "nothing selected" on a skipped page cannot start a
  // wipe: say which choice is missing.
  const auto missing = FWizard->missingChoice();
  if (missing != TfrmWizard::MissingChoice::None) {
    AddTaskLog(TfrmWizard::missingChoiceText(missing), ui::kTaskLogWarning);
    return;
  }
  StartWipe();
}

void TfrmMain::StartWipe() {
  const char drive = JvDriveList1->Drive();
  if (drive < 'A' || drive > 'Z') {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Nullvane"),
                    QStringLiteral("Select Drive to securely erase"), QMessageBox::Ok, this);
    box.exec();
    return;
  }
  {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Nullvane"),
                    QStringLiteral("Are you sure to format and secure erase drive ") +
                        labDiskname->text() + QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Yes) return;
  }
  FJobDrive = drive;
  FStopWatch.Reset();
  FStopWatch.Start();
  for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options})
    setButtonEnabled(b, false);

  const std::string settingsLabel =
      FSettings != nullptr ? FSettings->eVolumeLabel->text().toStdString() : std::string("Blank Disk");
  VolumeLabel = !settingsLabel.empty() ? settingsLabel : DriveVolumeName(drive);
  if (blankAfterTrim(VolumeLabel)) {
    AddTaskLog(QStringLiteral("Must Specify a Volume Label To Format a Drive"), ui::kTaskLogWarning);
    enableIdleButtons(false);
    return;
  }
  setButtonEnabled(ToolButton::StartWipe, false);
  const TFormatMedia media = drive < 'C' ? fmFloppy : fmHardDisk;
  setProgressPosition(0);
  AddTaskLog(QStringLiteral("Starting Format Disk for ") + QLatin1Char(drive) + QLatin1Char(':'),
             ui::kTaskLogInformation);

  bool formatted = false;
  FFormatting = true;
  setWipeStatus({WipePhase::Formatting, 0, 0, 0, 100});
  try {
    formatted = FFmtChkDsk->FormatDisk(std::string(1, drive) + ":\\", media,
                                       static_cast<TFormatFileSys>(FWizard->FileSystem->itemIndex()),
                                       trimmedLabel(VolumeLabel), FWizard->OptQuickFmt->isChecked(), 0);
  } catch (const std::exception& error) {
    FFormatting = false;
    setWipeStatus(WipeStatus{});
    AddTaskLog(QStringLiteral("Error: ") + QString::fromUtf8(error.what()), ui::kTaskLogWarning);
    enableIdleButtons(true);
    return;
  }
  FFormatting = false;
  if (!formatted) {
    setWipeStatus(WipeStatus{});
    AddTaskLog(QStringLiteral("Format Disk Failed"), ui::kTaskLogWarning);
    setProgressPosition(0);
    enableIdleButtons(true);
    return;
  }
  setProgressPosition(0);
  setButtonEnabled(ToolButton::StartWipe, true);
  // The new volume has a new label and file system: the table learns them
  // before the job opens the volume.
  JvDriveList1->rebuild();
  CreateWipeJob();
}

void TfrmMain::CreateWipeJob() {
  setStopRequested(false);
  if (FVolumes == nullptr || FRegistry == nullptr || FJobDrive == 0) {
    setWipeStatus(WipeStatus{});
    AddTaskLog(QStringLiteral("Error: no volume services for the wipe job"), ui::kTaskLogWarning);
    enableIdleButtons(true);
    return;
  }
  auto job = TNullvaner::Create(WipeJobServices{*FVolumes, *FRegistry, *this, {}});
  job->FRootPath = std::string(1, FJobDrive) + ":\\";
  job->FPatternName = FWizard->cmbAlg->itemText().toStdString();
  job->FPatternIndex = static_cast<uint8_t>(FWizard->cmbAlg->itemIndex());
  if (FSettings != nullptr) {
    if (const auto priority = FSettings->selectedThreadPriority()) job->SetPriority(*priority);
  }
  FJobAlive.store(true);
  FJobUiDone = false;
  // Runs on the worker once the job has freed itself.
  TNullvaner::Resume(std::move(job), [this] {
    FJobAlive.store(false);
    QMetaObject::invokeMethod(this, &TfrmMain::jobEnded, Qt::QueuedConnection);
  });
}

void TfrmMain::jobEnded() {
  if (FCloseWhenJobEnds) {
    FCloseWhenJobEnds = false;
    close();
  }
}

bool TfrmMain::waitForJobEnd(int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (FJobAlive.load()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QCoreApplication::processEvents();
  return true;
}

void TfrmMain::bStopedClick() { setStopRequested(true); }

void TfrmMain::FormCloseQuery(bool& CanClose) {
  CanClose = true;
  // While the fill runs, and also while the format or the job's first steps
  // run (neither can be cut short without leaving a half-made volume or the
  // policy value behind), the close is refused with the same message.
  if (WipeRunning() || FFormatting || (FJobAlive.load() && !FJobUiDone)) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Nullvane"),
                    QString::fromLatin1(kStillRunning), QMessageBox::Ok, this);
    box.exec();
    CanClose = false;
    return;
  }
  // The job has finished and only removes the policy value (1.5 seconds):
  // the window closes as soon as it is gone.
  if (FJobAlive.load()) {
    FCloseWhenJobEnds = true;
    CanClose = false;
  }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  FormCloseQuery(canClose);
  if (!canClose) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

}  // namespace nullvane
