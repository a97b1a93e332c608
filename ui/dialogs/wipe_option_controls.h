#pragma once
// The wipe options' table (request/wipe_options.h) as the wizard and Settings
// build and keep their controls: captions, items and defaults from the
// table's rows, and each row's control kept under the row's value name.

#include <QAbstractButton>
#include <QString>
#include <QStringList>

#include <type_traits>

#include "request/wipe_options.h"
#include "ui/toolkit/form_storage.h"

namespace nullvane::ui {

// The control of a row, named as the row says; a check box starts as the
// row's default.
template <typename W>
W* optionControl(W* widget, WipeOptionKey key) {
  const WipeOption& option = wipeOption(key);
  widget->setObjectName(QString::fromUtf8(option.control.data(), static_cast<qsizetype>(option.control.size())));
  if constexpr (std::is_base_of_v<QAbstractButton, W>) widget->setChecked(option.defaultChecked);
  return widget;
}

QString optionCaption(WipeOptionKey key);
// A choice's items as the table has them, without mnemonics.
QStringList optionChoices(WipeOptionKey key);
QString optionDefaultText(WipeOptionKey key);

// Each row of `form` kept by `storage`, in the table's order; a row whose
// control `dialog` lacks is a programming error and throws.
void storeOptionControls(QWidget& dialog, FormStorage& storage, WipeOptionForm form);

}  // namespace nullvane::ui
