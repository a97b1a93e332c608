#pragma once
// A window's control as a user or a screen reader reaches it: by the
// objectName the window gives it, of the class it should be. Only the
// window's own controls are searched, not those of the dialogs and windows it
// owns (the wizard has a "Label1" and a "Label2" of its own). A name that is
// missing, given twice or of another class is a fault of the window under
// test: it is printed with the control's and the window's names and thrown,
// rather than handed on as a null pointer to crash the test somewhere else.

#include <QByteArray>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QWidget>
#include <QtGlobal>
#include <stdexcept>
#include <string>

namespace nullvane::test {

namespace detail {

inline void collectControls(const QObject& parent, const QString& name, QList<QObject*>& found) {
  for (QObject* child : parent.children()) {
    const auto* widget = qobject_cast<const QWidget*>(child);
    // A pop-up menu is a window of its own too, but it is part of this one.
    if (widget != nullptr && widget->isWindow() && qobject_cast<const QMenu*>(widget) == nullptr) continue;
    if (child->objectName() == name) found << child;
    collectControls(*child, name, found);
  }
}

[[noreturn]] inline void controlFault(const QObject& window, const char* name, const std::string& what) {
  const std::string text = "control \"" + std::string(name) + "\" of window \"" +
                           window.objectName().toStdString() + "\": " + what;
  qCritical("%s", text.c_str());
  throw std::logic_error(text);
}

}  // namespace detail

template <class T>
T* control(const QObject& window, const char* name) {
  QList<QObject*> found;
  detail::collectControls(window, QString::fromLatin1(name), found);
  if (found.isEmpty()) detail::controlFault(window, name, "there is none by that name");
  if (found.size() > 1) detail::controlFault(window, name, "the name is given to more than one control");
  T* typed = qobject_cast<T*>(found.front());
  if (typed == nullptr)
    detail::controlFault(window, name,
                         std::string("it is a ") + found.front()->metaObject()->className() + ", not a " +
                             T::staticMetaObject.className());
  return typed;
}

}  // namespace nullvane::test
