/*
 * Presents the scanned drives as rows of icon and name and remembers one drive letter as the
 * current one, separately from the highlighted row. A scan writes the rows and FEntries side by
 * side, so a row number indexes both, and the lookups by row or by letter rest on that. Selections
 * made in code run with signals blocked and FQuiet set; a selection by the user passes through
 * onSelectionChanged, which stores the letter and then raises Change. Dropping a single local file
 * on the list is a separate path that ends in imageDropped and leaves the current drive alone.
 */
#include "ui/toolkit/drive_list.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QHelpEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>
#include <optional>

#include "platform/core/ascii_case.h"
#include "platform/core/printable_text.h"
#include "ui/toolkit/pictures.h"
#include "ui/toolkit/plain_text.h"
#include "ui/toolkit/window_fonts.h"

namespace nullvane::ui {
namespace {

constexpr int kLetterRole = Qt::UserRole + 1;

// Icon centred above the name.
class DriveRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The width falls back to 100 when the view has not given the option a width yet; the height is
  // fixed at 53 + 15 = 68 pixels.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width() > 0 ? option.rect.width() : 100, DriveList::kRowHeight};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    // Background and selection only; icon and text are placed by hand.
    opt.text.clear();
    opt.icon = QIcon();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QRect r = option.rect;
    const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    // In a row 100 wide the icon starts (100 - 32) / 2 = 34 pixels from the left edge.
    const QRect iconRect(r.left() + (r.width() - DriveList::kIconSize) / 2, r.top() + 3,
                         DriveList::kIconSize, DriveList::kIconSize);
    icon.paint(painter, iconRect, Qt::AlignCenter,
               (option.state & QStyle::State_Enabled) ? QIcon::Normal : QIcon::Disabled);

    const bool selected = (option.state & QStyle::State_Selected) != 0;
    // The view paints its rows with the same painter, so the font and pen set here must not leak
    // into the next row.
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    // QRect::bottom() is the last pixel inside: the icon covers offsets 3 to 34, so the text
    // starts at 35 and gets 67 - 34 - 1 = 32 pixels of height in a row of 68.
    const QRect textRect(r.left() + 2, iconRect.bottom() + 1, r.width() - 4,
                         r.bottom() - iconRect.bottom() - 1);
    const QString text = opt.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                    Qt::ElideRight, textRect.width());
    painter->drawText(textRect, Qt::AlignHCenter | Qt::AlignTop, text);
    painter->restore();
  }
};

}  // namespace

DriveList::DriveList(DriveSource& source, QWidget* parent)
    : QListWidget(parent), FSource(source) {
  setObjectName(QStringLiteral("JvDriveList1"));
  setFont(sansFont(8));
  setFrameShape(QFrame::NoFrame);
  setIconSize(QSize(kIconSize, kIconSize));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The view does not take ownership of a delegate; making the list its parent gets it deleted.
  setItemDelegate(new DriveRowDelegate(this));
  connect(this, &QListWidget::itemSelectionChanged, this, &DriveList::onSelectionChanged);
  // Rows are never dragged; a dropped image file is offered for attaching.
  setDragEnabled(false);
  setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);

  fill();
  if (!FEntries.empty()) {
    // driveOfPath answers 0 when no mount point holds the directory. No entry has that letter, so
    // the first row's drive is taken instead. No row is highlighted here.
    const char cwdDrive = driveOfPath(FEntries, QDir::currentPath().toStdString());
    FDrive = rowOfDrive(cwdDrive) >= 0 ? cwdDrive : FEntries.front().letter;
  }
}

// Leaves FDrive untouched, so callers decide what becomes of a current drive that is no longer
// listed. Pointers obtained from entryAt() or currentEntry() dangle after this call.
void DriveList::fill() {
  const QSignalBlocker blocker(this);
  FQuiet = true;
  clear();
  FEntries.clear();
  for (auto& entry : FSource.scanDrives()) {
    // Letters must be upper case to be listed, which rowOfDrive relies on when it raises its
    // argument to upper case.
    if (entry.letter < 'A' || entry.letter > 'Z' || !listedDriveType(entry.type)) continue;
    // The floppy mark has to be set before the icon and name are made from it: an unlabelled
    // removable A becomes "Floppy Disk Drive (A:)" and not "Removable Disk (A:)".
    if (entry.type == DriveType::Removable && (entry.letter == 'A' || entry.letter == 'B'))
      entry.floppy = true;
    auto* item = new QListWidgetItem(driveIcon(entry.type, entry.floppy),
                                     QString::fromStdString(printableText(shellDisplayName(entry))));
    item->setData(kLetterRole, QChar(QLatin1Char(entry.letter)));
    item->setSizeHint(QSize(0, kRowHeight));
    addItem(item);
    // Moved last, since the lines above still read the entry. Skipped drives add neither row nor
    // entry, which keeps the two in step.
    FEntries.push_back(std::move(entry));
  }
  FQuiet = false;
}

char DriveList::driveAt(int row) const {
  return row >= 0 && row < driveCount() ? FEntries[static_cast<size_t>(row)].letter : 0;
}

const DriveListEntry* DriveList::entryAt(int row) const {
  return row >= 0 && row < driveCount() ? &FEntries[static_cast<size_t>(row)] : nullptr;
}

int DriveList::rowOfDrive(char letter) const {
  letter = asciiUpper(letter);
  for (int row = 0; row < driveCount(); ++row)
    if (FEntries[static_cast<size_t>(row)].letter == letter) return row;
  return -1;
}

// A row outside the list has no item, so the call then just clears the highlight.
void DriveList::selectRowQuietly(int row) {
  const QSignalBlocker blocker(this);
  FQuiet = true;
  clearSelection();
  if (QListWidgetItem* it = item(row)) {
    it->setSelected(true);
    // NoUpdate moves the keyboard position without altering the selection made on the line before.
    setCurrentItem(it, QItemSelectionModel::NoUpdate);
    scrollToItem(it);
  }
  FQuiet = false;
  viewport()->update();
}

void DriveList::setDrive(char letter) {
  const int row = rowOfDrive(letter);
  if (row < 0) return;
  // Taken from the entry and not from the argument, so 'e' is stored as 'E'.
  FDrive = driveAt(row);
  selectRowQuietly(row);
}

DriveList::CurrentDrive DriveList::rebuild() {
  const char keep = FDrive;
  const DriveListEntry* before = currentEntry();
  // A copy is needed because fill() empties FEntries and would leave `before` dangling.
  const std::optional<DriveListEntry> old = before != nullptr ? std::optional(*before) : std::nullopt;
  fill();
  FDrive = keep;
  const int row = rowOfDrive(keep);
  if (row >= 0) selectRowQuietly(row);
  // Must come before the test for a missing row: with no current drive the lookup also gives -1,
  // and the answer would wrongly be Gone.
  if (keep == 0) return CurrentDrive::Same;
  if (row < 0) return CurrentDrive::Gone;
  // `old` is empty when the current letter had already gone at an earlier scan; a drive that
  // returns under that letter therefore counts as Changed.
  if (!old || !old->sameVolumeAs(*entryAt(row))) return CurrentDrive::Changed;
  return CurrentDrive::Same;
}

void DriveList::forgetDrive() {
  FDrive = 0;
  const QSignalBlocker blocker(this);
  FQuiet = true;
  clearSelection();
  FQuiet = false;
  viewport()->update();
}

QString DriveList::toolTipText(int row) const {
  const DriveListEntry* entry = entryAt(row);
  if (entry == nullptr) return {};
  QStringList lines{QString::fromStdString(printableText(shellDisplayName(*entry)))};
  const std::string identity = driveIdentity(*entry);
  if (!identity.empty()) lines << QString::fromStdString(identity);
  // The line is left out when the space cannot be read or the total is zero. A negative free count
  // is raised to 0 first, as the unsigned cast would turn -1 into an enormous size.
  if (const auto space = FSource.freeSpace(entry->letter); space && space->totalBytes > 0)
    lines << QStringLiteral("%1 free").arg(
        QString::fromStdString(byteSizeText(static_cast<uint64_t>(std::max<int64_t>(0, space->totalFree)))));
  return lines.join(QLatin1Char('\n'));
}

namespace {

// The one local regular file a drag carries; empty for anything else.
QString droppedImage(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) return {};
  const QUrl url = data->urls().front();
  if (!url.isLocalFile()) return {};
  const QFileInfo file(url.toLocalFile());
  return file.isFile() ? file.absoluteFilePath() : QString();
}

}  // namespace

void DriveList::dragEnterEvent(QDragEnterEvent* event) {
  if (droppedImage(event->mimeData()).isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
}

// Repeats the test of dragEnterEvent and does not call the base class, whose own answer would
// depend on the item under the cursor.
void DriveList::dragMoveEvent(QDragMoveEvent* event) {
  if (droppedImage(event->mimeData()).isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
}

void DriveList::dropEvent(QDropEvent* event) {
  // Checked afresh, because the file may have disappeared since the drag entered the list.
  const QString path = droppedImage(event->mimeData());
  if (path.isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  emit imageDropped(path);
}

// Tooltip events are answered here and not passed on, so the base class shows none of its own. The
// row's rectangle given to showText makes the tip vanish once the cursor leaves that row.
bool DriveList::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    if (!index.isValid()) {
      QToolTip::hideText();
      event->ignore();
      return true;
    }
    // Read when asked: the free space changes while the program runs.
    QToolTip::showText(help->globalPos(), plainToolTip(toolTipText(index.row())), viewport(),
                       visualRect(index));
    return true;
  }
  return QListWidget::viewportEvent(event);
}

void DriveList::onSelectionChanged() {
  if (FQuiet) return;
  const auto selected = selectedItems();
  // An emptied selection keeps the current drive; forgetDrive() is the way to drop it.
  if (selected.isEmpty()) return;
  const int selectedRow = row(selected.front());
  FDrive = driveAt(selectedRow);
  emit Change();
}

}  // namespace nullvane::ui
