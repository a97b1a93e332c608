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
  // The wizard and the checks below speak of the drive as it is now.
  refreshDrives();
  // The volume of the running system is refused here, before the wizard,
  // with the words the format library would use at its end.
  if (const ui::DriveListEntry* entry = JvDriveList1->currentEntry(); entry != nullptr && entry->systemVolume) {
    const QString refusal = QString::fromStdString(systemVolumeRefusal(std::string(1, entry->letter) + ":\\"));
    AddTaskLog(refusal, ui::kTaskLogWarning);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Nullvane"), refusal, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  const bool skipFileSystem = FSettings != nullptr && FSettings->cFileSystem->isChecked();
  const bool skipPattern = FSettings != nullptr && FSettings->cErasingPattern->isChecked();
  const bool skipConfirmation = FSettings != nullptr && FSettings->cConfirmation->isChecked();
  if (FWizard->preparePages(skipFileSystem, skipPattern, skipConfirmation)) {
    if (FWizard->exec() != QDialog::Accepted) return;
  }
  // A pattern list restored as "nothing selected" on a skipped page would
  // start a job with no pattern: say so and stop. A missing file system
  // needs no word of its own: the format refuses it and the flow ends in
  // "Format Disk Failed".
  if (FWizard->cmbAlg->itemIndex() < 0) {
    AddTaskLog(TfrmWizard::missingChoiceText(TfrmWizard::MissingChoice::ErasingPattern), ui::kTaskLogWarning);
    return;
  }
  StartWipe();
}

void TfrmMain::StartWipe() {
  // The confirmation names the drive as it is now: a drive that went or
  // changed since the panel was built is shown afresh (or refused) first.
  refreshDrives();
  const char drive = JvDriveList1->Drive();
  if (drive < 'A' || drive > 'Z') {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Nullvane"),
                    QStringLiteral("Select Drive to securely erase"), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Nullvane"),
                    confirmationText(), QMessageBox::Yes | QMessageBox::Cancel, this);
    box.setTextFormat(Qt::PlainText);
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
  try {
    formatted = FFmtChkDsk->FormatDisk(std::string(1, drive) + ":\\", media,
                                       static_cast<TFormatFileSys>(FWizard->FileSystem->itemIndex()),
                                       trimmedLabel(VolumeLabel), FWizard->OptQuickFmt->isChecked(), 0);
  } catch (const std::exception& error) {
    FFormatting = false;
    AddTaskLog(QStringLiteral("Error: ") + QString::fromUtf8(error.what()), ui::kTaskLogWarning);
    enableIdleButtons(true);
    refreshDrives();
    return;
  }
  FFormatting = false;
  if (!formatted) {
    AddTaskLog(QStringLiteral("Format Disk Failed"), ui::kTaskLogWarning);
    setProgressPosition(0);
    enableIdleButtons(true);
    // A format that failed half-way may have changed the volume all the same.
    refreshDrives();
    return;
  }
  setProgressPosition(0);
  setButtonEnabled(ToolButton::StartWipe, true);
  // The new volume has a new label and file system: the table learns them
  // before the job opens the volume, and the panel shows them.
  refreshDrives(true);
  CreateWipeJob();
}

QString TfrmMain::confirmationText() const {
  QString text = QStringLiteral("Are you sure to format and secure erase drive ") + labDiskname->text();
  // Six drives may all be called "BLANK DISK": the device or image and its
  // size say which one this is.
  if (const ui::DriveListEntry* entry = JvDriveList1->currentEntry()) {
    const std::string identity = ui::driveIdentity(*entry);
    if (!identity.empty()) text += QStringLiteral(" on ") + QString::fromStdString(identity);
  }
  return text + QStringLiteral("?");
}

void TfrmMain::CreateWipeJob() {
  setStopRequested(false);
  if (FVolumes == nullptr || FRegistry == nullptr || FJobDrive == 0) {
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
  FJobWarned = false;
  refreshTrayHint();
  // Runs on the worker once the job has freed itself. The job counts as
  // alive until the window itself has taken the news on its own thread: the
  // close guard keeps the window from going away while a job is alive, so
  // the window the worker posts to still exists, and once the flag is clear
  // nothing on the worker touches the window again.
  TNullvaner::Resume(std::move(job), [this] {
    QMetaObject::invokeMethod(this, &TfrmMain::jobEnded, Qt::QueuedConnection);
  });
}

void TfrmMain::jobEnded() {
  FJobAlive.store(false);
  // The wipe changed the volume's free space and its fill files came and
  // went: the panel shows the volume as it now is.
  refreshDrives(true);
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
    box.setTextFormat(Qt::PlainText);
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
