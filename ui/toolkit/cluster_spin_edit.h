#pragma once
// A number edit with its own up/down buttons whose bounds follow the
// viewer's clamping rule (viewer::spinClamp): with differing bounds a value
// is clamped into them, with equal bounds (both 0 by default) any value
// stands, negative ones included. Changing a bound does not move the value.
// The change signal comes only when the number shown changes. Typing is
// refused; the buttons and the Up and Down keys change the number, one at a
// time. Page Up/Down and the wheel leave it alone: a turn of the wheel over
// the field must not walk the viewer across the volume. Screen readers read
// the number shown and the bounds that hold it through the properties below.
// A request the bounds hold back (a step past either end, a number a screen
// reader sets) is announced, so that the window can say why.

#include <QAbstractSpinBox>
#include <cstdint>

namespace nullvane::ui {

class ClusterSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
  Q_PROPERTY(int value READ value WRITE setValue NOTIFY valueChanged USER true)
  Q_PROPERTY(int minimum READ lowestValue)
  Q_PROPERTY(int maximum READ highestValue)
  Q_PROPERTY(int stepSize READ increment)

 public:
  explicit ClusterSpinEdit(QWidget* parent = nullptr);

  // The rule itself, for callers that need the answer without a widget.
  static int32_t clampRequest(int64_t requested, int32_t minValue, int32_t maxValue);

  int32_t value() const { return value_; }
  // Requests `requested` under the clamping rule.
  void setValue(int64_t requested);
  int32_t minValue() const { return min_; }
  int32_t maxValue() const { return max_; }
  void setMinValue(int32_t value) { min_ = value; }
  void setMaxValue(int32_t value) { max_ = value; }
  // The lowest and highest number the rule lets stand: the bounds, or the
  // whole 32-bit range while they are equal.
  int32_t lowestValue() const;
  int32_t highestValue() const;
  int32_t increment() const { return increment_; }
  void setIncrement(int32_t step) { increment_ = step; }

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 signals:
  void valueChanged(int value);
  // After the request has been clamped (and valueChanged, if it changed).
  void requestOutOfBounds(qint64 requested);

 protected:
  StepEnabled stepEnabled() const override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void showValue();
  void changeValue(int32_t next);

  int32_t value_ = 0;
  int32_t min_ = 0;
  int32_t max_ = 0;
  int32_t increment_ = 1;
};

}  // namespace nullvane::ui
