#include "ui/toolkit/header_bar.h"

#include <QHBoxLayout>
#include <QLabel>

#include "ui/toolkit/window_fonts.h"

namespace nullvane::ui {

HeaderBar::HeaderBar(const QIcon& icon, const QString& text, QWidget* parent)
    : QWidget(parent), FIcon(new QLabel(this)), FText(new QLabel(text, this)) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xdd, 0xe4, 0xeb));
  pal.setColor(QPalette::WindowText, QColor(0x1b, 0x26, 0x31));
  setPalette(pal);
  setFixedHeight(20);
  FIcon->setPixmap(icon.pixmap(16, 16));
  FIcon->setFixedSize(16, 16);
  // The picture stands for what the caption says.
  FIcon->setAccessibleName(text.trimmed());
  FText->setFont(sansFont(8));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 1, 4, 1);
  layout->setSpacing(0);
  layout->addWidget(FIcon);
  layout->addWidget(FText, 1);
}

QString HeaderBar::text() const { return FText->text(); }

}  // namespace nullvane::ui
