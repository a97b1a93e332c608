#pragma once
// The accessible interfaces of two views that paint what they show: the hex
// view reads as the rows in sight with the caret in them, the wizard's route
// map as a list of its steps with the current one selected.

class QAccessibleInterface;

namespace nullvane {
class WizardRouteMap;
namespace ui {
class HexView;

QAccessibleInterface* hexViewAccessible(HexView* view);
QAccessibleInterface* routeMapAccessible(WizardRouteMap* map);

}  // namespace ui
}  // namespace nullvane
