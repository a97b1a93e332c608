#include "ui/main/Nullvaner_u.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "format/fmtchkdsk.h"
#include "platform/core/printable_text.h"
#include "ui/dialogs/about_u.h"
#include "ui/dialogs/settings_u.h"
#include "ui/toolkit/form_storage.h"
#include "ui/viewer/viewdisk_u.h"
#include "ui/main/stop_signals.h"
#include "ui/main/tray_hint.h"
#include "ui/toolkit/accessibility.h"
#include "ui/toolkit/drive_list.h"
#include "ui/toolkit/outer_size.h"
#include "ui/toolkit/pictures.h"
#include "ui/toolkit/window_fonts.h"
#include "ui/core/volume_watch.h"

namespace nullvane {

using namespace nullvane::ui;

TfrmMain::TfrmMain(DriveSource& drives, QWidget* parent) : QMainWindow(parent), FDrives(drives) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Nullvane  - Portable"));
  setWindowIcon(applicationIcon());
  setFont(sansFont(8));
  // 767 x 561 is the outer size, frame included; the frame is known once
  // the window system has shown the window.
  auto* outerSize = new OuterSize(this);
  outerSize->setMinimum(QSize(kWidth, kHeight));
  outerSize->resizeTo(QSize(kWidth, kHeight));
  // First start: centred on the screen; a stored placement, applied before
  // the first show, takes precedence.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    move(avail.left() + (avail.width() - kWidth) / 2, avail.top() + (avail.height() - kHeight) / 2);
  }

  // FormCreate: stop watch (a member) and the one format service, whose
  // events reach the two handlers through job control, on this thread.
  FFmtChkDsk = std::make_unique<TFmtChkDsk>();
  FJob = std::make_unique<JobController>(*this, *FFmtChkDsk);
  FJob->setFormatEvents([this](int32_t percent, bool& cancel) { FormatProgress(percent, cancel); },
                        [this](const std::string& info, bool& cancel) { FormatInfo(info, cancel); });

  buildToolBar();
  auto* central = new QWidget(this);
  auto* centralLayout = new QVBoxLayout(central);
  centralLayout->setContentsMargins(0, 0, 0, 0);
  centralLayout->setSpacing(0);
  Splitter2 = new QSplitter(Qt::Vertical, central);
  Splitter2->setObjectName(QStringLiteral("Splitter2"));
  Splitter2->setHandleWidth(3);
  Splitter2->setChildrenCollapsible(false);
  auto* area = new QWidget(Splitter2);
  buildWorkingArea(area);
  Splitter2->addWidget(area);
  Splitter2->addWidget(buildBottomPane());
  Splitter2->setStretchFactor(0, 1);
  Splitter2->setStretchFactor(1, 0);
  Splitter2->setSizes({kHeight, 95});
  centralLayout->addWidget(Splitter2);
  setCentralWidget(central);
  buildStatusBar();
  buildTray();

  FVolumeWatcher = new VolumeChangeWatcher(this);
  connect(FVolumeWatcher, &VolumeChangeWatcher::volumesChanged, this, [this] { refreshDrives(); });

  // Key preview: every key of this window passes FormKeyDown first.
  qApp->installEventFilter(this);
  FormResize();
}

TfrmMain::~TfrmMain() {
  // The last save of the placement, if nothing was saved since the restore.
  if (FormStorage1) FormStorage1->formDestroying();
  FormStorage1.reset();
  // FormDestroy: job control and the format service go, and its reference with it.
  FJob.reset();
  FFmtChkDsk.reset();
}

QToolButton* TfrmMain::toolButton(QWidget* parent, const char* name, const QString& caption,
                                  int pictureIndex) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setText(caption);
  b->setIcon(toolBarPicture(pictureIndex));
  b->setIconSize(QSize(32, 32));
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setFixedSize(71, 52);
  b->setAutoRaise(true);
  // Tab can reach the button, but a mouse click does not take the keyboard focus away from the
  // control that has it.
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

void TfrmMain::buildToolBar() {
  ToolBar1 = new QToolBar(this);
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setMovable(false);
  ToolBar1->setFloatable(false);
  ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
  ToolBar1->setIconSize(QSize(32, 32));
  ToolBar1->setContentsMargins(0, 0, 0, 0);
  ToolBar1->layout()->setSpacing(0);
  addToolBar(Qt::TopToolBarArea, ToolBar1);

  auto separator = [this] {
    auto* gap = new QWidget(ToolBar1);
    gap->setFixedSize(8, 52);
    ToolBar1->addWidget(gap);
  };
  // Alt and the marked letter presses a button; no two share a letter.
  bStartWipe = toolButton(ToolBar1, "bStartWipe", QStringLiteral("  &Wipe Disk   "), 0);
  bStoped = toolButton(ToolBar1, "bStoped", QStringLiteral("&Stop"), 9);
  bVerify = toolButton(ToolBar1, "bVerify", QStringLiteral("&View Data"), 5);
  bRefresh = toolButton(ToolBar1, "bRefresh", QStringLiteral("&Refresh"), 8);
  bOptions = toolButton(ToolBar1, "bOptions", QStringLiteral("S&ettings"), 3);
  bHelp = toolButton(ToolBar1, "bHelp", QStringLiteral("&Help"), 2);
  bClose = toolButton(ToolBar1, "bClose", QStringLiteral("&Close"), 6);

  FStartWipeAction = ToolBar1->addWidget(bStartWipe);
  FStopedAction = ToolBar1->addWidget(bStoped);
  FStopedAction->setVisible(false);
  separator();
  ToolBar1->addWidget(bVerify);
  ToolBar1->addWidget(bRefresh);
  ToolBar1->addWidget(bOptions);
  separator();
  ToolBar1->addWidget(bHelp);
  ToolBar1->addWidget(bClose);

  Label2 = new QLabel(QStringLiteral("       Nullvane v1.5"), ToolBar1);
  Label2->setObjectName(QStringLiteral("Label2"));
  QFont versionFont = serifFontPx(19);
  versionFont.setBold(true);
  Label2->setFont(versionFont);
  // Grey text; a sheet of its own, since the skin's sheet governs palettes.
  Label2->setStyleSheet(QStringLiteral("color: #808080; background: transparent;"));
  Label2->setAlignment(Qt::AlignRight | Qt::AlignBottom);
  Label2->setAttribute(Qt::WA_TranslucentBackground);
  Label2->setFixedHeight(52);
  ToolBar1->addWidget(Label2);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  Help1 = PopupMenu1->addAction(QStringLiteral("&Help"));
  Help1->setObjectName(QStringLiteral("Help1"));
  HomePage1 = PopupMenu1->addAction(QStringLiteral("Home &Page"));
  HomePage1->setObjectName(QStringLiteral("HomePage1"));
  GNUGENERALPUBLICLICENSE1 = PopupMenu1->addAction(QStringLiteral("GNU &Licence"));
  GNUGENERALPUBLICLICENSE1->setObjectName(QStringLiteral("GNUGENERALPUBLICLICENSE1"));
  N1 = PopupMenu1->addSeparator();
  N1->setObjectName(QStringLiteral("N1"));
  About1 = PopupMenu1->addAction(QStringLiteral("&About"));
  About1->setObjectName(QStringLiteral("About1"));
  bHelp->setMenu(PopupMenu1);
  bHelp->setPopupMode(QToolButton::InstantPopup);

  connect(Help1, &QAction::triggered, this, &TfrmMain::Help1Click);
  connect(HomePage1, &QAction::triggered, this, &TfrmMain::HomePage1Click);
  connect(GNUGENERALPUBLICLICENSE1, &QAction::triggered, this,
          &TfrmMain::GNUGENERALPUBLICLICENSE1Click);
  connect(About1, &QAction::triggered, this, &TfrmMain::About1Click);
  connect(bVerify, &QToolButton::clicked, this, &TfrmMain::bVerifyClick);
  connect(bRefresh, &QToolButton::clicked, this, &TfrmMain::bRefreshClick);
  connect(bOptions, &QToolButton::clicked, this, &TfrmMain::bOptionsClick);
  connect(bClose, &QToolButton::clicked, this, &TfrmMain::bCloseClick);
  connectJobControl();
}

void TfrmMain::buildWorkingArea(QWidget* area) {
  auto* layout = new QHBoxLayout(area);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* silverLine = new QFrame(area);
  silverLine->setFixedWidth(1);
  // Without this the line would not paint its palette's window colour and would not show as
  // silver.
  silverLine->setAutoFillBackground(true);
  QPalette pal = silverLine->palette();
  pal.setColor(QPalette::Window, QColor(0xc0, 0xc0, 0xc0));
  silverLine->setPalette(pal);
  layout->addWidget(silverLine);

  Splitter1 = new QSplitter(Qt::Horizontal, area);
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  Splitter1->setHandleWidth(5);
  Splitter1->setChildrenCollapsible(false);
  layout->addWidget(Splitter1, 1);
  // Has to run before the next two lines, which add panLeft and panMain to the splitter.
  buildDrivePanel();
  Splitter1->addWidget(panLeft);
  Splitter1->addWidget(panMain);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({145, kWidth});
  // The left pane's width is fixed: its splitter does not move.
  Splitter1->handle(1)->setEnabled(false);
  // The resize cursor would suggest that the handle can still be dragged. Handle 1 is the one
  // between the two panes; QSplitter keeps handle 0 hidden.
  Splitter1->handle(1)->setCursor(Qt::ArrowCursor);
}

QWidget* TfrmMain::buildBottomPane() {
  auto* bottom = new QWidget(this);
  bottom->setObjectName(QStringLiteral("panBottom"));
  bottom->setMinimumHeight(18 + 20);
  auto* layout = new QVBoxLayout(bottom);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  ProgressBar = new QProgressBar(bottom);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setFixedHeight(18);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);
  ProgressBar->setAccessibleName(QStringLiteral("Progress"));
  layout->addWidget(ProgressBar);

  ListView1 = new QTableWidget(0, 1, bottom);
  ListView1->setObjectName(QStringLiteral("ListView1"));
  ListView1->setHorizontalHeaderLabels({QStringLiteral(" Task")});
  ListView1->horizontalHeader()->hide();
  ListView1->verticalHeader()->hide();
  ListView1->setColumnWidth(0, 600);
  ListView1->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  ListView1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  ListView1->verticalHeader()->setDefaultSectionSize(18);
  ListView1->setShowGrid(true);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Several lines can be selected for Copy; Tab leaves the log instead of
  // walking its rows.
  ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView1->setTabKeyNavigation(false);
  ListView1->setAccessibleName(QStringLiteral("Task Log"));
  showFocusRing(ListView1);
  ListView1->setIconSize(QSize(16, 16));
  ListView1->setWordWrap(false);
  connectTaskLogMenu();
  layout->addWidget(ListView1, 1);
  return bottom;
}

void TfrmMain::buildStatusBar() {
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setFixedHeight(24);
  StatusPanel1 = new QLabel(QStringLiteral("  Press F1 for Help"), StatusBar1);
  StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
  StatusPanel2 = new QLabel(StatusBar1);
  StatusPanel2->setObjectName(QStringLiteral("StatusPanel2"));
  for (QLabel* panel : {StatusPanel1, StatusPanel2}) {
    panel->setFixedWidth(100);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setTextFormat(Qt::PlainText);
    StatusBar1->addWidget(panel);
  }
  setStatusBar(StatusBar1);
}

void TfrmMain::buildTray() {
  JvTrayIcon1 = new QSystemTrayIcon(applicationIcon(), this);
  JvTrayIcon1->setObjectName(QStringLiteral("JvTrayIcon1"));
  // The idle hint. FTrayHint has to match the tool tip from the start, since refreshTrayHint()
  // compares against it to decide whether to touch the icon.
  FTrayHint = trayHintText(false, 0, 0);
  JvTrayIcon1->setToolTip(FTrayHint);
  connect(JvTrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a single or double click brings the window back; other activations, such as a
            // middle click, do nothing.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
              JvTrayIcon1Click();
          });
  if (QSystemTrayIcon::isSystemTrayAvailable()) JvTrayIcon1->show();
}

bool TfrmMain::trayAvailable() const {
  // Both tests are needed before hiding on minimise: a desktop may have a tray while the icon is
  // not shown in it, and a window hidden then would leave the user nothing to click.
  return QSystemTrayIcon::isSystemTrayAvailable() && JvTrayIcon1->isVisible();
}

// --- First show ---

void TfrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!FShownOnce) {
    // Set before FormShow() so that a show event arriving while it runs cannot start it again.
    // Coming back from the tray also raises a show event, and must not reset the drive selection.
    FShownOnce = true;
    FormShow();
    emit shownFirstTime();
  }
}

void TfrmMain::FormShow() {
  if (FViewer != nullptr) FViewer->SuppressDriveChange = false;
  setStopRequested(false);
  JvDriveList1->setDrive(FStartDrive);
  // When the start drive is not in the list, the first row is taken instead; an empty list stays
  // without a selection.
  if (SelectedDriveRow() == -1 && JvDriveList1->driveCount() > 0) JvDriveList1->selectRowQuietly(0);
  // Called directly so that the panel matches the selection in each case, also when there is none.
  JvDriveList1Change();
}

// --- Resize, keys, tray ---

void TfrmMain::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FormResize();
}

// At the initial outer width of 767 the label gets 767 - 520 = 247 pixels; at 520 or less it gets
// 0, as a width must not be negative.
void TfrmMain::FormResize() {
  // The version label stays the tool bar's last item and its right-justified
  // text ends at the window's right edge.
  Label2->setFixedWidth(std::max(0, frameGeometry().width() - 520));
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    // A key a child does not take travels up to its parents as the same
    // event; FormKeyDown sees it once.
    if (event != FLastKeyEvent && static_cast<QWidget*>(watched)->window() == this) {
      FLastKeyEvent = event;
      auto* key = static_cast<QKeyEvent*>(event);
      // Ctrl+C in the log copies what the menu's Copy copies: every selected line.
      if (watched == ListView1 && key->matches(QKeySequence::Copy)) {
        CopyTaskLog();
        return true;
      }
      FormKeyDown(key->key(), key->modifiers());
    }
  } else if (event->type() == QEvent::KeyRelease) {
    FLastKeyEvent = nullptr;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::FormKeyDown(int key, Qt::KeyboardModifiers shift) {
  if (key == Qt::Key_F1) Help1Click();
  // The window has no menu bar: F10 opens its one menu, as it would a menu
  // bar's. Once the key has been handled: a menu open inside its handling
  // would see the same key again when it closes.
  if (key == Qt::Key_F10 && shift == Qt::NoModifier && bHelp->isEnabled())
    QTimer::singleShot(0, bHelp, &QToolButton::showMenu);
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // This event also comes when the window is maximised or restored, hence the test for the
  // minimised state.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && trayAvailable()) {
    // Leave only the tray icon: hiding drops the task-bar button too.
    QTimer::singleShot(0, this, [this] {
      // Runs from the event loop, after the state change has been dealt with. The window may have
      // been restored by then, and hiding it would take it away from the user.
      if (isMinimized()) hide();
    });
  }
}

void TfrmMain::JvTrayIcon1Click() {
  // A window already on screen is left as it is, so a double click that reports twice does no
  // harm.
  if (isVisible() && !isMinimized()) return;
  showNormal();
  raise();
  activateWindow();
}

QString TfrmMain::trayHint() const { return FTrayHint; }

void TfrmMain::JvTrayIcon1MouseMove() { refreshTrayHint(); }

void TfrmMain::refreshTrayHint() {
  // The tray offers no mouse-move signal here, so the hint is kept current
  // whenever what it shows changes; it is only touched when the text does.
  // While a job runs (its format included), the hint's percent is the
  // status line's share of the whole job: the two never say different
  // things at one moment.
  const bool ownShare = FStatusText.status().phase != WipePhase::Idle;
  const QString hint = ownShare ? trayHintText(true, FStatusText.percent(), 100, FJobIncomplete, FStatusLine)
                                : trayHintText(FWipeRunning, progressPosition(), progressMax(), FJobIncomplete, FStatusLine);
  if (hint == FTrayHint) return;
  FTrayHint = hint;
  JvTrayIcon1->setToolTip(hint);
}

// --- Task log and format events ---

void TfrmMain::AddTaskLog(const std::string& text, int iconIndex) {
  AddTaskLog(QString::fromStdString(printableText(text)), iconIndex);
}

void TfrmMain::AddTaskLog(const QString& text, int iconIndex) {
  if (QThread::currentThread() != thread()) {
    runOnUiThread([&] { AddTaskLog(text, iconIndex); });
    return;
  }
  const int row = ListView1->rowCount();
  ListView1->insertRow(row);
  auto* item = new QTableWidgetItem(taskLogIcon(iconIndex), text + QLatin1Char(' '));
  item->setData(Qt::UserRole, iconIndex);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  ListView1->setItem(row, 0, item);
  // The new line is shown whole: a half-hidden last line is a line nobody
  // reads, and it is often the warning that matters. The table lays out a
  // new row later, and until then its scroll range does not reach it: it
  // lays out now.
  ListView1->doItemsLayout();
  ListView1->scrollToItem(item, QAbstractItemView::EnsureVisible);
}

void TfrmMain::FormatProgress(int32_t Percent, bool& Cancel) {
  const WipePhase phase = FStatusText.status().phase;
  if (phase == WipePhase::Formatting || phase == WipePhase::Zeroing) setWipeStatus({phase, 0, 0, Percent, 100});
  setProgressPosition(Percent);
  // A logout or a stop-and-close ends the zeroing; nothing is wiped after it.
  Cancel = FJob->endAsked() != JobController::EndAsked::None;
}

void TfrmMain::FormatInfo(const std::string& Info, bool& Cancel) {
  AddTaskLog(Info, kTaskLogInformation);
  Cancel = false;
}

// --- Tool bar ---

void TfrmMain::bVerifyClick() {
  // The viewer is created after this window, so until it is attached the button does nothing.
  // exec() returns once the dialog is closed.
  if (FViewer != nullptr) FViewer->exec();
}

void TfrmMain::bOptionsClick() {
  if (FSettings != nullptr) FSettings->exec();
}

void TfrmMain::bRefreshClick() {
  refreshDrives();
  logDriveNotices();
}

void TfrmMain::watchDriveRecords(const QString& hivePath) { FVolumeWatcher->watchFile(hivePath); }

// Goes through the window's close event, so the button meets the same close guard as the title
// bar.
void TfrmMain::bCloseClick() { close(); }

}  // namespace nullvane
