#include "ui/toolkit/hex_view.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace nullvane::ui {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Taken as Latin-1: 0x7F to 0x9F and everything below 0x20 are control codes. So 0xE9 shows as its
// accented letter, 0x0A as a dot.
bool printable(uint8_t b) { return (b >= 0x20 && b < 0x7F) || b >= 0xA0; }

// The byte's own character; control codes have no picture and show as '.'.
QChar characterOf(uint8_t b) { return printable(b) ? QChar(static_cast<char16_t>(b)) : QChar(u'.'); }

// The high four bits come first: 0x3F gives '3', then 'F'.
QString hexPair(uint8_t b) {
  return QString(QChar(kHexDigits[b >> 4])) + QChar(kHexDigits[b & 0xF]);
}

}  // namespace

HexView::HexView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::StyledPanel);
  // paintEvent fills the whole viewport itself, so an automatic fill would only be painted over.
  viewport()->setAutoFillBackground(false);
  viewport()->setCursor(Qt::IBeamCursor);
  verticalScrollBar()->setSingleStep(1);
  horizontalScrollBar()->setSingleStep(8);
  // Also computes the metrics, which updateScrollBars needs for the row height and total width.
  prepareTexts();
  updateScrollBars();
}

// QByteArray copies the bytes here, so the caller's buffer need not outlive the call.
void HexView::loadFromBuffer(const uint8_t* data, size_t size) {
  loadFromBuffer(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
}

void HexView::loadFromBuffer(const QByteArray& data) {
  data_ = data;
  caret_ = anchor_ = 0;
  hasSelection_ = false;
  updateMetrics();
  updateScrollBars();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  viewport()->update();
  announceVisibleText();
}

void HexView::clear() { loadFromBuffer(QByteArray()); }

// Counts how often the largest offset can be shifted right by one hex digit. 256 bytes end at
// offset 255, which goes 255, 15, 0 and gives 2 digits; one byte more ends at 256 and gives 3. An
// empty buffer gives 1.
int HexView::offsetDigits() const {
  qsizetype largest = data_.isEmpty() ? 0 : data_.size() - 1;
  int digits = 1;
  while (largest >>= 4) ++digits;
  return digits;
}

// Only the number is upper-cased, so the prefix keeps its small x. In a buffer of 4096 bytes
// offset 16 reads 0x010.
QString HexView::offsetText(qsizetype offset) const {
  return QStringLiteral("0x") +
         QString::number(static_cast<qulonglong>(offset), 16).toUpper().rightJustified(offsetDigits(), u'0');
}

QString HexView::rowText(qsizetype row) const {
  if (row < 0 || row >= rowCount()) return {};
  QString text = offsetText(row * kBytesPerRow) + QStringLiteral("  ");
  QString characters;
  for (int i = 0; i < kBytesPerRow; ++i) {
    if (i) text += u' ';
    qsizetype at = row * kBytesPerRow + i;
    if (at < data_.size()) {
      uint8_t b = static_cast<uint8_t>(data_[at]);
      text += hexPair(b);
      characters += characterOf(b);
    } else {
      // Cells past the end are filled with blanks so that the characters of a short last row still
      // line up with those above.
      text += QStringLiteral("  ");
    }
  }
  return text + QStringLiteral("  ") + characters;
}

qsizetype HexView::firstVisibleRow() const { return verticalScrollBar()->value(); }

qsizetype HexView::visibleRowCount() const {
  // As paintEvent counts them: below the ruler, a last row partly in sight included.
  const int rowHeight = std::max(1, m_.rowHeight);
  const qsizetype inSight = std::max(0, viewport()->height() - m_.rowHeight + rowHeight - 1) / rowHeight;
  return std::clamp<qsizetype>(rowCount() - firstVisibleRow(), 0, inSight);
}

QString HexView::visibleText() const {
  QStringList rows;
  const qsizetype first = firstVisibleRow();
  for (qsizetype row = first; row < first + visibleRowCount(); ++row) rows << rowText(row);
  return rows.join(QLatin1Char('\n'));
}

int HexView::visibleTextOffset(qsizetype position) const {
  if (position < 0 || position >= data_.size()) return -1;
  const qsizetype row = position / kBytesPerRow;
  const qsizetype first = firstVisibleRow();
  if (row < first || row >= first + visibleRowCount()) return -1;
  // Every row but the last is as long as the first; each ends in a line break.
  const qsizetype rowLength = rowText(first).size() + 1;
  const qsizetype offsetPart = offsetText(0).size() + 2;
  const qsizetype column = position % kBytesPerRow;
  const qsizetype within = caretInCharacters_ ? offsetPart + kBytesPerRow * 3 - 1 + 2 + column : offsetPart + column * 3;
  return static_cast<int>((row - first) * rowLength + within);
}

void HexView::announceVisibleText() {
  if (!QAccessible::isActive()) return;
  const QString now = visibleText();
  if (now == announcedText_) return;
  QAccessibleTextUpdateEvent update(this, 0, announcedText_, now);
  announcedText_ = now;
  QAccessible::updateAccessibility(&update);
}

// Anchor and caret are both inside the selection, whichever comes first; the end is therefore one
// past the larger. Anchor 5 and caret 2 give [2, 6), four bytes. Without a selection start and end
// are both the caret, an empty range.
qsizetype HexView::selectionStart() const { return hasSelection_ ? std::min(anchor_, caret_) : caret_; }

qsizetype HexView::selectionEnd() const { return hasSelection_ ? std::max(anchor_, caret_) + 1 : caret_; }

QByteArray HexView::selectedBytes() const {
  if (!hasSelection_) return {};
  return data_.mid(selectionStart(), selectionEnd() - selectionStart());
}

void HexView::setCaretPosition(qsizetype position, bool extendSelection) {
  if (data_.isEmpty()) {
    caret_ = anchor_ = 0;
    hasSelection_ = false;
    viewport()->update();
    return;
  }
  position = std::clamp<qsizetype>(position, 0, data_.size() - 1);
  if (extendSelection) {
    if (!hasSelection_) anchor_ = caret_;
    hasSelection_ = true;
  } else {
    hasSelection_ = false;
    anchor_ = position;
  }
  caret_ = position;
  ensureCaretVisible();
  viewport()->update();
  if (QAccessible::isActive()) {
    if (const int offset = visibleTextOffset(caret_); offset >= 0) {
      QAccessibleTextCursorEvent moved(this, offset);
      QAccessible::updateAccessibility(&moved);
    }
  }
  emit caretMoved(caret_);
}

void HexView::updateMetrics() {
  QFontMetrics fm(font());
  int digitWidth = 0;
  for (char c : kHexDigits) {
    // The loop also meets the string's terminating zero, which is no digit and must not be
    // measured.
    if (c) digitWidth = std::max(digitWidth, fm.horizontalAdvance(QChar(c)));
  }
  m_.rowHeight = fm.height() + 3;
  m_.gap = std::max(4, digitWidth);
  // Wide enough for the offset text of the largest buffer, never narrower than the design.
  m_.offsetWidth = std::max(kMinOffsetColumnWidth,
                            fm.horizontalAdvance(QStringLiteral("0x")) + digitWidth * offsetDigits() + 6);
  m_.hexCellWidth = digitWidth * 2 + std::max(4, digitWidth / 2 + 2);
  // Narrow cells keep the whole row in sight; the few wide letters overlap their neighbours' margins.
  m_.charCellWidth = std::max(digitWidth, fm.averageCharWidth()) + 1;
  // Positions are in content pixels, before horizontal scrolling. With digits 8 wide, an offset
  // column of 35 and an average character of at most 8, the gap is 8 and hexLeft 43; hex cells of
  // 22 put charLeft at 43 + 352 + 8 = 403, and character cells of 9 make the total 403 + 144 + 8 =
  // 555.
  m_.hexLeft = m_.offsetWidth + m_.gap;
  m_.charLeft = m_.hexLeft + kBytesPerRow * m_.hexCellWidth + m_.gap;
  m_.totalWidth = m_.charLeft + kBytesPerRow * m_.charCellWidth + m_.gap;
}

void HexView::prepareTexts() {
  // Must come first: the centring below uses the character cell's width.
  updateMetrics();
  QFontMetrics fm(font());
  for (int b = 0; b < 256; ++b) {
    hexTexts_[b] = QStaticText(hexPair(static_cast<uint8_t>(b)));
    hexTexts_[b].setTextFormat(Qt::PlainText);
    // Laid out for the widget's font, the same one paintEvent sets on the painter; with a
    // different font the layout would have to be done again while painting.
    hexTexts_[b].prepare(QTransform(), font());
    const QString character(characterOf(static_cast<uint8_t>(b)));
    charTexts_[b] = QStaticText(character);
    charTexts_[b].setTextFormat(Qt::PlainText);
    charTexts_[b].prepare(QTransform(), font());
    // Centres the character in its cell: 5 pixels in a cell of 9 start at 2. One wider than the
    // cell starts at the left edge and runs over to the right.
    charOffsets_[b] = std::max(0, (m_.charCellWidth - fm.horizontalAdvance(character)) / 2);
  }
}

void HexView::updateScrollBars() {
  // Whole rows below the ruler, which takes one row's height itself: a viewport of 200 with rows
  // of 20 holds 9. At least one is assumed, so a very low viewport still gets a usable page step.
  const int visibleRows = std::max(1, (viewport()->height() - m_.rowHeight) / std::max(1, m_.rowHeight));
  const qsizetype rows = rowCount();
  const qsizetype maxRow = std::max<qsizetype>(0, rows - visibleRows);
  // The last scroll position shows the final row at the bottom: 100 rows with 9 in sight scroll up
  // to 91. The bar holds an int, hence the cap.
  verticalScrollBar()->setRange(0, static_cast<int>(std::min<qsizetype>(maxRow, INT32_MAX)));
  verticalScrollBar()->setPageStep(visibleRows);
  horizontalScrollBar()->setRange(0, std::max(0, m_.totalWidth - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
}

void HexView::ensureCaretVisible() {
  const int visibleRows = std::max(1, (viewport()->height() - m_.rowHeight) / std::max(1, m_.rowHeight));
  const qsizetype row = caret_ / kBytesPerRow;
  const qsizetype top = verticalScrollBar()->value();
  if (row < top) {
    verticalScrollBar()->setValue(static_cast<int>(row));
  } else if (row >= top + visibleRows) {
    // Scrolls just far enough to make the caret's row the last whole one: row 12 with 9 rows in
    // sight puts row 4 at the top.
    verticalScrollBar()->setValue(static_cast<int>(row - visibleRows + 1));
  }
}

// The inverse of the cell positions used in painting. The ruler, the offset column and the gaps
// belong to no byte and give -1, and inCharacters is then left untouched.
qsizetype HexView::byteAt(const QPoint& point, bool* inCharacters) const {
  if (data_.isEmpty() || point.y() < m_.rowHeight) return -1;
  const int x = point.x() + horizontalScrollBar()->value();
  const qsizetype row = verticalScrollBar()->value() + (point.y() - m_.rowHeight) / m_.rowHeight;
  int column = -1;
  bool characters = false;
  if (x >= m_.hexLeft && x < m_.hexLeft + kBytesPerRow * m_.hexCellWidth) {
    column = (x - m_.hexLeft) / m_.hexCellWidth;
  } else if (x >= m_.charLeft && x < m_.charLeft + kBytesPerRow * m_.charCellWidth) {
    column = (x - m_.charLeft) / m_.charCellWidth;
    characters = true;
  }
  if (column < 0) return -1;
  // A point beyond the last byte picks the last byte: with 20 bytes, row 1 and column 9 mean 25,
  // which becomes 19.
  qsizetype at = std::min(row * kBytesPerRow + column, data_.size() - 1);
  if (inCharacters) *inCharacters = characters;
  return at;
}

// One paint: the background, the rows in sight, the grid over them, the
// caret, then the ruler on top so that rows never cover it.
void HexView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const QPalette& pal = palette();
  PaintFrame f;
  f.dx = -horizontalScrollBar()->value();
  f.width = viewport()->width();
  f.height = viewport()->height();
  f.enabled = isEnabled();
  f.first = verticalScrollBar()->value();
  // Rounds up, unlike the scroll range, so that a row cut off at the bottom edge is painted too:
  // height 100 with rows of 18 gives 5 rows here, but only 4 whole ones.
  const int visible = (f.height - m_.rowHeight + m_.rowHeight - 1) / std::max(1, m_.rowHeight);
  f.last = std::min<qsizetype>(rowCount(), f.first + visible);

  p.fillRect(viewport()->rect(), pal.color(QPalette::Base));
  p.setFont(font());
  f.textTop = (m_.rowHeight - QFontMetrics(font()).height()) / 2;

  paintRows(p, f);
  paintGrid(p, f);
  paintCaret(p, f);
  paintRuler(p, f);

  if (hasFocus() && !data_.isEmpty()) {
    // The focus frame of the whole view.
    p.setPen(QPen(pal.color(QPalette::Highlight), 1, Qt::DotLine));
    // A one-pixel pen draws the right and bottom edges just outside the rectangle, so it is made
    // one smaller to stay in view.
    p.drawRect(viewport()->rect().adjusted(0, 0, -1, -1));
  }
}

// The first row in sight starts right below the ruler. With rows of 20 and row 5 first, row 7
// starts at 20 + 40 = 60.
int HexView::rowTop(const PaintFrame& f, qsizetype row) const {
  return m_.rowHeight + static_cast<int>(row - f.first) * m_.rowHeight;
}

// The offset column's background, then each visible row: its offset (the
// caret's row highlighted) and its bytes.
void HexView::paintRows(QPainter& p, const PaintFrame& f) {
  const QPalette& pal = palette();
  const qsizetype caretRow = caret_ / kBytesPerRow;
  // Filled over the full height, so the column continues below the last row.
  p.fillRect(QRect(f.dx, 0, m_.offsetWidth, f.height), pal.color(QPalette::Button));
  paintedRows_ = 0;
  firstPainted_ = f.first;
  for (qsizetype row = f.first; row < f.last; ++row) {
    const int y = rowTop(f, row);
    const bool current = row == caretRow && !data_.isEmpty();
    QRect offsetRect(f.dx, y, m_.offsetWidth, m_.rowHeight);
    if (current) p.fillRect(offsetRect, pal.color(QPalette::Dark));
    p.setPen(current ? pal.color(QPalette::Light)
                     : (f.enabled ? QColor(Qt::black) : pal.color(QPalette::Disabled, QPalette::Text)));
    p.drawText(offsetRect.adjusted(3, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft, offsetText(row * kBytesPerRow));
    paintRowBytes(p, f, row, y);
    ++paintedRows_;
  }
}

// A row's bytes as hex pairs and as characters, in their column colours or
// highlighted where selected.
void HexView::paintRowBytes(QPainter& p, const PaintFrame& f, qsizetype row, int y) const {
  const QPalette& pal = palette();
  const qsizetype selStart = selectionStart();
  const qsizetype selEnd = selectionEnd();
  for (int column = 0; column < kBytesPerRow; ++column) {
    const qsizetype at = row * kBytesPerRow + column;
    // Only the last row can be short, and nothing follows its final byte.
    if (at >= data_.size()) break;
    const uint8_t b = static_cast<uint8_t>(data_[at]);
    const QRect hexCell(f.dx + m_.hexLeft + column * m_.hexCellWidth, y, m_.hexCellWidth, m_.rowHeight);
    const QRect charCell(f.dx + m_.charLeft + column * m_.charCellWidth, y, m_.charCellWidth, m_.rowHeight);
    const bool selected = hasSelection_ && at >= selStart && at < selEnd;
    QColor text = !f.enabled      ? pal.color(QPalette::Disabled, QPalette::Text)
                  : (column % 2) ? oddColumnColor()
                                 : evenColumnColor();
    if (selected) {
      p.fillRect(hexCell, pal.color(QPalette::Highlight));
      p.fillRect(charCell, pal.color(QPalette::Highlight));
      text = pal.color(QPalette::HighlightedText);
    }
    p.setPen(text);
    p.drawStaticText(hexCell.x() + 2, y + f.textTop, hexTexts_[b]);
    p.drawStaticText(charCell.x() + charOffsets_[b], y + f.textTop, charTexts_[b]);
  }
}

// Grid lines between the rows and columns of the hex part, in the button face.
void HexView::paintGrid(QPainter& p, const PaintFrame& f) const {
  p.setPen(palette().color(QPalette::Button));
  const int gridBottom = rowTop(f, f.last);
  // Runs through f.last to close the last row as well. Each line lies one pixel above a row's top;
  // the first falls inside the ruler, which is painted over it.
  for (qsizetype row = f.first; row <= f.last; ++row) {
    const int y = rowTop(f, row) - 1;
    p.drawLine(f.dx + m_.offsetWidth, y, f.dx + m_.charLeft - m_.gap / 2, y);
  }
  for (int column = 0; column <= kBytesPerRow; ++column) {
    const int x = f.dx + m_.hexLeft + column * m_.hexCellWidth - 1;
    p.drawLine(x, m_.rowHeight, x, gridBottom - 1);
  }
}

// The caret: a frame around its cell on both sides, a bar under the active one.
void HexView::paintCaret(QPainter& p, const PaintFrame& f) const {
  const qsizetype caretRow = caret_ / kBytesPerRow;
  if (data_.isEmpty() || caretRow < f.first || caretRow >= f.last) return;
  const int y = rowTop(f, caretRow);
  const int column = static_cast<int>(caret_ % kBytesPerRow);
  const QRect hexCell(f.dx + m_.hexLeft + column * m_.hexCellWidth, y, m_.hexCellWidth - 1, m_.rowHeight - 1);
  const QRect charCell(f.dx + m_.charLeft + column * m_.charCellWidth, y, m_.charCellWidth - 1, m_.rowHeight - 1);
  const QColor frame = hasFocus() ? frameColor() : unfocusedFrameColor();
  p.setPen(frame);
  p.setBrush(Qt::NoBrush);
  p.drawRect(caretInCharacters_ ? charCell : hexCell);
  p.drawRect(caretInCharacters_ ? hexCell : charCell);
  const QRect active = caretInCharacters_ ? charCell : hexCell;
  // Width was reduced by one for drawRect, so adding one makes the bar span the full cell.
  p.fillRect(QRect(active.left(), active.bottom() - 1, active.width() + 1, 2), frame);
}

// The ruler across the top: each column's hex digit over both parts.
void HexView::paintRuler(QPainter& p, const PaintFrame& f) const {
  const QPalette& pal = palette();
  // The fill ignores the horizontal scroll and covers the whole width, while the digits below move
  // with their columns.
  p.fillRect(QRect(0, 0, f.width, m_.rowHeight), pal.color(QPalette::Button));
  p.setPen(f.enabled ? QColor(Qt::black) : pal.color(QPalette::Disabled, QPalette::Text));
  for (int column = 0; column < kBytesPerRow; ++column) {
    const QRect hexCell(f.dx + m_.hexLeft + column * m_.hexCellWidth, 0, m_.hexCellWidth, m_.rowHeight);
    const QRect charCell(f.dx + m_.charLeft + column * m_.charCellWidth, 0, m_.charCellWidth, m_.rowHeight);
    // The prepared texts are indexed by byte value, so the character part looks up the digit's
    // character code. The hex part uses the column itself: column 10 shows 0A there and A here.
    const auto digit = static_cast<uint8_t>(kHexDigits[column]);
    p.drawStaticText(hexCell.x() + 2, f.textTop, hexTexts_[column]);
    p.drawStaticText(charCell.x() + charOffsets_[digit], f.textTop, charTexts_[digit]);
  }
  p.setPen(pal.color(QPalette::Mid));
  p.drawLine(0, m_.rowHeight - 1, f.width, m_.rowHeight - 1);
}

void HexView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  updateScrollBars();
  announceVisibleText();
}

void HexView::scrollContentsBy(int, int) {
  viewport()->update();
  announceVisibleText();
}

void HexView::keyPressEvent(QKeyEvent* event) {
  if (data_.isEmpty()) {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  const bool extend = event->modifiers() & Qt::ShiftModifier;
  const bool control = event->modifiers() & Qt::ControlModifier;
  const int page = std::max(1, verticalScrollBar()->pageStep()) * kBytesPerRow;
  qsizetype target = caret_;
  switch (event->key()) {
    case Qt::Key_Left: target = caret_ - 1; break;
    case Qt::Key_Right: target = caret_ + 1; break;
    case Qt::Key_Up: target = caret_ - kBytesPerRow; break;
    case Qt::Key_Down: target = caret_ + kBytesPerRow; break;
    case Qt::Key_PageUp: target = caret_ - page; break;
    case Qt::Key_PageDown: target = caret_ + page; break;
    case Qt::Key_Home: target = control ? 0 : caret_ - caret_ % kBytesPerRow; break;
    case Qt::Key_End:
      target = control ? data_.size() - 1 : caret_ - caret_ % kBytesPerRow + kBytesPerRow - 1;
      break;
    case Qt::Key_F6:
      caretInCharacters_ = !caretInCharacters_;
      viewport()->update();
      return;
    default:
      if (event->matches(QKeySequence::SelectAll)) {
        anchor_ = 0;
        caret_ = data_.size() - 1;
        hasSelection_ = true;
        viewport()->update();
        return;
      }
      if (event->matches(QKeySequence::Copy)) {
        // Copy the selection (or the byte under the caret) as hex pairs.
        QByteArray bytes = hasSelection_ ? selectedBytes() : data_.mid(caret_, 1);
        QApplication::clipboard()->setText(QString::fromLatin1(bytes.toHex(' ').toUpper()));
        return;
      }
      QAbstractScrollArea::keyPressEvent(event);
      return;
  }
  setCaretPosition(target, extend);
}

void HexView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  bool characters = false;
  qsizetype at = byteAt(event->position().toPoint(), &characters);
  if (at < 0) return;
  caretInCharacters_ = characters;
  setCaretPosition(at, event->modifiers() & Qt::ShiftModifier);
}

void HexView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  // The side is not asked for, so a drag that strays into the other part leaves the active side as
  // the press set it.
  qsizetype at = byteAt(event->position().toPoint(), nullptr);
  // Without the comparison, the slightest movement within the pressed cell would already select
  // that byte.
  if (at >= 0 && at != caret_) setCaretPosition(at, true);
}

void HexView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  // The caret's colour and the dotted frame depend on the focus.
  viewport()->update();
}

void HexView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

void HexView::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    // Prepared texts and metrics belong to the old font. Other changes, such as palette or enabled
    // state, need only the repaint, since colours are looked up while painting.
    prepareTexts();
    updateScrollBars();
  }
  viewport()->update();
}

}  // namespace nullvane::ui
