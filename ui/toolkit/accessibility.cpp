#include "ui/toolkit/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <vector>

#include "ui/toolkit/accessible_views.h"
#include "ui/toolkit/hex_view.h"
#include "ui/toolkit/wizard_control.h"

namespace nullvane::ui {

QString withoutMnemonic(const QString& text) {
  QString plain;
  plain.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A mark stands for itself only when doubled; otherwise the next
    // character is the one it marks.
    if (text.at(i) == QLatin1Char('&') && i + 1 < text.size()) ++i;
    plain += text.at(i);
  }
  return plain;
}

namespace {

// "Alt+W" for "&Wipe Disk"; empty without a mnemonic.
QString mnemonicKeys(const QString& text) {
  return QKeySequence::mnemonic(text).toString(QKeySequence::NativeText);
}

// Runs `act` once the event loop is back: the AT-SPI answer goes out first,
// and a modal dialog or a menu the action opens no longer holds it back.
template <typename Fn>
void afterTheAnswer(QObject* context, Fn act) {
  QTimer::singleShot(0, context, std::move(act));
}

// ---- Windows and the popup menus they opened ----

// Qt leaves popup windows out of the application's children, and a menu's
// parent, the window that opened it, does not list it either: a screen
// reader walking the tree never meets an open menu. This window lists them
// after its own children while they are open.
class WindowAccessible final : public QAccessibleWidget {
 public:
  WindowAccessible(QWidget* window, QAccessible::Role role) : QAccessibleWidget(window, role) {}

  int childCount() const override { return QAccessibleWidget::childCount() + static_cast<int>(openMenus().size()); }

  QAccessibleInterface* child(int index) const override {
    const int own = QAccessibleWidget::childCount();
    if (index < own) return QAccessibleWidget::child(index);
    const std::vector<QMenu*> menus = openMenus();
    const auto at = static_cast<size_t>(index - own);
    return at < menus.size() ? QAccessible::queryAccessibleInterface(menus[at]) : nullptr;
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    const int own = QAccessibleWidget::indexOfChild(child);
    if (own >= 0 || child == nullptr) return own;
    const std::vector<QMenu*> menus = openMenus();
    for (size_t i = 0; i < menus.size(); ++i)
      if (menus[i] == child->object()) return QAccessibleWidget::childCount() + static_cast<int>(i);
    return -1;
  }

 private:
  std::vector<QMenu*> openMenus() const {
    std::vector<QMenu*> menus;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* menu = qobject_cast<QMenu*>(top);
      if (menu != nullptr && menu->isVisible() && menu->parentWidget() != nullptr &&
          menu->parentWidget()->window() == widget())
        menus.push_back(menu);
    }
    return menus;
  }
};

// One of the program's own windows (their classes live in its namespace).
bool isProgramWindow(const QWidget* window) {
  return window != nullptr && (qobject_cast<const QDialog*>(window) != nullptr ||
                               qobject_cast<const QMainWindow*>(window) != nullptr) &&
         QLatin1String(window->metaObject()->className()).startsWith(QLatin1String("nullvane::"));
}

// A popup menu of one of the program's windows, as that window's child.
class MenuAccessible final : public QAccessibleWidget {
 public:
  explicit MenuAccessible(QMenu* menu) : QAccessibleWidget(menu, QAccessible::PopupMenu) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return withoutMnemonic(menu()->title());
    return QAccessibleWidget::text(t);
  }
  QAccessibleInterface* parent() const override {
    QWidget* owner = menu()->parentWidget();
    return owner != nullptr ? QAccessible::queryAccessibleInterface(owner->window()) : QAccessibleWidget::parent();
  }
  int childCount() const override { return static_cast<int>(menu()->actions().size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<QAction*> actions = menu()->actions();
    return index >= 0 && index < actions.size() ? QAccessible::queryAccessibleInterface(actions.at(index)) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child == nullptr ? -1 : static_cast<int>(menu()->actions().indexOf(qobject_cast<QAction*>(child->object())));
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    QAction* action = menu()->actionAt(menu()->mapFromGlobal(QPoint(x, y)));
    return action != nullptr ? QAccessible::queryAccessibleInterface(action) : nullptr;
  }

 private:
  QMenu* menu() const { return static_cast<QMenu*>(widget()); }
};

// ---- Push and tool buttons ----

class ButtonAccessible final : public QAccessibleWidget {
 public:
  explicit ButtonAccessible(QAbstractButton* button)
      : QAccessibleWidget(button, hasMenu(button) ? QAccessible::ButtonMenu : QAccessible::PushButton) {}

  QString text(QAccessible::Text t) const override {
    QString text;
    switch (t) {
      case QAccessible::Name:
        text = widget()->accessibleName();
        if (text.isEmpty()) text = withoutMnemonic(button()->text()).trimmed();
        break;
      case QAccessible::Accelerator:
        text = mnemonicKeys(button()->text());
        break;
      default:
        break;
    }
    return text.isEmpty() ? QAccessibleWidget::text(t) : text;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.pressed = button()->isDown();
    state.checkable = button()->isCheckable();
    state.checked = button()->isChecked();
    if (const auto* push = qobject_cast<const QPushButton*>(button())) state.defaultButton = push->isDefault();
    state.hasPopup = hasMenu(button());
    return state;
  }

  QStringList actionNames() const override {
    QStringList names;
    if (!widget()->isEnabled()) return names;
    names << (button()->isCheckable() ? toggleAction() : pressAction());
    if (hasMenu(button())) names << showMenuAction();
    return names + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& name) override {
    if (!widget()->isEnabled()) return;
    QPointer<QAbstractButton> target = button();
    if (name == pressAction() || name == toggleAction()) {
      afterTheAnswer(target, [target] {
        QAbstractButton* pressed = target.data();
        if (pressed != nullptr && pressed->isEnabled()) pressed->click();
      });
    } else if (name == showMenuAction()) {
      afterTheAnswer(target, [target] {
        if (auto* tool = qobject_cast<QToolButton*>(target.data())) tool->showMenu();
        if (auto* push = qobject_cast<QPushButton*>(target.data())) push->showMenu();
      });
    } else {
      QAccessibleWidget::doAction(name);
    }
  }

  QStringList keyBindingsForAction(const QString& name) const override {
    if (name != pressAction() && name != toggleAction()) return {};
    const QString keys = mnemonicKeys(button()->text());
    return keys.isEmpty() ? QStringList() : QStringList{keys};
  }

 private:
  static bool hasMenu(const QAbstractButton* button) {
    if (const auto* tool = qobject_cast<const QToolButton*>(button)) return tool->menu() != nullptr;
    if (const auto* push = qobject_cast<const QPushButton*>(button)) return push->menu() != nullptr;
    return false;
  }
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// ---- Menu items ----

// The menu that shows `action`: an open one first.
QMenu* ownerMenu(const QAction* action) {
  QMenu* any = nullptr;
  for (QObject* owner : action->associatedObjects()) {
    auto* menu = qobject_cast<QMenu*>(owner);
    if (menu == nullptr) continue;
    if (menu->isVisible()) return menu;
    if (any == nullptr) any = menu;
  }
  return any;
}

// An entry of a popup menu. Pressing it through AT-SPI does what Return on
// the highlighted entry does: the menu closes and its owner carries on as
// after a click, after the answer has gone out.
class MenuItemAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  explicit MenuItemAccessible(QAction* action) : action_(action) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  bool isValid() const override { return action_ && ownerMenu(action_) != nullptr; }
  QObject* object() const override { return action_; }
  QWindow* window() const override {
    QMenu* menu = owner();
    return menu != nullptr ? menu->windowHandle() : nullptr;
  }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(owner()); }
  int childCount() const override { return action_ && action_->menu() ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 && childCount() == 1 ? QAccessible::queryAccessibleInterface(action_->menu()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child != nullptr && childCount() == 1 && child->object() == action_->menu() ? 0 : -1;
  }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    if (!action_) return {};
    switch (t) {
      case QAccessible::Name: return withoutMnemonic(action_->text());
      case QAccessible::Accelerator: return action_->shortcut().toString(QKeySequence::NativeText);
      case QAccessible::Description: return action_->statusTip();
      default: return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    QMenu* menu = owner();
    if (menu == nullptr || !action_) return {};
    const QRect place = menu->actionGeometry(action_);
    return {menu->mapToGlobal(place.topLeft()), place.size()};
  }

  QAccessible::Role role() const override {
    return action_ && action_->isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    QMenu* menu = owner();
    if (!action_ || menu == nullptr) {
      state.invalid = true;
      return state;
    }
    state.invisible = !action_->isVisible() || !menu->isVisible();
    state.disabled = !action_->isEnabled();
    state.focusable = !action_->isSeparator();
    const bool current = menu->activeAction() == action_;
    state.focused = current;
    state.selected = current;
    state.hotTracked = current;
    state.checkable = action_->isCheckable();
    state.checked = action_->isChecked();
    state.hasPopup = action_->menu() != nullptr;
    return state;
  }

  QStringList actionNames() const override {
    if (!action_ || action_->isSeparator() || !action_->isEnabled()) return {};
    return {pressAction()};
  }

  void doAction(const QString& name) override {
    if (name != pressAction() || !action_ || !action_->isEnabled()) return;
    QPointer<QAction> action = action_;
    QPointer<QMenu> menu = owner();
    afterTheAnswer(action, [action, menu] {
      QAction* chosen = action.data();
      QMenu* open = menu.data();
      if (chosen == nullptr || !chosen->isEnabled()) return;
      if (open == nullptr || !open->isVisible()) {
        chosen->trigger();
        return;
      }
      open->setActiveAction(chosen);
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QCoreApplication::sendEvent(open, &press);
    });
  }

  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QMenu* owner() const { return action_ ? ownerMenu(action_) : nullptr; }
  QPointer<QAction> action_;
};

// ---- The factory ----

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (object == nullptr) return nullptr;
  if (className == QLatin1String("QAction")) {
    auto* action = qobject_cast<QAction*>(object);
    return action != nullptr && ownerMenu(action) != nullptr ? new MenuItemAccessible(action) : nullptr;
  }
  if (!object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (className == QLatin1String("QMenu")) {
    QWidget* owner = widget->parentWidget();
    return owner != nullptr && isProgramWindow(owner->window()) ? new MenuAccessible(static_cast<QMenu*>(widget))
                                                                : nullptr;
  }
  if (className == QLatin1String("QPushButton") || className == QLatin1String("QToolButton"))
    return new ButtonAccessible(static_cast<QAbstractButton*>(widget));
  if (className == QLatin1String(HexView::staticMetaObject.className()))
    return hexViewAccessible(static_cast<HexView*>(widget));
  if (className == QLatin1String(WizardRouteMap::staticMetaObject.className()))
    return routeMapAccessible(static_cast<WizardRouteMap*>(widget));
  if (widget->isWindow() &&
      className == QLatin1String(widget->metaObject()->className()) && isProgramWindow(widget))
    return new WindowAccessible(widget, qobject_cast<QDialog*>(widget) != nullptr ? QAccessible::Dialog
                                                                                  : QAccessible::Window);
  return nullptr;
}

// ---- Keys ----

class KeyboardAccess final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the first delivery, to the control with the focus; the same event
    // travels on to its parents when the control passes it by.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType() || watched != QApplication::focusWidget() ||
        QApplication::activePopupWidget() != nullptr)
      return false;
    auto* widget = static_cast<QWidget*>(watched);
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (key->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier) {
      openContextMenu(widget, modifiers);
      return true;
    }
    auto* menuButton = qobject_cast<QToolButton*>(widget);
    if (menuButton != nullptr && menuButton->menu() != nullptr && menuButton->popupMode() == QToolButton::InstantPopup) {
      const bool plain = modifiers == Qt::NoModifier &&
                         (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space);
      const bool altDown = modifiers == Qt::AltModifier && key->key() == Qt::Key_Down;
      if (plain || altDown) {
        if (!key->isAutoRepeat()) menuButton->showMenu();
        return true;
      }
    }
    return false;
  }

 private:
  // What the window system does for the Menu key: a keyboard context-menu
  // event at the control's cursor (an item view's current row).
  static void openContextMenu(QWidget* widget, Qt::KeyboardModifiers modifiers) {
    if (!widget->isEnabled()) return;
    const QPoint at = widget->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, widget->mapToGlobal(at), modifiers);
    QCoreApplication::sendEvent(widget, &menu);
  }
};

// A frame of the focus colour inside the control's edges. A focus frame to
// Qt's accessibility, which leaves such frames out of the tree.
class FocusRing final : public QFocusFrame {
 public:
  explicit FocusRing(QWidget* target) : QFocusFrame(target), target_(target) {
    setFocusPolicy(Qt::NoFocus);
    target->installEventFilter(this);
    setGeometry(target->rect());
    setVisible(target->hasFocus());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == target_) {
      if (event->type() == QEvent::FocusIn) {
        setGeometry(target_->rect());
        show();
        raise();
      } else if (event->type() == QEvent::FocusOut) {
        hide();
      } else if (event->type() == QEvent::Resize) {
        setGeometry(target_->rect());
      }
    }
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
  }

 private:
  QWidget* target_;
};

}  // namespace

void installAccessibility(QApplication& app) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(accessibleFactory);
  app.installEventFilter(new KeyboardAccess(&app));
}

void showFocusRing(QWidget* widget) {
  if (widget->findChild<QFocusFrame*>(QString(), Qt::FindDirectChildrenOnly) == nullptr) new FocusRing(widget);
}

}  // namespace nullvane::ui
