#pragma once
// The application's skin: one style sheet over the Fusion style, so every
// window looks like one product. A control whose dynamic property "tag" is
// 99 (and everything inside it) keeps the plain Fusion look.
//
// The sheet's rules only match widgets carrying the property nvSkin=true;
// an application-wide filter sets it on each widget just before the widget
// is polished, unless the widget or one of its ancestors has tag 99. A tag
// set after a widget was polished is honoured too (the widget is re-polished).

#include <QString>

class QApplication;
class QWidget;

namespace nullvane::ui {

inline constexpr int kPlainLookTag = 99;
inline constexpr const char* kTagProperty = "tag";
inline constexpr const char* kSkinProperty = "nvSkin";

// Sets the "tag" property.
void setTag(QWidget* widget, int tag);
int tagOf(const QWidget* widget);

// Fusion, the style sheet, the marking filter and the default font.
void applySkin(QApplication& app);
// The application as the program runs it: its name (which the task bar
// shows), its desktop entry (`desktopFileName`, the installed entry's id)
// and icon, the skin, and what keyboard and screen-reader users need
// (accessibility.h). No display name is set:
// Qt would append it to every window title, and each title is the window's
// own caption.
void setUpApplication(QApplication& app, const QString& desktopFileName);
// True when the skin's rules apply to `widget`.
bool isSkinned(const QWidget* widget);
const QString& skinStyleSheet();

}  // namespace nullvane::ui
