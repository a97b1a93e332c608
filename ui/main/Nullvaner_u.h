#pragma once
// TfrmMain: the main window. Frame, tool bar, task log, progress bar, status
// bar and tray icon (Nullvaner_u.cpp), the drive panel (drive_panel.cpp) and
// the help menu (help_menu.cpp). It is the wipe job's window side
// (job_window_side.cpp) and the sink of the volume refresh's information rows.

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/window_side.h"
#include "engine/wipe_status_text.h"
#include "engine/wiper_u.h"
#include "ui/job/job_controller.h"
#include "proof/erase_report.h"
#include "platform/core/stop_watch.h"
#include "ui/toolkit/drive_source.h"
#include "viewer/core/drive_info_rows.h"

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QScrollArea;
class QSplitter;
class QStatusBar;
class QTableWidget;
class QToolBar;
class QToolButton;

namespace nullvane {

class TFmtChkDsk;
class FormStorage;
class Registry;
class VolumeAccess;
class TfrmWizard;
class TfrmViewDisk;
class TfrmSettings;
class TfrmAbout;

namespace ui {
class DriveSource;
class DriveList;
class VolumeChangeWatcher;
}  // namespace ui

class StopSignals;

class TfrmMain : public QMainWindow, public WipeWindowSide, public DriveInfoRows {
  Q_OBJECT

 public:
  static constexpr int kWidth = 767;
  static constexpr int kHeight = 561;
  static constexpr int kInfoRowSlots = 41;
  static constexpr int kLabelLeft = 176;
  static constexpr int kLabelLeftRemovable = 300;

  // FormCreate: the stop watch, the format service bound to FormatProgress
  // and FormatInfo, and every control. Touches no other window.
  explicit TfrmMain(ui::DriveSource& drives, QWidget* parent = nullptr);
  ~TfrmMain() override;  // FormDestroy

  // The windows created after this one; any may be null while it does not exist.
  void attachWindows(TfrmWizard* wizard, TfrmViewDisk* viewer, TfrmSettings* settings,
                     TfrmAbout* about);
  // What a wipe job reaches besides this window: the volumes and the hive
  // (the low-disk-space policy value). Both must outlive every job.
  void attachJobServices(VolumeAccess& volumes, Registry& registry);
  // --- Image drives from the drive list (its context menu, a dropped file) ---
  // The list's context menu for `row` (-1: beside the rows): "Attach Disk
  // Image…", and "Detach" for an image drive. The caller owns the menu.
  QMenu* driveListMenu(int row);
  // Asks for an image file and its type, then attaches it.
  void attachDiskImageClick();
  // Asks for the type of the image at `path`, then attaches it.
  void imageDroppedOnList(const QString& path);
  // Attaches through the drive table, shows and selects the new drive; a
  // refusal is shown in a message box. The new letter, or 0.
  char attachDiskImage(const QString& path, ui::DriveSource::ImageType type);
  // Detaches an image drive that no job of this window uses; false (and a
  // message box) otherwise.
  bool detachDrive(char letter);

  // The drive list follows image drives that another process attaches or
  // detaches: their records live in this hive file.
  void watchDriveRecords(const QString& hivePath);
  // The window's option storage (placement), kept in `hive`.
  void attachOptionStorage(Registry& hive);
  // The drive the first show selects instead of C: (the program's --select).
  void setStartDrive(char letter) { FStartDrive = letter; }

  // --- Job control ---
  void bStartWipeClick();
  void StartWipe();
  // The drive the user picked and then confirmed, or 0 when there is none
  // or the answer was Cancel.
  char confirmedDrive();
  // Why "  Wipe Disk   " cannot go on with the current drive (none, gone,
  // an image whose file is gone, the system volume), read after a rescan;
  // empty when it can.
  QString wipeDiskRefusal();
  // The text of the last question before a wipe: the drive's caption and
  // what identifies it (device or image path, size).
  QString confirmationText() const;
  void CreateWipeJob();
  void bStopedClick();
  // The close guard.
  void FormCloseQuery(bool& CanClose);
  // A wipe is under way: from the claim on the drive, through the format,
  // until its job has freed itself.
  bool jobAlive() const { return FJob->busy(); }
  // Waits, serving the window, until the wipe under way is over (at once
  // when none is); false on timeout.
  bool waitForJobEnd(int timeoutMs) { return FJob->waitForFinished(timeoutMs); }
  // The wipe under way and the last one's outcome and report.
  const JobController& jobControl() const { return *FJob; }
  // A logout, SIGTERM, SIGHUP or SIGINT: what Stop does, then the end of the
  // program once the fill files and the policy value are gone (at once when
  // nothing runs). `cause` is said in the task log.
  void stopAndQuit(const QString& cause);
  // Routes the stop signals and the session manager's request to quit to
  // stopAndQuit for the life of the window.
  void watchStopSignals();

  // --- Task log, progress, format events ---
  // Appends Text + " " with the icon and scrolls it into view. Safe from
  // any thread (a worker's line is handed over and waited for, so it is
  // shown before the worker goes on).
  void AddTaskLog(const std::string& text, int iconIndex) override;
  void AddTaskLog(const QString& text, int iconIndex);
  void FormatProgress(int32_t Percent, bool& Cancel);
  void FormatInfo(const std::string& Info, bool& Cancel);

  // --- Tool bar ---
  void bVerifyClick();
  void bOptionsClick();
  void bRefreshClick();
  void bCloseClick();
  // --- Keys, resize, tray ---
  void FormKeyDown(int key, Qt::KeyboardModifiers shift);
  void FormResize();
  void JvTrayIcon1Click();
  void JvTrayIcon1MouseMove();
  QString trayHint() const;
  // --- Help menu ---
  void Help1Click();
  void HomePage1Click();
  void GNUGENERALPUBLICLICENSE1Click();
  void About1Click();

  // --- Drive panel ---
  void JvDriveList1Change();
  int SelectedDriveRow() const;
  // Whether the drive list has a row for `letter` (the program's --select
  // checks it before the first show).
  bool listsDrive(char letter) const;
  // The drive's volume name upper-cased under the user's locale; empty when
  // it has none or it cannot be read.
  std::string DriveVolumeName(char Drive) const;
  void ShowDriveImage();
  // Rebuilds the drive list; when the current drive has gone, or its volume
  // has changed (or `volumeChanged` says a job changed it), rebuilds what the
  // panel shows of it. The list follows hot-plugged devices and image drives
  // attached elsewhere through this.
  void refreshDrives(bool volumeChanged = false);
  void ClearDriveInfo() override;
  // The first row 0..40 whose caption slot is empty; -1 when all 41 are used.
  int FirstFreeInfoRow() const;
  // A 42nd row without ClearDriveInfo is dropped: the panel has 41 slots.
  void AddDriveInfo(const std::string& Caption, const std::string& Value) override;
  // Below the volume's rows: the drive's device or image, size and type.
  void DriveInfoComplete(char letter) override;
  QLabel* infoCaption(int row) const { return FInfoCaptions.at(static_cast<size_t>(row)); }
  QLabel* infoValue(int row) const { return FInfoValues.at(static_cast<size_t>(row)); }

  // --- Window side of the wipe job (job_window_side.cpp) ---
  void runOnUiThread(const std::function<void()>& fn) override;
  bool stopRequestedAnyThread() const override { return FStopRequestedMirror.load(); }
  void setProgressMin(int32_t value) override;
  void setProgressMax(int32_t value) override;
  void setProgressPosition(int32_t value) override;
  int32_t progressMin() const override;
  int32_t progressMax() const override;
  int32_t progressPosition() const override;
  bool WipeRunning() const override { return FWipeRunning; }
  void setWipeRunning(bool running) override;
  bool StopRequested() const override { return FStopRequested; }
  void setStopRequested(bool requested);
  void setButtonVisible(ToolButton button, bool visible) override;
  void setButtonEnabled(ToolButton button, bool enabled) override;
  bool buttonVisible(ToolButton button) const;
  bool buttonEnabled(ToolButton button) const;
  TssStopWatch& stopWatch() override { return FStopWatch; }
  void setWipeStatus(const WipeStatus& status) override;
  void setWipePlan(const WipePlan& plan) override;

  // --- The task log's context menu (task_log_menu.cpp) ---
  // "Copy", "Save Log…" and, once a job has ended, "Save Report…".
  QMenu* taskLogMenu();
  void connectTaskLogMenu();
  // The lines of the log, one a line; only the selected one when `selected`.
  QString taskLogText(bool selected) const;
  void CopyTaskLog();
  void SaveTaskLog();
  void SaveReport();
  bool writeTaskLog(const QString& path, QString* error) const;
  bool writeJobReport(const QString& path, QString* error) const;
  bool reportReady() const;

 signals:
  // The first show is over (FormShow has run).
  void shownFirstTime();
  // stopAndQuit has finished its work: the program may end now.
  void quitRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Whether minimising hides the window into the tray; false when the
  // desktop offers no tray.
  virtual bool trayAvailable() const;

 private:
  // The controls. Each has its name as its objectName: a test or a screen
  // reader reaches a control by that name, never through these pointers.
  QToolBar* ToolBar1;
  QToolButton* bStartWipe;
  QToolButton* bStoped;
  QToolButton* bVerify;
  QToolButton* bRefresh;
  QToolButton* bOptions;
  QToolButton* bHelp;
  QToolButton* bClose;
  QLabel* Label2;
  QMenu* PopupMenu1;
  QAction* Help1;
  QAction* HomePage1;
  QAction* GNUGENERALPUBLICLICENSE1;
  QAction* N1;
  QAction* About1;
  QWidget* panLeft;
  QWidget* panMain;
  QSplitter* Splitter1;
  QSplitter* Splitter2;
  ui::DriveList* JvDriveList1;
  QLabel* labDiskname;
  QLabel* labMedium;  // whether the selected drive rotates and takes discards
  QLabel* imgHD;
  QLabel* imgUSB;
  QLabel* imgZIP;
  QLabel* imgFllopy;
  QLabel* imgMem;
  QFrame* Shape1;
  QLabel* Label1;
  QScrollArea* ScrollBox1;
  QProgressBar* ProgressBar;
  QTableWidget* ListView1;
  QStatusBar* StatusBar1;
  QLabel* StatusPanel1;
  QLabel* StatusPanel2;
  QSystemTrayIcon* JvTrayIcon1;

  void FormShow();
  char FStartDrive = 'C';
  void buildToolBar();
  void buildWorkingArea(QWidget* area);
  QWidget* buildDrivePanel();
  QWidget* buildBottomPane();
  void buildStatusBar();
  void buildTray();
  void buildInfoRowsBox();
  QToolButton* toolButton(QWidget* parent, const char* name, const QString& caption, int picture);
  QToolButton* button(ToolButton which) const;
  QAction* buttonAction(ToolButton which) const;
  void layoutInfoRows();
  void refreshTrayHint();
  void refreshStatusText();
  void connectJobControl();
  void connectImageDrives();
  // Which image type the user wants for `path`; nullopt when cancelled.
  std::optional<ui::DriveSource::ImageType> askImageType(const QString& path);
  void showRefusal(const QString& text);
  // The claim and the format are over: the wipe job, or back to idle.
  void formatEnded(FormatEnd end);
  void jobEnded(bool wiped);
  // After a job or a failed start: the close or the end of the program asked for meanwhile.
  void endIfAsked();
  // Logs what the drive table has to say about letters (one given way to a
  // new drive), at the user's own attach or Refresh: a rescan at a job's end
  // keeps them for then, so the job's last lines stay its own.
  void logDriveNotices();
  void enableIdleButtons(bool startWipeToo);

  ui::DriveSource& FDrives;
  std::unique_ptr<TFmtChkDsk> FFmtChkDsk;
  TssStopWatch FStopWatch;
  bool FStopRequested = false;
  std::atomic<bool> FStopRequestedMirror{false};
  bool FWipeRunning = false;
  bool FShownOnce = false;
  const QEvent* FLastKeyEvent = nullptr;
  QString FTrayHint;
  // What the job is doing, for the status bar's second panel and the hint.
  WipeStatusText FStatusText;
  // The bar's range and position as the job set them (see showProgressBar).
  int32_t FBarMin = 0;
  int32_t FBarMax = 100;
  int32_t FBarPosition = 0;
  void showProgressBar();
  QString FStatusLine;
  std::array<QLabel*, kInfoRowSlots> FInfoCaptions{};
  std::array<QLabel*, kInfoRowSlots> FInfoValues{};
  QWidget* FInfoRowsHost = nullptr;
  QAction* FStartWipeAction = nullptr;
  QAction* FStopedAction = nullptr;
  ui::VolumeChangeWatcher* FVolumeWatcher = nullptr;

  VolumeAccess* FVolumes = nullptr;
  Registry* FRegistry = nullptr;
  std::unique_ptr<FormStorage> FormStorage1;
  // The claim, the format, the job, its outcome and report, the close
  // guard's answer. The job wipes the drive the user confirmed even if the
  // selection moves while the format runs.
  std::unique_ptr<JobController> FJob;
  bool FJobIncomplete = false;  // the last job's verdict was not "erased"
  std::unique_ptr<StopSignals> FStopSignals;
  // What the drive was when the user confirmed it; the claim, the format
  // and the job check against it.
  std::optional<TargetIdentity> FJobTarget;
  // The information rows say that the current drive has gone.
  bool FPanelShowsGoneDrive = false;
  // The report of the last job (kept by FJob): begun when the user
  // confirms, ended when the job has freed itself (task_log_menu.cpp).
  int FJobLogStart = 0;
  void beginJobReport(char drive);
  void endJobReport(bool formatted);
  QMenu* FTaskLogMenu = nullptr;

  TfrmWizard* FWizard = nullptr;
  TfrmViewDisk* FViewer = nullptr;
  TfrmSettings* FSettings = nullptr;
  TfrmAbout* FAbout = nullptr;
};

}  // namespace nullvane
