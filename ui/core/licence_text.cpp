/*
 * Splits the built-in licence text into lines, or gives an empty list when the resource cannot be
 * opened.
 */
#include <QFile>

#include "ui/core/help_addresses.h"

namespace nullvane::ui {

QStringList licenceLines() {
  QFile file(QStringLiteral(":/nullvane/licence/licence.txt"));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  QString text = QString::fromUtf8(file.readAll());
  // Without this, split would add an empty last line.
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  return text.split(QLatin1Char('\n'));
}

}  // namespace nullvane::ui
