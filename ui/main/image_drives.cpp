// Image drives from the main window: the drive list's context menu and a
// file dropped on the list attach an image file, and "Detach" lets an image
// drive go, all through the drive table the command line tool uses.

#include <QAction>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>

#include "ui/main/Nullvaner_u.h"
#include "ui/toolkit/drive_list.h"

namespace nullvane {

namespace {

// The order matters: askImageType maps index 1 to Removable, 2 to Floppy and anything else to
// Fixed, so a change here needs the same change in its switch.
const QStringList& imageTypeNames() {
  static const QStringList names{QStringLiteral("Fixed disk"), QStringLiteral("Removable disk"),
                                 QStringLiteral("Floppy disk")};
  return names;
}

}  // namespace

void TfrmMain::connectImageDrives() {
  JvDriveList1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(JvDriveList1, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    const QModelIndex index = JvDriveList1->indexAt(pos);
    std::unique_ptr<QMenu> menu(driveListMenu(index.isValid() ? index.row() : -1));
    menu->exec(JvDriveList1->viewport()->mapToGlobal(pos));
  });
  connect(JvDriveList1, &ui::DriveList::imageDropped, this, &TfrmMain::imageDroppedOnList);
}

QMenu* TfrmMain::driveListMenu(int row) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("DriveListMenu"));
  QAction* attach = menu->addAction(QStringLiteral("&Attach Disk Image…"));
  attach->setObjectName(QStringLiteral("AttachDiskImage"));
  connect(attach, &QAction::triggered, this, &TfrmMain::attachDiskImageClick);
  if (const ui::DriveListEntry* entry = JvDriveList1->entryAt(row); entry != nullptr && entry->image) {
    QAction* detach = menu->addAction(QStringLiteral("&Detach"));
    detach->setObjectName(QStringLiteral("DetachDrive"));
    const char letter = entry->letter;
    connect(detach, &QAction::triggered, this, [this, letter] { detachDrive(letter); });
  }
  return menu;
}

void TfrmMain::attachDiskImageClick() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Attach Disk Image"), QString(),
                                                    QStringLiteral("Disk images (*.img *.ima *.raw *.bin *.iso);;"
                                                                   "All files (*)"));
  // An empty path means the file dialog was cancelled.
  if (path.isEmpty()) return;
  if (const auto type = askImageType(path)) attachDiskImage(path, *type);
}

void TfrmMain::imageDroppedOnList(const QString& path) {
  if (const auto type = askImageType(path)) attachDiskImage(path, *type);
}

std::optional<ui::DriveSource::ImageType> TfrmMain::askImageType(const QString& path) {
  QInputDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Attach Disk Image"));
  dialog.setLabelText(QStringLiteral("Attach %1 as:").arg(path));
  dialog.setComboBoxItems(imageTypeNames());
  dialog.setComboBoxEditable(false);
  dialog.setTextValue(imageTypeNames().front());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  switch (imageTypeNames().indexOf(dialog.textValue())) {
    case 1: return ui::DriveSource::ImageType::Removable;
    case 2: return ui::DriveSource::ImageType::Floppy;
    default: return ui::DriveSource::ImageType::Fixed;
  }
}

char TfrmMain::attachDiskImage(const QString& path, ui::DriveSource::ImageType type) {
  std::string error;
  const char letter = FDrives.attachImage(path.toStdString(), type, &error);
  if (letter == 0) {
    showRefusal(QStringLiteral("The image %1 could not be attached: %2").arg(path, QString::fromStdString(error)));
    return 0;
  }
  refreshDrives();
  logDriveNotices();
  // The user asked for this drive: show it.
  if (JvDriveList1->rowOfDrive(letter) >= 0) {
    JvDriveList1->setDrive(letter);
    JvDriveList1Change();
  }
  return letter;
}

bool TfrmMain::detachDrive(char letter) {
  if (FJob->busy() && letter == FJob->drive()) {
    showRefusal(QStringLiteral("Drive %1: is being wiped; stop the wipe before detaching it.").arg(QLatin1Char(letter)));
    return false;
  }
  std::string error;
  if (!FDrives.detachImage(letter, &error)) {
    showRefusal(QStringLiteral("Drive %1: could not be detached: %2")
                    .arg(QLatin1Char(letter))
                    .arg(QString::fromStdString(error)));
    return false;
  }
  refreshDrives();
  return true;
}

void TfrmMain::showRefusal(const QString& text) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Nullvane"), text, QMessageBox::Ok, this);
  // Paths and error texts may contain characters that look like markup; they are shown literally.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace nullvane
