#pragma once
// The windows' type: a sans-serif and a serif family, sized in pixels at 96
// dots per inch, since every window here uses fixed pixel positions and is
// not rescaled for other densities. The families are metric-compatible ones
// Debian ships, with fallbacks, so a caption measures the same everywhere.

#include <QFont>

namespace nullvane::ui {

// The sans-serif face of captions, labels and lists.
QFont sansFont(double points);
QFont sansFontPx(int pixels);
// The serif face of the version label, the drive caption, the information
// panel and the About box's notice.
QFont serifFont(double points);
QFont serifFontPx(int pixels);

// Pixels of a point size at 96 dots per inch, rounded.
int pointsToPixels(double points);

}  // namespace nullvane::ui
