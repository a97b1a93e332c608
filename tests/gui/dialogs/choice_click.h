#pragma once
// A user's click on a check box or radio button lands on its indicator or
// text; Qt ignores clicks in the empty rest of a wide button.

#include <QAbstractButton>
#include <QTest>

namespace nullvane::test {

inline void clickChoice(QAbstractButton* button) {
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

}  // namespace nullvane::test
