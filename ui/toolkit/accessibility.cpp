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

// ---- The hex view ----

class HexViewAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit HexViewAccessible(HexView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.multiLine = true;
    state.selectableText = true;
    return state;
  }

  // The rows in sight, one a line, as rowText() writes them.
  QString text(int start, int end) const override {
    const QString all = view()->visibleText();
    if (end < 0 || end > all.size()) end = static_cast<int>(all.size());
    start = std::clamp(start, 0, end);
    return all.mid(start, end - start);
  }
  using QAccessibleWidget::text;
  int characterCount() const override { return static_cast<int>(view()->visibleText().size()); }
  int cursorPosition() const override { return std::max(0, view()->visibleTextOffset(view()->caretPosition())); }
  void setCursorPosition(int) override {}
  int selectionCount() const override {
    return view()->hasSelection() && selectionRange().first >= 0 ? 1 : 0;
  }
  void selection(int index, int* start, int* end) const override {
    const auto range = index == 0 && selectionCount() == 1 ? selectionRange() : std::pair{0, 0};
    *start = range.first;
    *end = range.second;
  }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

 private:
  HexView* view() const { return static_cast<HexView*>(widget()); }
  // The selection as offsets of the visible text, from its first byte in
  // sight to just past its last; -1 when no selected byte is in sight.
  std::pair<int, int> selectionRange() const {
    int first = -1;
    int last = -1;
    for (qsizetype at = view()->selectionStart(); at < view()->selectionEnd(); ++at) {
      const int offset = view()->visibleTextOffset(at);
      if (offset < 0) continue;
      if (first < 0) first = offset;
      last = offset;
    }
    if (first < 0) return {-1, -1};
    return {first, last + (view()->caretInCharacters() ? 1 : 2)};
  }
};

// ---- The wizard's route map ----

class RouteStepAccessible final : public QAccessibleInterface {
 public:
  RouteStepAccessible(WizardRouteMap* map, int row) : map_(map), row_(row) {}

  bool isValid() const override { return map_ && row_ < map_->rowTitles().size(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return map_ ? map_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(map_); }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    const QStringList titles = map_->rowTitles();
    if (t == QAccessible::Name) return titles.at(row_);
    if (t == QAccessible::Description)
      return QStringLiteral("Step %1 of %2").arg(row_ + 1).arg(titles.size());
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect place = map_->rowRect(row_);
    return {map_->mapToGlobal(place.topLeft()), place.size()};
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State state;
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    state.selectable = true;
    state.selected = map_->activeRow() == row_;
    state.active = state.selected;
    return state;
  }

 private:
  QPointer<WizardRouteMap> map_;
  int row_;
};

// The route map as a list of the steps in use, the current one selected.
class RouteMapAccessible final : public QAccessibleWidget {
 public:
  explicit RouteMapAccessible(WizardRouteMap* map) : QAccessibleWidget(map, QAccessible::List) {}
  ~RouteMapAccessible() override {
    for (QAccessible::Id id : steps_) QAccessible::deleteAccessibleInterface(id);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return QStringLiteral("Steps");
    if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty()) {
      const QStringList titles = map()->rowTitles();
      const int active = map()->activeRow();
      if (active < 0) return {};
      return QStringLiteral("Step %1 of %2: %3").arg(active + 1).arg(titles.size()).arg(titles.at(active));
    }
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return static_cast<int>(map()->rowTitles().size()); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    while (static_cast<int>(steps_.size()) <= index)
      steps_.push_back(QAccessible::registerAccessibleInterface(
          new RouteStepAccessible(map(), static_cast<int>(steps_.size()))));
    return QAccessible::accessibleInterface(steps_[static_cast<size_t>(index)]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (size_t i = 0; i < steps_.size() && static_cast<int>(i) < childCount(); ++i)
      if (QAccessible::accessibleInterface(steps_[i]) == child) return static_cast<int>(i);
    return -1;
  }

 private:
  WizardRouteMap* map() const { return static_cast<WizardRouteMap*>(widget()); }
  mutable std::vector<QAccessible::Id> steps_;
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
    return new HexViewAccessible(static_cast<HexView*>(widget));
  if (className == QLatin1String(WizardRouteMap::staticMetaObject.className()))
    return new RouteMapAccessible(static_cast<WizardRouteMap*>(widget));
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
