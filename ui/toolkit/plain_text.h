#pragma once
// Texts that come from outside (volume labels, paths, tool messages) are
// shown as they are: never as markup, whatever characters they hold.

#include <QString>

class QMessageBox;

namespace nullvane::ui {

// A tooltip that shows `text` literally. Qt renders any tooltip that looks
// like markup as rich text and has no plain-text switch for tooltips, so the
// text is escaped and its line breaks kept.
QString plainToolTip(const QString& text);

// The text of a line edit or a one-line value as typed or pasted, with line
// breaks, tabs and other control characters taken out.
QString withoutControlCharacters(const QString& text);

}  // namespace nullvane::ui
