#include "ui/toolkit/radio_group.h"

#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include "ui/core/option_text.h"
#include "ui/toolkit/accessibility.h"

namespace nullvane {

RadioGroup::RadioGroup(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {
  group_.setExclusive(true);
  connect(&group_, &QButtonGroup::idToggled, this, [this](int, bool checked) {
    // Moving the choice toggles two buttons, the old one off and the new one on. Passing on only
    // the second gives listeners one signal per move.
    if (checked) emit itemIndexChanged(itemIndex());
  });
}

void RadioGroup::setItems(const QStringList& items) {
  for (QRadioButton* b : buttons_) {
    group_.removeButton(b);
    delete b;
  }
  buttons_.clear();
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items.at(i), this);
    group_.addButton(b, i);
    buttons_.append(b);
    b->show();
  }
  layoutItems();
  emit itemIndexChanged(-1);
}

QStringList RadioGroup::withMnemonics(const QStringList& items, const QString& taken) {
  QString used = taken.toLower();
  QStringList marked;
  for (const QString& item : items) {
    qsizetype chosen = -1;
    // Word starts first, then any letter or digit.
    for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
      for (qsizetype i = 0; i < item.size() && chosen < 0; ++i) {
        const QChar c = item.at(i);
        const bool wordStart = i == 0 || !item.at(i - 1).isLetterOrNumber();
        if (c.isLetterOrNumber() && (pass == 1 || wordStart) && !used.contains(c.toLower())) chosen = i;
      }
    }
    QString text = item;
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    if (chosen >= 0) {
      used += item.at(chosen).toLower();
      text.insert(chosen + item.left(chosen).count(QLatin1Char('&')), QLatin1Char('&'));
    }
    marked << text;
  }
  return marked;
}

QStringList RadioGroup::items() const {
  QStringList result;
  for (const QRadioButton* b : buttons_) result.append(ui::withoutMnemonic(b->text()));
  return result;
}

QString RadioGroup::itemText() const {
  const int index = itemIndex();
  return index < 0 ? QString() : ui::withoutMnemonic(buttons_.at(index)->text());
}

QRadioButton* RadioGroup::itemButton(int index) const {
  return index >= 0 && index < buttons_.size() ? buttons_.at(index) : nullptr;
}

int RadioGroup::itemIndex() const { return group_.checkedId(); }

void RadioGroup::setItemIndex(int index) {
  const int wanted = options::clampListIndex(index, count());
  if (wanted == itemIndex()) return;
  if (wanted < 0) {
    // An exclusive group refuses to uncheck its last checked button.
    group_.setExclusive(false);
    // These toggles carry checked = false, which the constructor's slot ignores, so -1 has to be
    // emitted here.
    for (QRadioButton* b : buttons_) b->setChecked(false);
    group_.setExclusive(true);
    emit itemIndexChanged(-1);
  } else {
    buttons_.at(wanted)->setChecked(true);
  }
}

void RadioGroup::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  layoutItems();
}

void RadioGroup::changeEvent(QEvent* event) {
  QGroupBox::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) layoutItems();
}

void RadioGroup::layoutItems() {
  if (buttons_.isEmpty()) return;
  // The area below the caption, as the style draws the frame.
  QStyleOptionGroupBox option;
  initStyleOption(&option);
  const QRect contents = style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, this);
  const int left = contents.left() + 8;
  const int width = qMax(0, contents.right() - left - 4);
  // Integer division: 100 pixels for 3 items give rows of 33, with one pixel left at the bottom.
  const int rowHeight = qMax(1, contents.height() / static_cast<int>(buttons_.size()));
  for (int i = 0; i < buttons_.size(); ++i) {
    QRadioButton* b = buttons_.at(i);
    const int h = qMin(rowHeight, qMax(b->sizeHint().height(), QFontMetrics(b->font()).height() + 4));
    // Centres the button in its row: with rows of 33 and a height of 20, the second one starts 33
    // + 6 = 39 pixels down.
    const int top = contents.top() + i * rowHeight + (rowHeight - h) / 2;
    b->setGeometry(left, top, width, h);
  }
}

}  // namespace nullvane
