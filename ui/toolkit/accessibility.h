#pragma once
// What keyboard and screen-reader users need beyond what Qt gives the
// program's windows by itself:
//  - accessible interfaces of our own: the windows list the popup menus they
//    opened (Qt leaves popups out of the tree, so a screen reader could not
//    reach "Attach Disk Image…" or "Save Report…"); buttons and menu items
//    act on an AT-SPI action only after answering it (a modal dialog or menu
//    opened inside the answer would keep the reader waiting until it closed);
//    the hex view exposes the text in sight, the wizard's route map its steps;
//  - keys: Shift+F10 opens the context menu of the focused control, as the
//    Menu key does, and Return, Space and Alt+Down open a menu button's menu;
//  - a focus ring for controls whose style shows the focus faintly or not at all.

#include <QString>

class QApplication;
class QWidget;

namespace nullvane::ui {

// Installs the interfaces and the keys above, once per application.
void installAccessibility(QApplication& app);

// Draws a ring inside `widget`'s edges while it has the keyboard focus.
void showFocusRing(QWidget* widget);

// `text` without its mnemonic marks ("&Close" -> "Close", "&&" -> "&").
QString withoutMnemonic(const QString& text);

}  // namespace nullvane::ui
