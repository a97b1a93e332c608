/*
 * Makes outside text literal for display: markup is escaped for tooltips, and control characters
 * are dropped for one-line values.
 */
#include "ui/toolkit/plain_text.h"

namespace nullvane::ui {

QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return text;
  QString escaped = text.toHtmlEscaped();
  // Runs after the escaping, which would otherwise turn the inserted tag into visible text.
  escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  return QStringLiteral("<p style='white-space:pre'>") + escaped + QStringLiteral("</p>");
}

QString withoutControlCharacters(const QString& text) {
  QString clean;
  clean.reserve(text.size());
  for (const QChar c : text) {
    const QChar::Category category = c.category();
    if (category == QChar::Other_Control || category == QChar::Separator_Line ||
        category == QChar::Separator_Paragraph)
      continue;
    clean += c;
  }
  return clean;
}

}  // namespace nullvane::ui
