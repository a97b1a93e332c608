/*
 * Builds the tray hint from plain values without touching a window, and rounds by itself because
 * std::round would take halves away from zero.
 */
#include "ui/main/tray_hint.h"

#include <cmath>

namespace nullvane {

int64_t roundHalfEven(double value) {
  const double lower = std::floor(value);
  const double fraction = value - lower;
  auto result = static_cast<int64_t>(lower);
  // The fraction lies in [0, 1): 13.5 floors to 13, which is odd, so it becomes 14.
  if (fraction > 0.5 || (fraction == 0.5 && (result % 2) != 0)) ++result;
  return result;
}

QString trayHintText(bool wipeRunning, int32_t position, int32_t maximum, bool lastWipeIncomplete) {
  if (!wipeRunning && lastWipeIncomplete) return QStringLiteral("Nullvane - the free space was not fully erased");
  if (!wipeRunning) return QStringLiteral("Nullvane");
  int64_t percent = 0;
  if (maximum != 0)
    percent = roundHalfEven(static_cast<double>(position) / static_cast<double>(maximum) * 100.0);
  return QString::number(percent) + QStringLiteral("% completed.");
}

}  // namespace nullvane
