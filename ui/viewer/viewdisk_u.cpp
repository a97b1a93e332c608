#include "ui/viewer/viewdisk_u.h"

#include <QApplication>
#include <QFrame>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>

#include "ui/toolkit/accessibility.h"
#include "ui/toolkit/cluster_spin_edit.h"
#include "ui/toolkit/hex_view.h"
#include "ui/toolkit/plain_text.h"
#include "ui/toolkit/window_fonts.h"
#include "viewer/core/volume_refresh.h"
#include "ui/viewer/drive_selector.h"
#include "platform/core/ascii_case.h"

namespace nullvane {
namespace {

// The client area the places below are measured in.
constexpr int kDesignWidth = 638;
constexpr int kDesignHeight = 458;
constexpr int kSkipSkinTag = 99;
constexpr int kPageClusters = 1024;

// The window is laid out in fixed pixels and not rescaled for the screen's
// density, so its faces are sized in pixels at 96 dots per inch.
QFont faceAtPoints(const QStringList& families, double points) {
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(static_cast<int>(points * 96.0 / 72.0 + 0.5));
  return font;
}

QFont compactSans(double points) {
  return faceAtPoints({"Tahoma", "DejaVu Sans Condensed", "Liberation Sans", "DejaVu Sans"}, points);
}

// A white triangle on a green square, pointing right (next) or left (previous).
QIcon arrowIcon(bool right) {
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(0, 96, 0));
  p.setBrush(QColor(0, 160, 0));
  p.drawRoundedRect(QRectF(1.5, 1.5, 19, 19), 3, 3);
  QPainterPath triangle;
  if (right) {
    triangle.moveTo(7, 5);
    triangle.lineTo(16, 11);
    triangle.lineTo(7, 17);
  } else {
    triangle.moveTo(15, 5);
    triangle.lineTo(6, 11);
    triangle.lineTo(15, 17);
  }
  triangle.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(triangle);
  return QIcon(pixmap);
}

// A blue disc with a fast-forward mark.
QIcon fastForwardIcon() {
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(0, 40, 140));
  p.setBrush(QColor(30, 90, 220));
  p.drawEllipse(QRectF(1.5, 1.5, 19, 19));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  for (double x : {5.0, 11.0}) {
    QPainterPath triangle;
    triangle.moveTo(x, 6);
    triangle.lineTo(x + 6, 11);
    triangle.lineTo(x, 16);
    triangle.closeSubpath();
    p.drawPath(triangle);
  }
  return QIcon(pixmap);
}

}  // namespace

TfrmViewDisk::TfrmViewDisk(DriveInfoRows& rows, RawVolumeSource& source, QWidget* parent)
    : QDialog(parent), RawDiskAccessComponent(std::make_unique<TRawDiskAccessComponent>(source)), rows_(rows) {
  setObjectName("frmViewDisk");
  setWindowTitle("View Disk Data");
  setFont(compactSans(9));
  setSizeGripEnabled(true);
  resize(kDesignWidth, kDesignHeight);
  buildControls();
  placeControls();
  FormCreate();
}

TfrmViewDisk::~TfrmViewDisk() = default;

void TfrmViewDisk::buildControls() {
  DCCluster = new ui::ClusterSpinEdit(this);
  DCCluster->setObjectName("DCCluster");
  DCCluster->setFont(ui::sansFont(12));
  DCCluster->setIncrement(1);
  DCCluster->setAccessibleName("Cluster");

  DCScroll = new QScrollBar(Qt::Horizontal, this);
  DCScroll->setObjectName("DCScroll");
  DCScroll->setRange(0, 100);
  DCScroll->setSingleStep(1);
  // A page size of 0 keeps the thumb small; page moves add 1024 themselves.
  DCScroll->setPageStep(0);
  DCScroll->setTracking(true);
  // A keyboard user reaches the bar with Tab and pages through the volume
  // with its keys; a click on it gives it the focus as well.
  DCScroll->setFocusPolicy(Qt::StrongFocus);
  DCScroll->setAccessibleName("Position in the volume");
  // The style draws no focus on a scroll bar.
  ui::showFocusRing(DCScroll);

  DCClusterContents = new ui::HexView(this);
  DCClusterContents->setObjectName("DCClusterContents");
  DCClusterContents->setFont(compactSans(8));
  DCClusterContents->verticalScrollBar()->setAccessibleName("Rows of the cluster");
  DCClusterContents->horizontalScrollBar()->setAccessibleName("Columns of the cluster");

  ReadFailedPanel = new QFrame(this);
  ReadFailedPanel->setObjectName("ReadFailedPanel");
  ReadFailedPanel->setFrameShape(QFrame::Panel);
  ReadFailedPanel->setFrameShadow(QFrame::Sunken);
  ReadFailedPanel->setAutoFillBackground(true);
  readFailedLabel_ = new QLabel("Could not read the selected cluster.", ReadFailedPanel);
  readFailedLabel_->setAlignment(Qt::AlignCenter);
  readFailedLabel_->setTextFormat(Qt::PlainText);
  readFailedLabel_->setGeometry(2, 2, 397, 37);
  ReadFailedPanel->hide();

  BitBtn1 = new QPushButton(this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setIcon(arrowIcon(true));
  BitBtn1->setIconSize(QSize(22, 22));
  BitBtn1->setToolTip("Next cluster");
  BitBtn1->setAccessibleName("Next cluster");

  BitBtn2 = new QPushButton(this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setIcon(arrowIcon(false));
  BitBtn2->setIconSize(QSize(22, 22));
  BitBtn2->setToolTip("Previous cluster");
  BitBtn2->setAccessibleName("Previous cluster");

  btnClose = new QPushButton("&Close", this);
  btnClose->setObjectName("btnClose");

  DCDrive = new DriveSelector(this);
  DCDrive->setObjectName("DCDrive");
  DCDrive->hide();

  // Which drive is shown and how it is cut into clusters.
  labGeometry = new QLabel(this);
  labGeometry->setObjectName("labGeometry");
  labGeometry->setTextFormat(Qt::PlainText);  // a volume label is the user's text
  labGeometry->setWordWrap(true);
  labNotice = new QLabel(this);
  labNotice->setObjectName("labNotice");
  labNotice->setTextFormat(Qt::PlainText);  // it repeats what the user typed
  labNotice->setStyleSheet("color: #a00000;");
  labNotice->hide();
  btnGo = new QPushButton(fastForwardIcon(), "&Go to Cluster", this);
  btnGo->setObjectName("btnGo");
  btnGo->setIconSize(QSize(22, 22));

  for (QWidget* w : {static_cast<QWidget*>(DCScroll), static_cast<QWidget*>(DCClusterContents),
                     static_cast<QWidget*>(BitBtn1), static_cast<QWidget*>(BitBtn2),
                     static_cast<QWidget*>(btnClose), static_cast<QWidget*>(btnGo)}) {
    w->setProperty("tag", kSkipSkinTag);
  }
  for (QPushButton* b : {BitBtn1, BitBtn2, btnClose, btnGo}) b->setAutoDefault(false);

  // The next button lies over the spin control's own buttons; the failure
  // panel over the hex view.
  BitBtn1->raise();
  ReadFailedPanel->raise();
  // Tab follows the top row from left to right, then the view and the bar below it.
  setTabOrder(BitBtn2, DCCluster);
  setTabOrder(DCCluster, BitBtn1);
  setTabOrder(BitBtn1, btnGo);
  setTabOrder(btnGo, btnClose);
  setTabOrder(btnClose, DCClusterContents);
  setTabOrder(DCClusterContents, DCScroll);

  connect(DCCluster, &ui::ClusterSpinEdit::valueChanged, this, [this] { DCClusterChange(); });
  connect(DCCluster, &ui::ClusterSpinEdit::requestOutOfBounds, this,
          [this](qint64 requested) { viewer::sayHeldBack(*this, *RawDiskAccessComponent, requested); });
  connect(DCScroll, &QScrollBar::valueChanged, this, [this] { DCScrollChange(); });
  connect(DCScroll, &QScrollBar::actionTriggered, this, [this](int action) { onScrollAction(action); });
  connect(DCDrive, &DriveSelector::driveChanged, this, [this] { DCDriveChange(); });
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
  connect(btnGo, &QPushButton::clicked, this, [this] { btnGoClick(); });

  previewKeysOf(this);
}

void TfrmViewDisk::previewKeysOf(QWidget* widget) {
  for (QObject* child : widget->children()) {
    if (auto* w = qobject_cast<QWidget*>(child)) {
      w->installEventFilter(this);
      previewKeysOf(w);
    }
  }
}

void TfrmViewDisk::placeControls() {
  const int dw = width() - kDesignWidth;
  const int dh = height() - kDesignHeight;
  // Anchored left and top unless said otherwise.
  DCCluster->setGeometry(56, 17, 121, 30);
  DCScroll->setGeometry(16, 427 + dh, 609 + dw, 22);  // left, right, bottom
  // The notice takes the hex view's last rows while it is shown.
  const int noticeHeight = labNotice->isHidden() ? 0 : 24;
  DCClusterContents->setGeometry(16, 56, 609 + dw, 361 + dh - noticeHeight);  // all four sides
  labNotice->setGeometry(16, 399 + dh, 609 + dw, 22);                          // left, right, bottom
  ReadFailedPanel->setGeometry(144, 216, 401, 41);
  BitBtn1->setGeometry(158, 16, 41, 33);
  BitBtn2->setGeometry(16, 16, 41, 33);
  btnClose->setGeometry(560 + dw, 16, 65, 33);  // top, right
  DCDrive->setGeometry(328, 16, 209, 20);
  btnGo->setGeometry(206, 16, 131, 33);
  labGeometry->setGeometry(342, 14, 214 + dw, 38);
}

void TfrmViewDisk::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (DCCluster) placeControls();
}

void TfrmViewDisk::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) {
    if (QWidget* owner = parentWidget()) {
      QRect frame = frameGeometry();
      frame.moveCenter(owner->window()->frameGeometry().center());
      move(frame.topLeft());
    }
  }
  FormActivate();
}

bool TfrmViewDisk::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) FormActivate();
  return QDialog::event(event);
}

bool TfrmViewDisk::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (FormKeyDown(key->key())) return true;
    // Qt's horizontal bar moves back on Right; the system's own bar moves on.
    if (watched == DCScroll && key->modifiers() == Qt::NoModifier) {
      if (key->key() == Qt::Key_Right || key->key() == Qt::Key_Down) {
        DCScroll->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return true;
      }
      if (key->key() == Qt::Key_Left || key->key() == Qt::Key_Up) {
        DCScroll->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmViewDisk::FormCreate() {
  SuppressDriveChange = true;
  DCCluster->setMinValue(0);
  DCCluster->setMaxValue(0);
  DCCluster->setValue(0);
  DCClusterContents->clear();
  nameShownCluster();
}

void TfrmViewDisk::nameShownCluster() {
  // A screen reader tells which cluster the view holds with its name.
  DCClusterContents->setAccessibleName(QStringLiteral("Cluster %1").arg(DCCluster->value()));
}

void TfrmViewDisk::FormActivate() { SuppressDriveChange = false; }

bool TfrmViewDisk::FormKeyDown(int key) {
  if (key != Qt::Key_Escape) return false;
  btnCloseClick();
  return true;
}

void TfrmViewDisk::bindDrive(char letter) { DCDrive->setDrive(letter); }

char TfrmViewDisk::boundDrive() const {
  const char d = DCDrive->drive();
  return asciiUpper(d);
}

void TfrmViewDisk::rereadDrive() {
  if (DCDrive->drive() != 0) DCDriveChange();
}

void TfrmViewDisk::DCClusterChange() {
  viewer::readAndShowCluster(*this, *RawDiskAccessComponent, DCDrive->drive());
}

void TfrmViewDisk::DCScrollChange() { DCCluster->setValue(DCScroll->value()); }

void TfrmViewDisk::DCDriveChange() {
  if (SuppressDriveChange) return;
  viewer::refreshVolume(*this, *RawDiskAccessComponent, DCDrive->drive(), rows_);
  labGeometry->setText(QString::fromStdString(geometryText()));
}

std::string TfrmViewDisk::geometryText() {
  TRawDiskAccessComponent& disk = *RawDiskAccessComponent;
  if (!disk.Bound()) return {};
  std::string text = std::string("Drive ") + disk.LogicalDrive() + ":";
  if (!disk.VolumeName().empty()) text += " (" + disk.VolumeName() + ")";
  if (disk.ClusterSize() == 0) return text;
  // The range rather than a count: the numbers are what Go to Cluster takes.
  text += ", clusters 0 to " + std::to_string(disk.TotalClusters()) + " of " + std::to_string(disk.ClusterSize()) +
          " bytes";
  return text;
}

void TfrmViewDisk::BitBtn1Click() { viewer::requestNextCluster(*this); }

void TfrmViewDisk::BitBtn2Click() { viewer::requestPreviousCluster(*this); }

void TfrmViewDisk::btnCloseClick() { done(QDialog::Rejected); }

void TfrmViewDisk::btnGoClick() {
  bool accepted = false;
  const QString text = QInputDialog::getText(this, "Go to Cluster", "Cluster:", QLineEdit::Normal, "0", &accepted);
  // Cancel means "go nowhere": the cluster shown stays.
  if (!accepted) return;
  viewer::requestGoToText(*this, *RawDiskAccessComponent, DCDrive->drive(), text.toStdString());
}

void TfrmViewDisk::onScrollAction(int action) {
  if (action == QAbstractSlider::SliderPageStepAdd || action == QAbstractSlider::SliderPageStepSub) {
    const int64_t delta = action == QAbstractSlider::SliderPageStepAdd ? kPageClusters : -kPageClusters;
    const int64_t target = std::clamp<int64_t>(int64_t{DCScroll->sliderPosition()} + delta, DCScroll->minimum(),
                                               DCScroll->maximum());
    DCScroll->setSliderPosition(static_cast<int>(target));
  }
}

int32_t TfrmViewDisk::clusterNumber() const { return DCCluster->value(); }

void TfrmViewDisk::requestClusterNumber(int32_t number) { DCCluster->setValue(number); }

void TfrmViewDisk::setClusterMinValue(int32_t value) { DCCluster->setMinValue(value); }

void TfrmViewDisk::setClusterMaxValue(int32_t value) { DCCluster->setMaxValue(value); }

void TfrmViewDisk::setScrollPosition(int32_t position) { DCScroll->setValue(position); }

void TfrmViewDisk::setScrollMax(int32_t maximum) { DCScroll->setMaximum(maximum); }

void TfrmViewDisk::showCluster(std::span<const uint8_t> bytes) {
  DCClusterContents->setEnabled(false);
  nameShownCluster();
  DCClusterContents->loadFromBuffer(bytes.data(), bytes.size());
  DCClusterContents->setEnabled(true);
  ReadFailedPanel->hide();
}

void TfrmViewDisk::showNotice(const std::string& text) {
  labNotice->setText(QString::fromStdString(text));
  if (labNotice->isHidden() == text.empty()) return;
  labNotice->setVisible(!text.empty());
  placeControls();
}

void TfrmViewDisk::showReadFailure(const std::string& reason) {
  DCClusterContents->setEnabled(false);
  nameShownCluster();
  DCClusterContents->clear();
  DCClusterContents->setEnabled(true);
  // Unlike an empty cluster, a failed read says so, and why in the tooltip.
  ReadFailedPanel->setToolTip(ui::plainToolTip(QString::fromStdString(reason)));
  ReadFailedPanel->show();
  ReadFailedPanel->raise();
}

}  // namespace nullvane
