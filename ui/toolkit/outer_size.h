#pragma once
// Keeps a top-level window's outer size, frame included, at the sizes its
// design gives. Qt sizes a window by its client area, and the frame a window
// manager adds is known only once the window is shown (and may change when
// the frame does), so the client size is set again whenever the frame the
// window system reports differs from the one it was last computed with.

#include <QMargins>
#include <QObject>
#include <QSize>
#include <QTimer>
#include <optional>

class QWidget;

namespace nullvane::ui {

class OuterSize final : public QObject {
 public:
  explicit OuterSize(QWidget* window);

  // The frame the window system reports around the client area now; empty
  // before the window is shown or where there is no frame.
  static QSize frameExtent(const QWidget* window);
  // The same frame side by side (left, top, right, bottom); nullopt while
  // the window manager has declared none.
  static std::optional<QMargins> declaredFrameMargins(const QWidget* window);

  // The smallest outer size the user can give the window.
  void setMinimum(QSize outer);
  // A fixed outer size (a dialog border that cannot be resized).
  void setFixed(QSize outer);
  // Gives the window this outer size now and again when the frame becomes
  // known, unless the user has resized it in between.
  void resizeTo(QSize outer);
  // Forgets the fixed size: the window can be resized again.
  void clearFixed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply();
  static QSize clientFor(QSize outer, QSize frame);

  QWidget* FWindow;
  // The window system may add the frame without moving or resizing the
  // window, which Qt would report; for a short while after each showing the
  // frame is looked at again.
  QTimer FWatchFrame;
  int FFrameChecks = 0;
  QSize FFrame;
  std::optional<QSize> FMinimum;
  std::optional<QSize> FFixed;
  std::optional<QSize> FResizeTo;
};

}  // namespace nullvane::ui
