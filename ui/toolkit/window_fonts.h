#pragma once
// The fonts the windows were laid out with ("MS Sans Serif", "MS Serif",
// "Tahoma", "Arial") do not exist on a Linux desktop. These pick the closest
// metric-compatible families that do, with fallbacks, and size them in
// pixels at 96 dots per inch, since every window here uses fixed pixel
// positions and is not rescaled for other densities.

#include <QFont>

namespace nullvane::ui {

// Stand-in for "MS Sans Serif" / "Tahoma".
QFont sansFont(double points);
QFont sansFontPx(int pixels);
// Stand-in for "MS Serif".
QFont serifFont(double points);
QFont serifFontPx(int pixels);
// Stand-in for "Arial".
QFont arialFontPx(int pixels);

// Pixels of a point size at 96 dots per inch, rounded.
int pointsToPixels(double points);

}  // namespace nullvane::ui
