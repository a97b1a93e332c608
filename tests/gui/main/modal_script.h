#pragma once
// Answers the modal windows a program under test opens (message boxes, the
// wizard), one step per window, in order, and keeps the texts of the boxes.

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>

namespace nullvane::test {

// Answers the modal windows the program opens, one step per window, in order.
class ModalScript : public QObject {
 public:
  using Step = std::function<void(QWidget* modal)>;
  ModalScript() {
    connect(&FTimer, &QTimer::timeout, this, &ModalScript::tick);
    FTimer.start(20);
  }
  void then(Step step) { FSteps.push_back(std::move(step)); }
  bool done() const { return FSteps.empty(); }
  QStringList boxTexts;
  QList<Qt::TextFormat> boxFormats;

 private:
  void tick() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || FSteps.empty() || FBusy) return;
    if (modal == FLast && FLastSerial == FSerial) return;
    FBusy = true;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxTexts << box->text();
      boxFormats << box->textFormat();
    }
    Step step = std::move(FSteps.front());
    FSteps.pop_front();
    FLast = modal;
    FLastSerial = ++FSerial;
    step(modal);
    FBusy = false;
    FLast = nullptr;
  }
  QTimer FTimer;
  std::deque<Step> FSteps;
  QWidget* FLast = nullptr;
  int FSerial = 0;
  int FLastSerial = -1;
  bool FBusy = false;
};

inline void press(QWidget* modal, QMessageBox::StandardButton which) {
  auto* box = qobject_cast<QMessageBox*>(modal);
  QVERIFY2(box != nullptr, "expected a message box");
  QAbstractButton* button = box->button(which);
  QVERIFY(button != nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace nullvane::test
