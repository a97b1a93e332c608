#include "ui/toolkit/cluster_spin_edit.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWheelEvent>
#include <limits>

namespace nullvane::ui {

ClusterSpinEdit::ClusterSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  // Only the inner edit is read-only; the spin box's own isReadOnly() stays false, or
  // stepEnabled() would turn stepping off.
  lineEdit()->setReadOnly(true);
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  setAccelerated(false);
  showValue();
}

int32_t ClusterSpinEdit::clampRequest(int64_t requested, int32_t minValue, int32_t maxValue) {
  if (minValue != maxValue) {
    if (requested < minValue) return minValue;
    if (requested > maxValue) return maxValue;
  }
  // With equal bounds only the 32-bit range limits the value: 3000000000 becomes 2147483647.
  if (requested > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (requested < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(requested);
}

void ClusterSpinEdit::setValue(int64_t requested) {
  const int32_t next = clampRequest(requested, min_, max_);
  const bool heldBack = min_ != max_ && next != requested;
  if (next != value_) changeValue(next);
  if (heldBack) emit requestOutOfBounds(requested);
}

void ClusterSpinEdit::changeValue(int32_t next) {
  value_ = next;
  showValue();
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent changed(this, value_);
    QAccessible::updateAccessibility(&changed);
  }
  emit valueChanged(value_);
}

int32_t ClusterSpinEdit::lowestValue() const {
  return min_ != max_ ? min_ : std::numeric_limits<int32_t>::min();
}

int32_t ClusterSpinEdit::highestValue() const {
  return min_ != max_ ? max_ : std::numeric_limits<int32_t>::max();
}

void ClusterSpinEdit::stepBy(int steps) {
  // 32-bit arithmetic; a step past either end of the range gives a number
  // the viewer then finds out of range, rather than an overflow.
  const int64_t sum = int64_t{value_} + int64_t{steps} * increment_;
  // The sum is formed in 64 bits, where it cannot overflow, then cut to 32: 2147483647 plus 1
  // becomes -2147483648, which setValue still clamps if the bounds differ.
  setValue(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum) & 0xFFFFFFFFu)));
}

QAbstractSpinBox::StepEnabled ClusterSpinEdit::stepEnabled() const {
  if (isReadOnly()) return StepNone;
  // Both arrows stay enabled at a bound; a step that clamps back to the same value signals
  // nothing.
  return StepUpEnabled | StepDownEnabled;
}

void ClusterSpinEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) {
    event->ignore();
    return;
  }
  QAbstractSpinBox::keyPressEvent(event);
}

void ClusterSpinEdit::wheelEvent(QWheelEvent* event) { event->ignore(); }

QValidator::State ClusterSpinEdit::validate(QString& input, int&) const {
  return input == QString::number(value_) ? QValidator::Acceptable : QValidator::Invalid;
}

void ClusterSpinEdit::fixup(QString& input) const { input = QString::number(value_); }

void ClusterSpinEdit::showValue() { lineEdit()->setText(QString::number(value_)); }

}  // namespace nullvane::ui
