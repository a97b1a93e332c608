#include "ui/toolkit/accessible_views.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <algorithm>
#include <utility>
#include <vector>

#include "ui/toolkit/hex_view.h"
#include "ui/toolkit/wizard_control.h"

namespace nullvane::ui {
namespace {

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

}  // namespace

QAccessibleInterface* hexViewAccessible(HexView* view) { return new HexViewAccessible(view); }

QAccessibleInterface* routeMapAccessible(WizardRouteMap* map) { return new RouteMapAccessible(map); }

}  // namespace nullvane::ui
