#pragma once
// DriveList: the list of the machine's drives in the main window's left
// pane. Each row shows the drive's large icon centred above its shell
// display name and, below that, the size of its device or image (drives
// that share a name are told apart at a glance). Besides the rows the list keeps a current drive: the drive
// of the row the user last selected, or the one chosen in code. Everything
// else in the program works on the current drive; the highlighted row is
// only what the user sees.

#include <QListWidget>
#include <vector>

#include "ui/toolkit/drive_source.h"

namespace nullvane::ui {

class DriveList : public QListWidget {
  Q_OBJECT

 public:
  static constexpr int kNameLineHeight = 15;
  static constexpr int kRowHeight = 53 + kNameLineHeight;
  // A row's size line ("8 MiB"), empty when the size is not known.
  static constexpr int kSizeRole = Qt::UserRole + 2;
  static constexpr int kIconSize = 32;

  // Builds the rows at once; the current drive becomes the drive of the
  // process's working directory when listed, else the first listed drive.
  explicit DriveList(DriveSource& source, QWidget* parent = nullptr);

  // The current drive letter, 0 when the list holds no drive.
  char Drive() const { return FDrive; }
  // Makes `letter` current and highlights its row; nothing happens when the
  // list holds no such drive. Raises no Change.
  void setDrive(char letter);
  // What a rebuild found for the current drive.
  enum class CurrentDrive { Same, Changed, Gone };
  // Scans the drives again and rebuilds the rows, keeping the current drive
  // letter (also when that drive has gone) and highlighting its row if it is
  // still listed. Raises no Change; the answer tells the caller whether what
  // it shows of the current drive is now stale.
  CurrentDrive rebuild();
  // No drive is current any more and no row is highlighted (the drive has
  // gone: nothing may be wiped until the user picks one).
  void forgetDrive();
  // The current drive's entry as of the last scan; null when there is none.
  const DriveListEntry* currentEntry() const { return entryAt(rowOfDrive(FDrive)); }

  // A row's tooltip: its name, the device or image and its size, and the
  // free space read now. Plain text, whatever the label holds.
  QString toolTipText(int row) const;

  int driveCount() const { return static_cast<int>(FEntries.size()); }
  char driveAt(int row) const;
  int rowOfDrive(char letter) const;
  const DriveListEntry* entryAt(int row) const;
  // Marks `row` selected without changing the current drive.
  void selectRowQuietly(int row);

 signals:
  // A local file was dropped on the list: the user offers it as a disk image.
  void imageDropped(const QString& path);
  // The user selected a row; the current drive is already that row's drive.
  void Change();

 protected:
  bool viewportEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void fill();
  void onSelectionChanged();

  DriveSource& FSource;
  std::vector<DriveListEntry> FEntries;
  char FDrive = 0;
  bool FQuiet = false;
};

}  // namespace nullvane::ui
