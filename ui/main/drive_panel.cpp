// The drive panel of the main window: the drive list on the left, and on
// the right the selected drive's picture, name and information rows.

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "platform/core/printable_text.h"
#include "request/wipe_request.h"
#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/accessibility.h"
#include "ui/toolkit/drive_list.h"
#include "ui/toolkit/drive_source.h"
#include "ui/toolkit/header_bar.h"
#include "ui/toolkit/pictures.h"
#include "ui/toolkit/window_fonts.h"
#include "ui/viewer/viewdisk_u.h"

namespace nullvane {

using namespace nullvane::ui;

namespace {

constexpr int kScrollBoxLeft = 56;
constexpr int kScrollBoxTop = 168;
constexpr int kScrollBoxWidth = 457;
constexpr int kScrollBoxBottomGap = 8;
constexpr int kValueLeft = 210;
constexpr int kFirstRowTop = 4;
constexpr int kRowGap = 5;

QLabel* pictureBox(QWidget* parent, const char* name, Picture which, QRect place) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(place);
  label->setScaledContents(true);
  label->setPixmap(picture(which, place.size() * 2));
  label->hide();
  return label;
}

// Keeps the pane's header across its width and lets the information box
// grow downwards with the window (anchored left, top and bottom).
class PaneAnchors final : public QObject {
 public:
  PaneAnchors(QWidget* pane, QWidget* header, QScrollArea* box)
      : QObject(pane), FHeader(header), FBox(box) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      const QSize size = static_cast<QResizeEvent*>(event)->size();
      FHeader->setGeometry(0, 0, size.width(), FHeader->height());
      FBox->resize(kScrollBoxWidth,
                   std::max(0, size.height() - kScrollBoxTop - kScrollBoxBottomGap));
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* FHeader;
  QScrollArea* FBox;
};

}  // namespace

QWidget* TfrmMain::buildDrivePanel() {
  panLeft = new QWidget(this);
  panLeft->setObjectName(QStringLiteral("panLeft"));
  panLeft->setFixedWidth(145);
  auto* leftLayout = new QVBoxLayout(panLeft);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->setSpacing(0);
  auto* header1 = new HeaderBar(pictureIcon(Picture::SmallDrive),
                                QStringLiteral("  System Local Disks"), panLeft);
  header1->setObjectName(QStringLiteral("JvHeaderControl1"));
  leftLayout->addWidget(header1);
  JvDriveList1 = new DriveList(FDrives, panLeft);
  JvDriveList1->setAccessibleName(QStringLiteral("System Local Disks"));
  showFocusRing(JvDriveList1);
  leftLayout->addWidget(JvDriveList1, 1);
  connect(JvDriveList1, &DriveList::Change, this, &TfrmMain::JvDriveList1Change);
  connectImageDrives();

  panMain = new QWidget(this);
  panMain->setObjectName(QStringLiteral("panMain"));
  panMain->setAutoFillBackground(true);
  auto* header2 = new HeaderBar(pictureIcon(Picture::SmallInformation),
                                QStringLiteral("  Selected Disk Informations"), panMain);
  header2->setObjectName(QStringLiteral("JvHeaderControl2"));

  imgHD = pictureBox(panMain, "imgHD", Picture::HardDisk, {56, 48, 105, 89});
  imgUSB = pictureBox(panMain, "imgUSB", Picture::UsbStick, {56, 48, 105, 89});
  imgZIP = pictureBox(panMain, "imgZIP", Picture::ExternalDrive, {56, 48, 105, 89});
  imgFllopy = pictureBox(panMain, "imgFllopy", Picture::Floppy, {64, 56, 89, 73});
  imgMem = pictureBox(panMain, "imgMem", Picture::MemoryCard, {184, 64, 73, 57});

  QFont boldSerif = serifFontPx(13);
  boldSerif.setBold(true);
  labDiskname = new QLabel(panMain);
  labDiskname->setObjectName(QStringLiteral("labDiskname"));
  labDiskname->setFont(boldSerif);
  // A volume label is the user's text, never markup: "DATA (E:)<b></b><!--"
  // must not make the caption name another drive.
  labDiskname->setTextFormat(Qt::PlainText);
  labDiskname->move(kLabelLeft, 112);

  Shape1 = new QFrame(panMain);
  Shape1->setObjectName(QStringLiteral("Shape1"));
  Shape1->setGeometry(56, 136, 433, 1);
  Shape1->setAutoFillBackground(true);
  QPalette rule = Shape1->palette();
  rule.setColor(QPalette::Window, QColor(0x80, 0x80, 0x80));
  Shape1->setPalette(rule);

  Label1 = new QLabel(QStringLiteral("Drive Information:"), panMain);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setFont(boldSerif);
  Label1->setTextFormat(Qt::PlainText);
  Label1->move(56, 144);
  Label1->adjustSize();

  labMedium = new QLabel(panMain);
  labMedium->setObjectName(QStringLiteral("labMedium"));
  labMedium->setAccessibleName(QStringLiteral("Medium"));
  labMedium->setFont(serifFontPx(13));
  labMedium->setTextFormat(Qt::PlainText);
  labMedium->move(Label1->x() + Label1->width() + 12, 144);

  buildInfoRowsBox();
  panMain->installEventFilter(new PaneAnchors(panMain, header2, ScrollBox1));
  return panMain;
}

void TfrmMain::buildInfoRowsBox() {
  ScrollBox1 = new QScrollArea(panMain);
  ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
  ScrollBox1->setFrameShape(QFrame::NoFrame);
  ScrollBox1->setGeometry(kScrollBoxLeft, kScrollBoxTop, kScrollBoxWidth, 158);
  ScrollBox1->setFont(serifFontPx(13));
  ScrollBox1->setWidgetResizable(false);
  ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  ScrollBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  ScrollBox1->verticalScrollBar()->setTracking(true);
  // A keyboard user scrolls the rows with the arrows once the box has the focus.
  ScrollBox1->setAccessibleName(QStringLiteral("Drive Information"));
  showFocusRing(ScrollBox1);
  FInfoRowsHost = new QWidget;
  FInfoRowsHost->setObjectName(QStringLiteral("ScrollBox1Contents"));
  FInfoRowsHost->setFont(serifFontPx(13));
  FInfoRowsHost->resize(0, 0);
  ScrollBox1->setWidget(FInfoRowsHost);
}

// --- Selection ---

int TfrmMain::SelectedDriveRow() const {
  for (int row = 0; row < JvDriveList1->driveCount(); ++row) {
    const QListWidgetItem* item = JvDriveList1->item(row);
    if (item != nullptr && item->isSelected()) return row;
  }
  return -1;
}

bool TfrmMain::listsDrive(char letter) const { return JvDriveList1->rowOfDrive(letter) >= 0; }

std::string TfrmMain::DriveVolumeName(char Drive) const {
  const auto info = FDrives.volumeInformation(Drive);
  if (!info) return {};
  return QLocale().toUpper(QString::fromStdString(info->label)).toStdString();
}

void TfrmMain::JvDriveList1Change() {
  const int row = SelectedDriveRow();
  const char drive = JvDriveList1->Drive();
  if (row != -1 && drive != 0) {
    labDiskname->setText(
        QString::fromStdString(printableText(driveCaptionText(DriveVolumeName(drive), FDrives.driveType(drive), drive))));
    labDiskname->adjustSize();
  }
  const ui::DriveListEntry* entry = JvDriveList1->currentEntry();
  labMedium->setText(entry != nullptr && drive != 0 ? QString::fromStdString(mediumFactsText(entry->medium))
                                                    : QString());
  labMedium->adjustSize();
  ShowDriveImage();
  if (drive != 0 && FViewer != nullptr) {
    // After a drive has gone the rows say so; the viewer, still bound to
    // that letter, would not refresh them for the same letter on its own.
    const bool reread = FPanelShowsGoneDrive && FViewer->boundDrive() == drive;
    FPanelShowsGoneDrive = false;
    FViewer->bindDrive(drive);
    if (reread) FViewer->rereadDrive();
  }
}

void TfrmMain::refreshDrives(bool volumeChanged) {
  const ui::DriveList::CurrentDrive found = JvDriveList1->rebuild();
  const char drive = JvDriveList1->Drive();
  if (found == ui::DriveList::CurrentDrive::Gone) {
    // Nothing may be wiped in the belief that the drive is still there.
    JvDriveList1->forgetDrive();
    labDiskname->setText(QString());
    labDiskname->adjustSize();
    labMedium->setText(QString());
    ShowDriveImage();
    ClearDriveInfo();
    AddDriveInfo(std::string("Drive ") + drive + ": is no longer present", "");
    FPanelShowsGoneDrive = true;
    return;
  }
  if (drive == 0 || (found == ui::DriveList::CurrentDrive::Same && !volumeChanged)) return;
  // While this window formats or wipes the drive its volume is not read for
  // the panel (a reader could make the format's exclusive open fail); the
  // end of the job rebuilds the panel.
  if (FJob->busy() && drive == FJob->drive()) return;
  // The volume was formatted, wiped, relabelled or replaced: what the panel
  // shows is rebuilt from the drive as it is now.
  if (SelectedDriveRow() == -1) JvDriveList1->setDrive(drive);
  const bool boundAlready = FViewer != nullptr && FViewer->boundDrive() == drive;
  JvDriveList1Change();
  if (boundAlready && !FPanelShowsGoneDrive) FViewer->rereadDrive();
}

void TfrmMain::logDriveNotices() {
  for (const std::string& notice : FDrives.takeNotices()) AddTaskLog(QString::fromStdString(notice), ui::kTaskLogInformation);
}

void TfrmMain::ShowDriveImage() {
  const char drive = JvDriveList1->Drive();
  const DriveType type = drive != 0 ? FDrives.driveType(drive) : DriveType::Unknown;
  for (QLabel* image : {imgHD, imgUSB, imgZIP, imgFllopy, imgMem}) image->hide();
  labDiskname->move(kLabelLeft, labDiskname->y());
  if (drive == 0) return;
  const bool floppy = (drive == 'A' || drive == 'B') && type == DriveType::Removable;
  // The picture is the panel's only sign of the drive's type: it says it.
  const QString kind = QString::fromLatin1(driveKindName(type, floppy));
  for (QLabel* image : {imgHD, imgUSB, imgZIP, imgFllopy, imgMem}) image->setAccessibleName(kind);
  if (floppy) {
    imgFllopy->show();
  } else if (type == DriveType::Fixed) {
    imgHD->show();
  } else if (type == DriveType::Removable) {
    labDiskname->move(kLabelLeftRemovable, labDiskname->y());
    imgUSB->show();
    imgMem->show();
  } else if (type == DriveType::RamDisk) {
    imgUSB->show();
  } else {
    imgZIP->show();
  }
}

// --- Information rows ---

void TfrmMain::ClearDriveInfo() {
  for (int row = 0; row < kInfoRowSlots; ++row) {
    delete FInfoCaptions[static_cast<size_t>(row)];
    delete FInfoValues[static_cast<size_t>(row)];
    FInfoCaptions[static_cast<size_t>(row)] = nullptr;
    FInfoValues[static_cast<size_t>(row)] = nullptr;
  }
  layoutInfoRows();
}

int TfrmMain::FirstFreeInfoRow() const {
  for (int row = 0; row < kInfoRowSlots; ++row)
    if (FInfoCaptions[static_cast<size_t>(row)] == nullptr) return row;
  return -1;
}

void TfrmMain::AddDriveInfo(const std::string& Caption, const std::string& Value) {
  const int row = FirstFreeInfoRow();
  if (row < 0) return;
  QFont captionFont = serifFontPx(13);
  captionFont.setBold(Value.empty());
  auto* caption = new QLabel(QString::fromStdString(printableText(Caption)), FInfoRowsHost);
  caption->setFont(captionFont);
  QPalette black = caption->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  caption->setPalette(black);
  auto* value = new QLabel(QString::fromStdString(printableText(Value)), FInfoRowsHost);
  value->setFont(serifFontPx(13));
  QPalette blue = value->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  value->setPalette(blue);
  for (QLabel* label : {caption, value}) {
    label->setWordWrap(false);
    label->setTextFormat(Qt::PlainText);
  }
  FInfoCaptions[static_cast<size_t>(row)] = caption;
  FInfoValues[static_cast<size_t>(row)] = value;
  layoutInfoRows();
  caption->show();
  value->show();
}

void TfrmMain::DriveInfoComplete(char letter) {
  const ui::DriveListEntry* entry = JvDriveList1->entryAt(JvDriveList1->rowOfDrive(letter));
  if (entry == nullptr) return;
  AddDriveInfo("Drive", "");
  for (const auto& [caption, value] : ui::driveFactRows(*entry)) AddDriveInfo(caption, value);
}

void TfrmMain::layoutInfoRows() {
  // Each label sizes itself to its text without wrapping; an empty one is
  // still one line high. Every later label sits 5 pixels below the label of
  // the same column in the row before.
  int captionTop = kFirstRowTop;
  int valueTop = kFirstRowTop;
  int right = 0;
  int bottom = 0;
  for (int row = 0; row < kInfoRowSlots; ++row) {
    QLabel* caption = FInfoCaptions[static_cast<size_t>(row)];
    QLabel* value = FInfoValues[static_cast<size_t>(row)];
    if (caption == nullptr) continue;
    // Both columns share the font size; the taller of the two (a bold
    // caption may be a pixel taller) sets the row, so the rows stay level.
    const int height = std::max({caption->sizeHint().height(), value->sizeHint().height(),
                                 caption->fontMetrics().height(), value->fontMetrics().height()});
    for (QLabel* label : {caption, value}) label->resize(std::max(label->sizeHint().width(), 0), height);
    caption->move(0, captionTop);
    value->move(kValueLeft, valueTop);
    captionTop += caption->height() + kRowGap;
    valueTop += value->height() + kRowGap;
    right = std::max({right, caption->geometry().right() + 1, value->geometry().right() + 1});
    bottom = std::max({bottom, caption->geometry().bottom() + 1, value->geometry().bottom() + 1});
  }
  FInfoRowsHost->resize(right, bottom > 0 ? bottom + kFirstRowTop : 0);
}

}  // namespace nullvane
