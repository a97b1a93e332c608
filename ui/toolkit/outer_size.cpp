#include "ui/toolkit/outer_size.h"

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <optional>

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

namespace {

// The frame an X11 window manager declares in _NET_FRAME_EXTENTS (left,
// right, top, bottom). Qt learns the frame only from a configure event and
// keeps what it learnt until the next one, so a frame the window manager
// finishes after Qt last looked would go unseen for as long as the window
// stands still; the property is the window manager's own word, always
// current. Empty where there is no X11 or the window manager sets no such
// property.
std::optional<QMargins> declaredMargins(const QWidget* window) {
  if (QGuiApplication::platformName() != QLatin1String("xcb") || !window->testAttribute(Qt::WA_WState_Created)) {
    return std::nullopt;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return std::nullopt;
  static const xcb_atom_t extents = [connection] {
    static const char kName[] = "_NET_FRAME_EXTENTS";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr);
    const xcb_atom_t found = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(atom);
    return found;
  }();
  if (extents == XCB_ATOM_NONE) return std::nullopt;
  const auto id = static_cast<xcb_window_t>(window->winId());
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, id, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
  std::optional<QMargins> frame;
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    frame = QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]), static_cast<int>(v[3]));
  }
  std::free(reply);
  return frame;
}

std::optional<QSize> declaredFrame(const QWidget* window) {
  const auto margins = declaredMargins(window);
  if (!margins) return std::nullopt;
  return QSize(margins->left() + margins->right(), margins->top() + margins->bottom());
}

}  // namespace

std::optional<QMargins> OuterSize::declaredFrameMargins(const QWidget* window) {
  if (!window->isVisible()) return std::nullopt;
  return declaredMargins(window);
}

QSize OuterSize::frameExtent(const QWidget* window) {
  if (window->isVisible()) {
    if (auto declared = declaredFrame(window)) return *declared;
  }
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
