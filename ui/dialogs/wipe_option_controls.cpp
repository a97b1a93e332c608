/*
 * Looks up an option's row by key, converts its UTF-8 texts to Qt strings, and hands the controls
 * of one form to its FormStorage. The controls are found by object name, so a dialog has to name
 * them, as optionControl() does, before it calls storeOptionControls().
 */
#include "ui/dialogs/wipe_option_controls.h"

#include <QWidget>

#include <stdexcept>

namespace nullvane::ui {
namespace {

QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

StoredProperty storedPropertyOf(WipeOptionKind kind) {
  switch (kind) {
    case WipeOptionKind::Choice: return StoredProperty::ItemIndex;
    case WipeOptionKind::Flag: return StoredProperty::Checked;
    // Leaves the switch so that the last return also covers a value outside the enum.
    case WipeOptionKind::Text: break;
  }
  return StoredProperty::Text;
}

}  // namespace

QString optionCaption(WipeOptionKey key) { return fromView(wipeOption(key).caption); }

QStringList optionChoices(WipeOptionKey key) {
  QStringList items;
  for (std::string_view item : wipeOptionChoices(wipeOption(key))) items << fromView(item);
  return items;
}

QString optionDefaultText(WipeOptionKey key) { return fromView(wipeOption(key).defaultText); }

void storeOptionControls(QWidget& dialog, FormStorage& storage, WipeOptionForm form) {
  for (const WipeOption& option : wipeOptions()) {
    if (option.form != form) continue;
    // The search goes through nested children too, so a control inside a wizard page is found.
    QObject* control = dialog.findChild<QObject*>(fromView(option.control));
    if (control == nullptr)
      throw std::logic_error("the dialog has no control " + std::string(option.control) + " for its option");
    storage.addStoredProperty(*control, storedPropertyOf(option.kind));
  }
}

}  // namespace nullvane::ui
