#pragma once
// A one-section, flat header over a pane: a small picture and a caption.

#include <QIcon>
#include <QWidget>

class QLabel;

namespace nullvane::ui {

class HeaderBar : public QWidget {
  Q_OBJECT

 public:
  HeaderBar(const QIcon& icon, const QString& text, QWidget* parent = nullptr);
  QString text() const;

 private:
  QLabel* FIcon;
  QLabel* FText;
};

}  // namespace nullvane::ui
