#pragma once
// Answers the modal windows a program under test opens (message boxes, the
// wizard), one step per window, in order, and keeps the texts of the boxes.
// Given a standing answer, it presses that button on every message box that
// comes once the steps have run out, so a test that only needs each box
// gone and its words kept writes no step at all.

#include <QAbstractButton>
#include <QApplication>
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
  explicit ModalScript(QMessageBox::StandardButton standingAnswer) : ModalScript() { standingAnswer_ = standingAnswer; }
  void then(Step step) { steps_.push_back(std::move(step)); }
  bool done() const { return steps_.empty(); }
  QStringList boxTexts;
  QList<Qt::TextFormat> boxFormats;

 private:
  void tick() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || busy_) return;
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (steps_.empty() && (!standingAnswer_ || box == nullptr)) return;
    busy_ = true;
    if (box != nullptr) {
      boxTexts << box->text();
      boxFormats << box->textFormat();
    }
    if (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      step(modal);
    } else if (QAbstractButton* button = box->button(*standingAnswer_)) {
      button->click();
    } else {
      box->reject();
    }
    busy_ = false;
  }
  QTimer timer_;
  std::deque<Step> steps_;
  std::optional<QMessageBox::StandardButton> standingAnswer_;
  // A step may turn the event loop (a click does); no second step may start
  // on the same window meanwhile.
  bool busy_ = false;
};

inline void press(QWidget* modal, QMessageBox::StandardButton which) {
  auto* box = qobject_cast<QMessageBox*>(modal);
  QVERIFY2(box != nullptr, "expected a message box");
  QAbstractButton* button = box->button(which);
  QVERIFY(button != nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace nullvane::test
