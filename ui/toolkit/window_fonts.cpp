#include "ui/toolkit/window_fonts.h"

#include <QStringList>
#include <cmath>

namespace nullvane::ui {
namespace {

// Liberation Sans/Serif (and Arimo/Tinos) share Arial's and Times' metrics,
// which keep captions inside their fixed boxes at these sizes; DejaVu is
// always present on Debian.
const QStringList& sansFamilies() {
  static const QStringList families{"Liberation Sans", "Arimo", "DejaVu Sans Condensed",
                                    "DejaVu Sans", "sans-serif"};
  return families;
}

const QStringList& serifFamilies() {
  static const QStringList families{"Liberation Serif", "Tinos", "DejaVu Serif Condensed",
                                    "DejaVu Serif", "serif"};
  return families;
}

QFont makeFont(const QStringList& families, int pixels) {
  QFont font;
  font.setFamilies(families);
  font.setPixelSize(pixels > 0 ? pixels : 1);
  font.setStyleHint(families == serifFamilies() ? QFont::Serif : QFont::SansSerif);
  return font;
}

}  // namespace

int pointsToPixels(double points) { return static_cast<int>(std::lround(points * 96.0 / 72.0)); }

QFont sansFont(double points) { return makeFont(sansFamilies(), pointsToPixels(points)); }
QFont sansFontPx(int pixels) { return makeFont(sansFamilies(), pixels); }
QFont serifFont(double points) { return makeFont(serifFamilies(), pointsToPixels(points)); }
QFont serifFontPx(int pixels) { return makeFont(serifFamilies(), pixels); }

}  // namespace nullvane::ui
