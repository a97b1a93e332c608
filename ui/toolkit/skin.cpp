#include "ui/toolkit/skin.h"

#include <QApplication>
#include <QEvent>
#include <QStyle>
#include <QStyleFactory>
#include <QVariant>
#include <QWidget>

#include "ui/toolkit/accessibility.h"
#include "ui/toolkit/pictures.h"
#include "ui/toolkit/window_fonts.h"

namespace nullvane::ui {
namespace {

// The walk includes the widget itself and ends at its nearest window, so a dialog does not take
// the tag from the window that owns it.
bool plainByTag(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (tagOf(w) == kPlainLookTag) return true;
    if (w->isWindow()) break;
  }
  return false;
}

void mark(QWidget* widget) { widget->setProperty(kSkinProperty, !plainByTag(widget)); }

// Changing a property does not make the style match its rules again; the unpolish and polish pair
// does. The search for children is recursive, so nested controls follow their container.
void remarkTree(QWidget* root) {
  mark(root);
  const auto children = root->findChildren<QWidget*>();
  for (QWidget* child : children) mark(child);
  root->style()->unpolish(root);
  root->style()->polish(root);
  for (QWidget* child : children) {
    child->style()->unpolish(child);
    child->style()->polish(child);
  }
}

class SkinMarker final : public QObject {
 public:
  using QObject::QObject;

 protected:
  // An application filter sees the event before the widget does, so the mark is in place when the
  // style polishes it. Returning false lets the event go on to the widget.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish && watched->isWidgetType()) {
      mark(static_cast<QWidget*>(watched));
    } else if (event->type() == QEvent::DynamicPropertyChange && watched->isWidgetType()) {
      auto* change = static_cast<QDynamicPropertyChangeEvent*>(event);
      auto* widget = static_cast<QWidget*>(watched);
      // Writing the mark raises a property change too; comparing the name keeps that from starting
      // another round. A widget not yet polished needs nothing here, since its Polish event will
      // mark it.
      if (change->propertyName() == kTagProperty && widget->testAttribute(Qt::WA_WState_Polished))
        remarkTree(widget);
    }
    return false;
  }
};

}  // namespace

void setTag(QWidget* widget, int tag) { widget->setProperty(kTagProperty, tag); }

int tagOf(const QWidget* widget) {
  const QVariant v = widget->property(kTagProperty);
  bool ok = false;
  const int tag = v.toInt(&ok);
  // An unset or non-numeric property counts as 0, so tag 0 and no tag are the same.
  return ok ? tag : 0;
}

// False until the widget is first marked, even if the skin will apply to it later.
bool isSkinned(const QWidget* widget) { return widget->property(kSkinProperty).toBool(); }

const QString& skinStyleSheet() {
  // Every selector needs the nvSkin test: a rule without it would also reach controls tagged to
  // stay plain.
  static const QString sheet = QStringLiteral(R"(
QMainWindow[nvSkin="true"], QDialog[nvSkin="true"] { background: #e9edf2; }
QToolBar[nvSkin="true"] {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fdfeff, stop:1 #d6dee8);
  border: none; border-bottom: 1px solid #a4b1bf; spacing: 0px; padding: 1px;
}
QToolButton[nvSkin="true"] {
  color: #1b2631; border: 1px solid transparent; border-radius: 3px; padding: 0px; margin: 0px;
}
QToolButton[nvSkin="true"]:hover { background: #d3e6fa; border-color: #7fa3cf; }
QToolButton[nvSkin="true"]:pressed, QToolButton[nvSkin="true"]:open { background: #a9cbf0; border-color: #5a86bd; }
QToolButton[nvSkin="true"]:focus { border: 1px dotted #2f6fd1; background: #eaf2fc; }
QToolButton[nvSkin="true"]:disabled { color: #939ca5; }
QToolButton[nvSkin="true"]::menu-indicator { subcontrol-origin: padding; subcontrol-position: bottom right; }
QPushButton[nvSkin="true"] {
  color: #1b2631; border: 1px solid #7c8a98; border-radius: 3px; padding: 2px 10px;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #dfe6ee);
}
QPushButton[nvSkin="true"]:hover { border-color: #4f7fb9; background: #e3effc; }
QPushButton[nvSkin="true"]:pressed { background: #bcd6f3; }
QPushButton[nvSkin="true"]:focus { border-color: #2f6fd1; }
QPushButton[nvSkin="true"]:disabled { color: #939ca5; border-color: #b4bcc4; }
QProgressBar[nvSkin="true"] { border: 1px solid #8796a6; border-radius: 2px; background: #ffffff; }
QProgressBar[nvSkin="true"]::chunk {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #6fb0f0, stop:1 #2f6fd1);
}
QStatusBar[nvSkin="true"] { background: #dde4eb; border-top: 1px solid #a4b1bf; color: #1b2631; }
QTableView[nvSkin="true"], QListView[nvSkin="true"], QTreeView[nvSkin="true"] {
  background: #ffffff; selection-background-color: #3a78c3; selection-color: #ffffff;
  gridline-color: #d5dbe2;
}
QSplitter[nvSkin="true"]::handle { background: #c2ccd6; }
QMenu[nvSkin="true"] { background: #ffffff; border: 1px solid #8796a6; padding: 2px; }
QMenu[nvSkin="true"]::item { padding: 3px 24px 3px 20px; color: #1b2631; }
QMenu[nvSkin="true"]::item:selected { background: #d3e6fa; }
QMenu[nvSkin="true"]::separator { height: 1px; background: #c2ccd6; margin: 3px 4px; }
)");
  return sheet;
}

void applySkin(QApplication& app) {
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  // 8 points become 8 * 96 / 72 = 10.67, rounded to 11 pixels.
  QApplication::setFont(sansFont(8));
  static SkinMarker* marker = nullptr;
  if (marker == nullptr) {
    // Belongs before the first window is shown: a widget polished earlier has already had its
    // Polish event and stays unmarked, so no rule matches it.
    marker = new SkinMarker(&app);
    app.installEventFilter(marker);
  }
  app.setStyleSheet(skinStyleSheet());
}

void setUpApplication(QApplication& app, const QString& desktopFileName) {
  QApplication::setApplicationName(QStringLiteral("Nullvane"));
  // Lets docks and the tray match the window to its installed desktop entry.
  QGuiApplication::setDesktopFileName(desktopFileName);
  QApplication::setWindowIcon(applicationIcon());
  applySkin(app);
  installAccessibility(app);
}

}  // namespace nullvane::ui
