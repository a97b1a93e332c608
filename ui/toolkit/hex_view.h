#pragma once
// A read-only hex view: 16 bytes a row in upper-case hex, an offset column
// ("0x…", zero-padded to the digits of the largest offset, counted from the
// first byte held), the bytes' own characters, a ruler, grid lines, a caret
// drawn as a bar under its cell and a selection. Only the rows in sight are
// painted, so a large buffer costs no more to show than a small one.
//
// Colours: odd columns blue, even columns navy, so neighbouring bytes are
// told apart at a glance; the offset column black on the button
// face, the caret's row in button highlight on button shadow; grid lines in
// the button face; the caret frame navy, aqua while the view has no focus.
//
// Keys: the arrows, Page Up/Down, Home and End move the caret (Shift
// selects), F6 moves it between the hex cells and the characters, Ctrl+A
// selects all and Ctrl+C copies; Tab and Shift+Tab go on to the next control.
// Screen readers read the rows in sight (visibleText) and the caret in them.

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QColor>
#include <QStaticText>
#include <array>
#include <cstddef>
#include <cstdint>

class QPainter;

namespace nullvane::ui {

class HexView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kBytesPerRow = 16;
  static constexpr int kMinOffsetColumnWidth = 35;

  explicit HexView(QWidget* parent = nullptr);

  // Replaces the whole content; the view shows it from offset 0.
  void loadFromBuffer(const uint8_t* data, size_t size);
  void loadFromBuffer(const QByteArray& data);
  // Replaces the whole content by nothing.
  void clear();
  const QByteArray& data() const { return data_; }
  qsizetype dataSize() const { return data_.size(); }

  qsizetype rowCount() const { return (data_.size() + kBytesPerRow - 1) / kBytesPerRow; }
  int offsetDigits() const;
  QString offsetText(qsizetype offset) const;
  // A row as text: offset, two blanks, the hex cells, two blanks, the characters.
  QString rowText(qsizetype row) const;

  qsizetype caretPosition() const { return caret_; }
  void setCaretPosition(qsizetype position, bool extendSelection = false);
  bool caretInCharacters() const { return caretInCharacters_; }
  // The selected bytes [start, end); empty when start == end.
  qsizetype selectionStart() const;
  qsizetype selectionEnd() const;
  bool hasSelection() const { return hasSelection_; }
  QByteArray selectedBytes() const;

  // The rows in sight (as the next paint shows them) as text, one a line.
  qsizetype firstVisibleRow() const;
  qsizetype visibleRowCount() const;
  QString visibleText() const;
  // Where byte `position` is written in visibleText(), in the column the
  // caret is in (hex cells or characters); -1 when its row is out of sight.
  int visibleTextOffset(qsizetype position) const;

  // The first and last row painted by the last paint, and how many rows it painted.
  qsizetype firstPaintedRow() const { return firstPainted_; }
  qsizetype paintedRowCount() const { return paintedRows_; }

  static QColor evenColumnColor() { return QColor(0, 0, 128); }
  static QColor oddColumnColor() { return QColor(0, 0, 255); }
  static QColor frameColor() { return QColor(0, 0, 128); }
  static QColor unfocusedFrameColor() { return QColor(0, 255, 255); }
  static QColor changedTextColor() { return QColor(128, 0, 0); }
  static QColor changedBackgroundColor() { return QColor(255, 255, 168); }

 signals:
  void caretMoved(qsizetype position);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  struct Metrics {
    int rowHeight = 0;
    int offsetWidth = 0;
    int hexCellWidth = 0;
    int charCellWidth = 0;
    int gap = 0;
    int hexLeft = 0;
    int charLeft = 0;
    int totalWidth = 0;
  };
  // What one paint works from: the horizontal scroll, the viewport's size,
  // the rows in sight [first, last) and the text's top within a row.
  struct PaintFrame {
    int dx = 0;
    int width = 0;
    int height = 0;
    int textTop = 0;
    qsizetype first = 0;
    qsizetype last = 0;
    bool enabled = true;
  };
  int rowTop(const PaintFrame& f, qsizetype row) const;
  void paintRows(QPainter& p, const PaintFrame& f);
  void paintRowBytes(QPainter& p, const PaintFrame& f, qsizetype row, int y) const;
  void paintGrid(QPainter& p, const PaintFrame& f) const;
  void paintCaret(QPainter& p, const PaintFrame& f) const;
  void paintRuler(QPainter& p, const PaintFrame& f) const;
  void updateMetrics();
  // Lays out the hex pairs and characters of the current font.
  void prepareTexts();
  void updateScrollBars();
  void ensureCaretVisible();
  // Tells a screen reader what changed in the text in sight.
  void announceVisibleText();
  // The byte under a viewport point, and whether it lies in the character column; -1 when none.
  qsizetype byteAt(const QPoint& point, bool* inCharacters) const;

  QByteArray data_;
  Metrics m_;
  // Every byte's hex pair and character laid out once per font: painting a
  // row is then 33 glyph runs, cheap enough to follow a dragged thumb.
  std::array<QStaticText, 256> hexTexts_;
  std::array<QStaticText, 256> charTexts_;
  std::array<int, 256> charOffsets_{};
  qsizetype caret_ = 0;
  qsizetype anchor_ = 0;
  bool hasSelection_ = false;
  bool caretInCharacters_ = false;
  qsizetype firstPainted_ = 0;
  qsizetype paintedRows_ = 0;
  QString announcedText_;
};

}  // namespace nullvane::ui
