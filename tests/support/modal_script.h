#pragma once
// Answers the modal windows a program under test opens (message boxes, the
// wizard), one step per window, in order, and keeps the texts of the boxes.
// Given a default answer, it presses that button on every message box that
// comes once the steps have run out, so a test that only needs each box
// gone and its words kept writes no step at all.

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <optional>

namespace nullvane::test {

class ModalScript : public QObject {
 public:
  using Step = std::function<void(QWidget* modal)>;
  ModalScript() {
    connect(&timer_, &QTimer::timeout, this, &ModalScript::tick);
    timer_.start(20);
  }
  explicit ModalScript(QMessageBox::StandardButton defaultAnswer) : ModalScript() { defaultAnswer_ = defaultAnswer; }
  void then(Step step) { steps_.push_back(std::move(step)); }
  bool done() const { return steps_.empty(); }
  QStringList boxTexts;
  QList<Qt::TextFormat> boxFormats;

 private:
  void tick() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || busy_) return;
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (steps_.empty() && (!defaultAnswer_ || box == nullptr)) return;
    busy_ = true;
    if (box != nullptr) {
      boxTexts << box->text();
      boxFormats << box->textFormat();
    }
    if (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      step(modal);
    } else if (QAbstractButton* button = box->button(*defaultAnswer_)) {
      button->click();
    } else {
      box->reject();
    }
    busy_ = false;
  }
  QTimer timer_;
  std::deque<Step> steps_;
  std::optional<QMessageBox::StandardButton> defaultAnswer_;
  // A step may turn the event loop (a click does); no second step may start
  // on the same window meanwhile.
  bool busy_ = false;
};

inline void press(QWidget* modal, QMessageBox::StandardButton which) {
  auto* box = qobject_cast<QMessageBox*>(modal);
  QVERIFY2(box != nullptr, "expected a message box");
  QAbstractButton* button = box->button(which);
  QVERIFY(button != nullptr);
  // On a real display the click goes through the window system; a box shown
  // but not yet mapped by a busy server would lose it.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) (void)QTest::qWaitForWindowExposed(box, 10000);
  QTest::mouseClick(button, Qt::LeftButton);
  // A lost click would leave the program waiting in the box for ever; the
  // button still answers it, and the log says so. (An answered box is hidden
  // at once and deleted, if ever, only once the event loop turns again.)
  if (box->isVisible()) {
    qWarning("the click on the message box was lost; its button is pressed directly");
    button->click();
  }
}

}  // namespace nullvane::test
