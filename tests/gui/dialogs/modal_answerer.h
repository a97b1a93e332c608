#pragma once
// Answers the message boxes a test's clicks open: records each box's text
// and presses the chosen button, so a modal exec() returns.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

namespace nullvane::test {

class ModalAnswerer : public QObject {
 public:
  explicit ModalAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer_(answer) {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_.start();
  }
  const QStringList& texts() const { return texts_; }

 private:
  void poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == last_) return;
    last_ = box;
    texts_.append(box->text());
    if (QAbstractButton* b = box->button(answer_)) {
      b->click();
    } else {
      box->reject();
    }
  }

  QMessageBox::StandardButton answer_;
  QTimer timer_;
  QStringList texts_;
  QPointer<QMessageBox> last_;
};

}  // namespace nullvane::test
