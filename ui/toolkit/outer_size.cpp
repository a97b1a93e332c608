#include "ui/toolkit/outer_size.h"

#include <QEvent>
#include <QWidget>
#include <algorithm>

namespace nullvane::ui {

namespace {
// Quickly at first, then slowly: a busy window manager may frame a window
// long after it was mapped. The looking ends once a frame has been applied.
constexpr int kFastChecks = 60;    // every 50 ms for three seconds
constexpr int kSlowChecks = 120;   // then every 500 ms for another minute
}  // namespace

OuterSize::OuterSize(QWidget* window) : QObject(window), FWindow(window) {
  window->installEventFilter(this);
  connect(&FWatchFrame, &QTimer::timeout, this, [this] {
    if (frameExtent(FWindow) != FFrame) apply();
    ++FFrameChecks;
    if (!FFrame.isEmpty() || FFrameChecks >= kFastChecks + kSlowChecks || !FWindow->isVisible()) {
      FWatchFrame.stop();
    } else if (FFrameChecks == kFastChecks) {
      FWatchFrame.setInterval(500);
    }
  });
}

QSize OuterSize::frameExtent(const QWidget* window) {
  const QSize outer = window->frameGeometry().size();
  const QSize client = window->geometry().size();
  return {std::max(0, outer.width() - client.width()), std::max(0, outer.height() - client.height())};
}

QSize OuterSize::clientFor(QSize outer, QSize frame) {
  return {std::max(1, outer.width() - frame.width()), std::max(1, outer.height() - frame.height())};
}

void OuterSize::setMinimum(QSize outer) {
  FMinimum = outer;
  FFrame = frameExtent(FWindow);
  FWindow->setMinimumSize(clientFor(outer, FFrame));
}

void OuterSize::setFixed(QSize outer) {
  FFixed = outer;
  FResizeTo.reset();
  FFrame = frameExtent(FWindow);
  FWindow->setFixedSize(clientFor(outer, FFrame));
}

void OuterSize::clearFixed() {
  FFixed.reset();
  FWindow->setMinimumSize(FMinimum ? clientFor(*FMinimum, FFrame) : QSize(0, 0));
  FWindow->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void OuterSize::resizeTo(QSize outer) {
  FResizeTo = outer;
  FFrame = frameExtent(FWindow);
  FWindow->resize(clientFor(outer, FFrame));
}

bool OuterSize::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FWindow) {
    switch (event->type()) {
      case QEvent::Show:
        FFrameChecks = 0;
        FWatchFrame.start(50);
        if (frameExtent(FWindow) != FFrame) apply();
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::WindowStateChange:
        if (frameExtent(FWindow) != FFrame) apply();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

void OuterSize::apply() {
  const QSize frame = frameExtent(FWindow);
  const QSize oldFrame = FFrame;
  FFrame = frame;
  if (FMinimum) FWindow->setMinimumSize(clientFor(*FMinimum, frame));
  if (FFixed) {
    FWindow->setFixedSize(clientFor(*FFixed, frame));
    return;
  }
  // A size the user chose stays; only the one set here follows the frame.
  if (FResizeTo && !(FWindow->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) &&
      FWindow->size() == clientFor(*FResizeTo, oldFrame)) {
    FWindow->resize(clientFor(*FResizeTo, frame));
  }
}

}  // namespace nullvane::ui
