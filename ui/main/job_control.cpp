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
#include "request/wipe_request.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/drive_list.h"
#include "ui/toolkit/pictures.h"

#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/toolkit/form_storage.h"

namespace nullvane {

namespace {

constexpr const char* kStillRunning = "Wipe is still runing, please stop Wipe process first.";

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
  const ui::DriveListEntry* chosen = JvDriveList1->currentEntry();
  FWizard->setFlashDrive(chosen != nullptr && chosen->medium.flash());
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

char TfrmMain::confirmedDrive() {
  // The confirmation names the drive as it is now: a drive that went or
  // changed since the panel was built is shown afresh (or refused) first.
  refreshDrives();
  const char drive = JvDriveList1->Drive();
  if (drive < 'A' || drive > 'Z') {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Nullvane"),
                    QStringLiteral("Select Drive to securely erase"), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return 0;
  }
  // What the drive is as the question is put: the claim refuses it if it is
  // something else by the time the answer comes.
  FJobTarget = FVolumes != nullptr ? FVolumes->confirmTarget(std::string(1, drive) + ":\\") : std::nullopt;
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Nullvane"),
                  confirmationText(), QMessageBox::Yes | QMessageBox::Cancel, this);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::Cancel);
  box.setEscapeButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Yes ? drive : 0;
}

void TfrmMain::StartWipe() {
  const char drive = confirmedDrive();
  if (drive == 0) return;
  FJobDrive = drive;
  beginJobReport(drive);
  FStopWatch.Reset();
  FStopWatch.Start();
  for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options})
    setButtonEnabled(b, false);

  WipeRequest request;
  request.drive = drive;
  request.target = FJobTarget;
  request.fileSystem = static_cast<TFormatFileSys>(FWizard->FileSystem->itemIndex());
  request.quick = FWizard->OptQuickFmt->isChecked();
  const std::string settingsLabel = FSettings != nullptr ? FSettings->eVolumeLabel->text().toStdString()
                                                         : std::string(kDefaultVolumeLabel);
  VolumeLabel = chooseVolumeLabel(settingsLabel, [&] { return DriveVolumeName(drive); });
  request.volumeLabel = VolumeLabel;
  if (!checkVolumeLabel(request, *this)) {
    enableIdleButtons(false);
    return;
  }
  setButtonEnabled(ToolButton::StartWipe, false);
  announceFormat(request, *this);

  // The claim keeps every other job (another window, nullvane-cli) off the
  // drive from the format's in-use check until the job's fill files are gone.
  if (FVolumes != nullptr) {
    FJobClaim = claimForWipe(*FVolumes, request, *this);
    if (!FJobClaim) {
      enableIdleButtons(true);
      return;
    }
  }

  FFormatting = true;
  const FormatEnd formatEnd = formatForWipe(*FFmtChkDsk, request, *this, FJobClaim.get());
  FFormatting = false;
  if (formatEnd != FormatEnd::Formatted) {
    FJobClaim.reset();
    setWipeStatus(WipeStatus{});
    if (formatEnd == FormatEnd::Failed) setProgressPosition(0);
    enableIdleButtons(true);
    // A format that failed half-way may have changed the volume all the same.
    refreshDrives();
    endJobReport(false);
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
  // Six drives may all be called "BLANK DISK": the device or image and its
  // size say which one this is.
  const ui::DriveListEntry* entry = JvDriveList1->currentEntry();
  const std::string identity = entry != nullptr ? ui::driveIdentity(*entry) : std::string();
  return QString::fromStdString(wipeConfirmationText(labDiskname->text().toStdString(), identity));
}

void TfrmMain::CreateWipeJob() {
  setStopRequested(false);
  if (FVolumes == nullptr || FRegistry == nullptr || FJobDrive == 0) {
    FJobClaim.reset();
    setWipeStatus(WipeStatus{});
    AddTaskLog(QStringLiteral("Error: no volume services for the wipe job"), ui::kTaskLogWarning);
    enableIdleButtons(true);
    return;
  }
  WipeRequest request;
  request.drive = FJobDrive;
  request.target = FJobTarget;
  request.patternIndex = static_cast<uint8_t>(FWizard->cmbAlg->itemIndex());
  if (FSettings != nullptr) {
    request.priority = FSettings->selectedThreadPriority();
    request.verifyLastPass = FSettings->cVerifyLastPass->isChecked();
    // Checked: as the drive suggests (on where it reports no rotation and
    // takes discards); unchecked: never.
    if (!FSettings->cDiscardFreeSpace->isChecked()) request.discardFreeSpace = false;
    request.freshRandom = FSettings->cFreshRandom->isChecked();
  }
  FJobOutcome = std::make_shared<WipeOutcome>();
  auto job = makeWipeJob(request, WipeJobServices{*FVolumes, *FRegistry, *this, {}}, FJobOutcome, FJobClaim.get());
  FJobAlive.store(true);
  FJobUiDone = false;
  FJobIncomplete = false;
  refreshTrayHint();
  // Runs on the worker once the job has freed itself. The job counts as
  // alive until the window itself has taken the news on its own thread: the
  // close guard keeps the window from going away while a job is alive, so
  // the window the worker posts to still exists, and once the flag is clear
  // nothing on the worker touches the window again. The claim goes first:
  // the fill files are gone, another job may have the drive now.
  TNullvaner::Resume(std::move(job), [this, claim = std::move(FJobClaim)]() mutable {
    claim.reset();
    QMetaObject::invokeMethod(this, &TfrmMain::jobEnded, Qt::QueuedConnection);
  });
}

void TfrmMain::jobEnded() {
  FJobAlive.store(false);
  // The wipe changed the volume's free space and its fill files came and
  // went: the panel shows the volume as it now is.
  refreshDrives(true);
  endJobReport(true);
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
