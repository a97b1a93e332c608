// Job control: the main window's side of one wipe, from "  Wipe Disk   " to
// the start of the wipe job, the "Stop" button and the close guard.

#include <QCloseEvent>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSessionManager>
#include <QToolButton>

#include "engine/patterns.h"
#include "format/fmtchkdsk.h"
#include "request/wipe_request.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/main/stop_signals.h"
#include "ui/toolkit/drive_list.h"
#include "ui/toolkit/pictures.h"

#include "ui/dialogs/settings_u.h"
#include "ui/dialogs/wizard_u.h"
#include "ui/toolkit/form_storage.h"

namespace nullvane {

namespace {

constexpr const char* kStillRunning = "Wipe is still runing, please stop Wipe process first.";
constexpr const char* kSelectDrive = "Select Drive to securely erase";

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
    if (FSettings != nullptr) {
      // Settings checks the label against the file system the wizard holds.
      QPointer<RadioGroup> fileSystem(FWizard->FileSystem);
      FSettings->setFileSystemChoice([fileSystem] {
        const RadioGroup* group = fileSystem.data();
        return group != nullptr ? group->itemIndex() : -1;
      });
    }
  }
}

void TfrmMain::attachJobServices(VolumeAccess& volumes, Registry& registry) {
  FVolumes = &volumes;
  FRegistry = &registry;
  FJob->setServices(&volumes, &registry);
}

void TfrmMain::attachOptionStorage(Registry& hive) {
  FormStorage1 = std::make_unique<FormStorage>(*this, hive);
  FormStorage1->setStorePlacement(true);
}

void TfrmMain::connectJobControl() {
  connect(bStartWipe, &QToolButton::clicked, this, &TfrmMain::bStartWipeClick);
  connect(bStoped, &QToolButton::clicked, this, &TfrmMain::bStopedClick);
  connect(FJob.get(), &JobController::prepared, this, &TfrmMain::formatEnded);
  connect(FJob.get(), &JobController::finished, this, &TfrmMain::jobEnded);
}

void TfrmMain::enableIdleButtons(bool startWipeToo) {
  if (startWipeToo) setButtonEnabled(ToolButton::StartWipe, true);
  for (ToolButton b : {ToolButton::Verify, ToolButton::Refresh, ToolButton::Options})
    setButtonEnabled(b, true);
}

void TfrmMain::bStartWipeClick() {
  // One job at a time: a second start while one is under way is refused.
  if (FJob->busy()) return;
  if (FWizard == nullptr) return;
  // The wizard and the checks below speak of the drive as it is now: no
  // drive, a drive that went or was detached, an image whose file is gone
  // and the volume of the running system are all refused here, before the
  // wizard, not after ERASE ALL and Finish.
  const QString refusal = wipeDiskRefusal();
  if (!refusal.isEmpty()) {
    const bool noDrive = refusal == QLatin1String(kSelectDrive);
    if (!noDrive) AddTaskLog(refusal, ui::kTaskLogWarning);
    QMessageBox box(noDrive ? QMessageBox::NoIcon : QMessageBox::Warning, QStringLiteral("Nullvane"), refusal,
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  const bool skipFileSystem = FSettings != nullptr && FSettings->cFileSystem->isChecked();
  const bool skipPattern = FSettings != nullptr && FSettings->cErasingPattern->isChecked();
  const bool skipConfirmation = FSettings != nullptr && FSettings->cConfirmation->isChecked();
  const ui::DriveListEntry* chosen = JvDriveList1->currentEntry();
  FWizard->setFlashDrive(chosen != nullptr && chosen->medium.flash());
  FWizard->setDriveFacts({QString::fromStdString(ui::driveIdentity(*chosen)), QString::fromStdString(chosen->fileSystem),
                          QString::fromStdString(DriveVolumeName(chosen->letter))});
  // With the file-system page in use the wizard checks the label when it is
  // left; otherwise the file system is already chosen and the label is
  // checked now, before any confirmation.
  if (skipFileSystem) {
    if (const QString problem = FWizard->labelProblem(); !problem.isEmpty()) {
      AddTaskLog(QStringLiteral("Error: ") + problem, ui::kTaskLogWarning);
      QMessageBox box(QMessageBox::Warning, QStringLiteral("Nullvane"), problem, QMessageBox::Ok, this);
      box.setTextFormat(Qt::PlainText);
      box.exec();
      return;
    }
  }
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

QString TfrmMain::wipeDiskRefusal() {
  const char before = JvDriveList1->Drive();
  refreshDrives();
  const char drive = JvDriveList1->Drive();
  const ui::DriveListEntry* entry = JvDriveList1->currentEntry();
  if (drive < 'A' || drive > 'Z' || entry == nullptr) {
    if (before >= 'A' && before <= 'Z')
      return QStringLiteral("Drive %1: is no longer present. Select Drive to securely erase").arg(QLatin1Char(before));
    return QString::fromLatin1(kSelectDrive);
  }
  if (entry->type == DriveType::Unknown) {
    const QString what = entry->source.empty() ? QStringLiteral("its device or image")
                                               : QString::fromStdString(entry->source);
    return QStringLiteral("Drive %1: cannot be wiped: %2 is no longer there.").arg(QLatin1Char(drive)).arg(what) +
           (entry->image ? QStringLiteral(" Detach the drive, or attach the image again.") : QString());
  }
  if (entry->systemVolume)
    return QString::fromStdString(systemVolumeRefusal(std::string(1, entry->letter) + ":\\"));
  return {};
}

char TfrmMain::confirmedDrive() {
  // The confirmation names the drive as it is now: a drive that went or
  // changed since the panel was built is shown afresh (or refused) first.
  refreshDrives();
  const char drive = JvDriveList1->Drive();
  if (drive < 'A' || drive > 'Z') {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Nullvane"), QString::fromLatin1(kSelectDrive),
                    QMessageBox::Ok, this);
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
  if (FJob->busy()) return;
  const char drive = confirmedDrive();
  if (drive == 0) return;
  // A new job: the last one's word in the tray ("not fully erased") goes.
  FJobIncomplete = false;
  setStopRequested(false);
  refreshTrayHint();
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
  // What the job after the format will do, so the one percent spans it all.
  request.patternIndex = static_cast<uint8_t>(FWizard->cmbAlg->itemIndex());
  if (FSettings != nullptr) request.verifyLastPass = FSettings->cVerifyLastPass->isChecked();
  const std::string settingsLabel = FSettings != nullptr ? FSettings->eVolumeLabel->text().toStdString()
                                                         : std::string(kDefaultVolumeLabel);
  request.volumeLabel = chooseVolumeLabel(settingsLabel, [&] { return DriveVolumeName(drive); });
  if (!checkVolumeLabel(request, *this)) {
    enableIdleButtons(false);
    return;
  }
  setButtonEnabled(ToolButton::StartWipe, false);
  announceFormat(request, *this);
  // The claim may wait for a password and the format runs for minutes, both
  // off this thread: meanwhile Stop ends them (a password prompt too).
  setButtonVisible(ToolButton::StartWipe, false);
  setButtonVisible(ToolButton::Stoped, true);
  FJob->prepare(request);
}

void TfrmMain::formatEnded(FormatEnd formatEnd) {
  // Asked to end or stopped while the format ran: no job is started after it.
  const bool endNow = FJob->endAsked() != JobController::EndAsked::None || FStopRequested;
  if (formatEnd != FormatEnd::Formatted || endNow) {
    if (formatEnd == FormatEnd::Formatted) AddTaskLog(QStringLiteral("Canceled."), ui::kTaskLogWarning);
    setWipeStatus(WipeStatus{});
    if (formatEnd == FormatEnd::Failed) setProgressPosition(0);
    setButtonVisible(ToolButton::Stoped, false);
    setButtonVisible(ToolButton::StartWipe, true);
    enableIdleButtons(true);
    // A format that failed half-way may have changed the volume all the same.
    refreshDrives();
    FJob->abandon();
    return;
  }
  setProgressPosition(0);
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
  WipeRequest request;
  request.patternIndex = static_cast<uint8_t>(FWizard->cmbAlg->itemIndex());
  if (FSettings != nullptr) {
    request.priority = FSettings->selectedThreadPriority();
    request.verifyLastPass = FSettings->cVerifyLastPass->isChecked();
    // Checked: as the drive suggests (on where it reports no rotation and
    // takes discards); unchecked: never.
    if (!FSettings->cDiscardFreeSpace->isChecked()) request.discardFreeSpace = false;
    request.freshRandom = FSettings->cFreshRandom->isChecked();
  }
  FJobIncomplete = false;
  refreshTrayHint();
  FJob->startWipe(request);
  // Without volume services no job ran and the wipe is over: idle again.
  if (!FJob->busy()) {
    setWipeStatus(WipeStatus{});
    setButtonVisible(ToolButton::Stoped, false);
    setButtonVisible(ToolButton::StartWipe, true);
    enableIdleButtons(true);
  }
}

void TfrmMain::jobEnded(bool wiped) {
  // The wipe changed the volume's free space and its fill files came and
  // went: the panel shows the volume as it now is.
  if (wiped) refreshDrives(true);
  endJobReport(wiped);
  endIfAsked();
}

void TfrmMain::endIfAsked() {
  switch (FJob->takeEndAsked()) {
    case JobController::EndAsked::Quit:
      emit quitRequested();
      return;
    case JobController::EndAsked::Close:
      close();
      return;
    case JobController::EndAsked::None:
      return;
  }
}

void TfrmMain::stopAndQuit(const QString& cause) {
  if (FJob->endAsked() == JobController::EndAsked::Quit) return;  // already on its way
  if (!FJob->busy()) {
    emit quitRequested();
    return;
  }
  AddTaskLog(QStringLiteral("Stopping the wipe: ") + cause, ui::kTaskLogInformation);
  FJob->askEnd(JobController::EndAsked::Quit);
  setStopRequested(true);
}

void TfrmMain::watchStopSignals() {
  FStopSignals = std::make_unique<StopSignals>();
  connect(FStopSignals.get(), &StopSignals::received, this, [this](int signal) {
    stopAndQuit(QStringLiteral("the program was asked to end (SIG%1)").arg(QString::fromLatin1(sigabbrev_np(signal))));
  });
#ifndef QT_NO_SESSIONMANAGER
  // The session ends (a logout): what a stop signal does.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    if (!FJob->busy()) return;
    manager.setRestartHint(QSessionManager::RestartNever);
    stopAndQuit(QStringLiteral("the session is ending"));
  });
#endif
}

void TfrmMain::bStopedClick() { setStopRequested(true); }

void TfrmMain::FormCloseQuery(bool& CanClose) {
  CanClose = true;
  // While the fill runs, and also while the format or the job's first steps
  // run (neither can be cut short without leaving a half-made volume or the
  // policy value behind), the close is refused with the same message.
  if (FJob->closeMustWait(WipeRunning())) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Nullvane"),
                    QString::fromLatin1(kStillRunning), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    // Beside the guard's word, a way out that leaves nothing behind: the
    // wipe stops, removes its fill files, and then the window closes.
    QPushButton* stopAndClose = box.addButton(QStringLiteral("Stop Wipe and Close"), QMessageBox::DestructiveRole);
    stopAndClose->setObjectName(QStringLiteral("StopAndClose"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    CanClose = false;
    if (box.clickedButton() == stopAndClose && FJob->busy()) {
      FJob->askEnd(JobController::EndAsked::Close);
      setStopRequested(true);
    }
    return;
  }
  // The job has finished and only removes the policy value (1.5 seconds):
  // the window closes as soon as it is gone.
  if (FJob->busy()) {
    FJob->askEnd(JobController::EndAsked::Close);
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
