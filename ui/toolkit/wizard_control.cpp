#include "ui/toolkit/wizard_control.h"

#include <QAccessible>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/toolkit/window_fonts.h"

namespace nullvane {
namespace {

const QColor kRouteMapBackground(0, 0, 64);

}  // namespace

// ---- WizardPage ----

WizardPage::WizardPage(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent),
      header_(new QWidget(this)),
      title_(new QLabel(title, header_)),
      subtitle_(new QLabel(subtitle, header_)),
      content_(new QWidget(this)) {
  header_->setObjectName(QStringLiteral("HeaderBand"));
  header_->setFixedHeight(kHeaderHeight);
  // A plain child widget does not fill its own background, so without this the white set below
  // would not show. The black text colour goes with it, keeping the labels readable under a dark
  // palette.
  header_->setAutoFillBackground(true);
  QPalette band = header_->palette();
  band.setColor(QPalette::Window, Qt::white);
  band.setColor(QPalette::WindowText, Qt::black);
  header_->setPalette(band);

  // 12 points come out as 16 pixels at 96 dots per inch.
  QFont titleFont = ui::sansFont(12);
  titleFont.setBold(true);
  title_->setFont(titleFont);

  auto* headerLayout = new QVBoxLayout(header_);
  headerLayout->setContentsMargins(16, 10, 16, 8);
  headerLayout->setSpacing(4);
  headerLayout->addWidget(title_);
  headerLayout->addWidget(subtitle_);
  headerLayout->addStretch(1);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(header_);
  layout->addWidget(line);
  layout->addWidget(content_, 1);
}

void WizardPage::setInUse(bool inUse) {
  if (inUse_ == inUse) return;
  // Stored before the signal, because the wizard's slot reads inUse() to decide what to do.
  inUse_ = inUse;
  emit inUseChanged();
}

void WizardPage::setShownButtons(WizardButtons buttons) {
  shownButtons_ = buttons;
  emit buttonsChanged();
}

void WizardPage::setCanLeave(bool canLeave) {
  if (canLeave_ == canLeave) return;
  canLeave_ = canLeave;
  emit buttonsChanged();
}

// Replaces the earlier handler; an empty function removes it, since clickButton tests before
// calling.
void WizardPage::setHandler(WizardButton button, PageHandler handler) {
  switch (button) {
    case WizardButton::Back: backHandler_ = std::move(handler); break;
    case WizardButton::Next: nextHandler_ = std::move(handler); break;
    case WizardButton::Finish: finishHandler_ = std::move(handler); break;
    case WizardButton::Cancel: cancelHandler_ = std::move(handler); break;
  }
}

const WizardPage::PageHandler& WizardPage::handler(WizardButton button) const {
  switch (button) {
    case WizardButton::Back: return backHandler_;
    case WizardButton::Next: return nextHandler_;
    case WizardButton::Finish: return finishHandler_;
    case WizardButton::Cancel: break;
  }
  return cancelHandler_;
}

// ---- WizardRouteMap ----

WizardRouteMap::WizardRouteMap(WizardControl& wizard, QWidget* parent) : QWidget(parent), wizard_(wizard) {
  setFixedWidth(WizardControl::kRouteMapWidth);
  // Tells Qt not to erase the area first, so paintEvent must cover the whole rectangle, as its
  // first fill does.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

QStringList WizardRouteMap::rowTitles() const {
  QStringList titles;
  for (const WizardPage* page : wizard_.pages()) {
    if (page->inUse()) titles.append(page->title());
  }
  return titles;
}

// Counts only pages in use, the same ones rowTitles lists, so the result indexes that list. With
// pages A, B and C, B out of use and C active, it is 1. Without an active page it is -1, which
// matches no row when painting.
int WizardRouteMap::activeRow() const {
  int row = 0;
  for (const WizardPage* page : wizard_.pages()) {
    if (!page->inUse()) continue;
    if (page == wizard_.activePage()) return row;
    ++row;
  }
  return -1;
}

namespace {
constexpr int kRouteMapTop = 12;
}  // namespace

QRect WizardRouteMap::rowRect(int row) const { return {0, kRouteMapTop + row * kRowHeight, width(), kRowHeight}; }

void WizardRouteMap::stepsChanged() {
  update();
  if (!QAccessible::isActive()) return;
  QAccessibleEvent steps(this, QAccessible::ObjectReorder);
  QAccessible::updateAccessibility(&steps);
  QAccessibleEvent description(this, QAccessible::DescriptionChanged);
  QAccessible::updateAccessibility(&description);
}

void WizardRouteMap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kRouteMapBackground);
  painter.setRenderHint(QPainter::Antialiasing);
  const QStringList titles = rowTitles();
  const int active = activeRow();
  const int top = kRouteMapTop;
  const int dotX = 18;
  const int dot = 10;
  // The line linking the nodes, behind them.
  if (titles.size() > 1) {
    painter.setPen(QPen(QColor(128, 128, 192), 1));
    const int first = top + kRowHeight / 2;
    const int last = top + (static_cast<int>(titles.size()) - 1) * kRowHeight + kRowHeight / 2;
    painter.drawLine(dotX, first, dotX, last);
  }
  for (int i = 0; i < titles.size(); ++i) {
    const QRect row = rowRect(i);
    const bool isActive = i == active;
    if (isActive) painter.fillRect(row.adjusted(4, 2, -4, -2), QColor(32, 32, 112));
    const QRectF node(dotX - dot / 2.0, row.center().y() - dot / 2.0 + 0.5, dot, dot);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(isActive ? QBrush(Qt::white) : QBrush(kRouteMapBackground));
    painter.drawEllipse(node);
    QFont f = font();
    f.setBold(isActive);
    painter.setFont(f);
    painter.setPen(Qt::white);
    painter.drawText(row.adjusted(dotX + dot, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     titles.at(i));
  }
}

// ---- WizardControl ----

WizardControl::WizardControl(QWidget* parent)
    : QWidget(parent),
      routeMap_(new WizardRouteMap(*this, this)),
      stack_(new QStackedWidget(this)),
      buttonBar_(new QFrame(this)),
      back_(new QPushButton(tr("< &Back"), buttonBar_)),
      next_(new QPushButton(tr("&Next >"), buttonBar_)),
      finish_(new QPushButton(tr("&Finish"), buttonBar_)),
      cancel_(new QPushButton(tr("Cancel"), buttonBar_)) {
  routeMap_->setObjectName(QStringLiteral("JvWizardRouteMapNodes1"));
  back_->setObjectName(QStringLiteral("BackButton"));
  next_->setObjectName(QStringLiteral("NextButton"));
  finish_->setObjectName(QStringLiteral("FinishButton"));
  cancel_->setObjectName(QStringLiteral("CancelButton"));

  buttonBar_->setFixedHeight(kButtonBarHeight);
  buttonBar_->setFrameShape(QFrame::NoFrame);
  auto* barLayout = new QHBoxLayout(buttonBar_);
  barLayout->setContentsMargins(8, 0, 8, 0);
  barLayout->setSpacing(6);
  // The leading stretch takes the spare width and pushes the buttons to the right edge.
  barLayout->addStretch(1);
  for (QPushButton* b : {back_, next_, finish_, cancel_}) {
    // Enter is the wizard's, not the focused button's (see keyPressEvent).
    b->setAutoDefault(false);
    b->setFixedSize(75, 25);
    barLayout->addWidget(b);
  }
  // The index is looked up because the stretch occupies a slot as well: Cancel is at 4, not 3.
  barLayout->insertSpacing(barLayout->indexOf(cancel_), 6);

  auto* separator = new QFrame(this);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(routeMap_, 0, 0);
  layout->addWidget(stack_, 0, 1);
  layout->addWidget(separator, 1, 0, 1, 2);
  layout->addWidget(buttonBar_, 2, 0, 1, 2);
  // Row 0 and column 1 meet at the page stack, so it gets the extra space when the window grows.
  layout->setRowStretch(0, 1);
  layout->setColumnStretch(1, 1);

  connect(back_, &QPushButton::clicked, this, [this] { clickButton(WizardButton::Back); });
  connect(next_, &QPushButton::clicked, this, [this] { clickButton(WizardButton::Next); });
  connect(finish_, &QPushButton::clicked, this, [this] { clickButton(WizardButton::Finish); });
  connect(cancel_, &QPushButton::clicked, this, [this] { clickButton(WizardButton::Cancel); });
  // No page exists yet, so this leaves Cancel as the only button shown.
  updateButtons();
}

void WizardControl::addPage(WizardPage* page) {
  pages_.append(page);
  stack_->addWidget(page);
  connect(page, &WizardPage::inUseChanged, this, [this, page] { pageInUseChanged(page); });
  connect(page, &WizardPage::buttonsChanged, this, [this, page] {
    if (page == active_) updateButtons();
  });
  if (!active_ && page->inUse()) setActivePage(page);
  routeMap_->stepsChanged();
}

void WizardControl::setActivePage(WizardPage* page) {
  if (!page || !page->inUse() || !pages_.contains(page)) return;
  const bool changed = page != active_;
  active_ = page;
  stack_->setCurrentWidget(page);
  updateButtons();
  routeMap_->stepsChanged();
  if (changed) emit activePageChanged(page);
}

void WizardControl::selectFirstPage() {
  if (WizardPage* first = firstPageInUse()) {
    setActivePage(first);
  } else {
    active_ = nullptr;
    updateButtons();
    routeMap_->stepsChanged();
  }
}

WizardPage* WizardControl::firstPageInUse() const {
  for (WizardPage* page : pages_) {
    if (page->inUse()) return page;
  }
  return nullptr;
}

WizardPage* WizardControl::lastPageInUse() const {
  for (auto it = pages_.crbegin(); it != pages_.crend(); ++it) {
    if ((*it)->inUse()) return *it;
  }
  return nullptr;
}

WizardPage* WizardControl::nextPageInUse(const WizardPage* from) const {
  qsizetype i = pages_.indexOf(const_cast<WizardPage*>(from));
  // Needed because the loop starts one further on: for a null or unknown page, -1 would become 0
  // and the search would return the first page in use.
  if (i < 0) return nullptr;
  for (++i; i < pages_.size(); ++i) {
    if (pages_.at(i)->inUse()) return pages_.at(i);
  }
  return nullptr;
}

WizardPage* WizardControl::previousPageInUse(const WizardPage* from) const {
  qsizetype i = pages_.indexOf(const_cast<WizardPage*>(from));
  // No check is needed in this direction: -1 for an unknown page becomes -2, the loop does not run
  // and the result is null.
  for (--i; i >= 0; --i) {
    if (pages_.at(i)->inUse()) return pages_.at(i);
  }
  return nullptr;
}

void WizardControl::setHandler(WizardButton button, WizardHandler handler) {
  switch (button) {
    case WizardButton::Back: backHandler_ = std::move(handler); break;
    case WizardButton::Next: nextHandler_ = std::move(handler); break;
    case WizardButton::Finish: finishHandler_ = std::move(handler); break;
    case WizardButton::Cancel: cancelHandler_ = std::move(handler); break;
  }
}

QPushButton* WizardControl::button(WizardButton which) const {
  switch (which) {
    case WizardButton::Back: return back_;
    case WizardButton::Next: return next_;
    case WizardButton::Finish: return finish_;
    case WizardButton::Cancel: break;
  }
  return cancel_;
}

// The page is remembered before the handlers run, so the move starts from the page that was
// clicked, whichever one a handler makes active. The QPointer turns null if a handler deletes the
// page, and the move is then skipped.
void WizardControl::clickButton(WizardButton which) {
  QPointer<WizardPage> page = active_;
  if (page) {
    bool stop = false;
    if (const auto& own = page->handler(which)) own(stop);
    if (stop) return;
  }
  const WizardHandler& wide = which == WizardButton::Back     ? backHandler_
                              : which == WizardButton::Next   ? nextHandler_
                              : which == WizardButton::Finish ? finishHandler_
                                                              : cancelHandler_;
  if (wide) wide();
  switch (which) {
    case WizardButton::Next:
      // The target is looked up after both handlers, so they can still take pages in or out of use
      // to steer the route. With A, B and C, a handler on A that takes B out of use makes Next go
      // to C.
      if (page) setActivePage(nextPageInUse(page));
      break;
    case WizardButton::Back:
      if (page) setActivePage(previousPageInUse(page));
      break;
    case WizardButton::Finish:
      break;
    case WizardButton::Cancel:
      emit cancelled();
      break;
  }
}

void WizardControl::keyPressEvent(QKeyEvent* event) {
  // Tests isHidden() rather than isVisible(), which is also false while a parent is not shown;
  // what counts is whether updateButtons hid the button.
  const auto pressable = [](const QPushButton* b) { return !b->isHidden() && b->isEnabled(); };
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (pressable(next_)) {
        next_->click();
      } else if (pressable(finish_)) {
        finish_->click();
      }
      // Accepted even when neither button can be pressed, so Enter does not travel on to an
      // enclosing dialog and set off its default button.
      event->accept();
      return;
    case Qt::Key_Escape:
      if (pressable(cancel_)) {
        cancel_->click();
        event->accept();
        return;
      }
      // When Cancel cannot be pressed, Escape goes to the base class and from there may reach the
      // parent widget.
      break;
    default:
      break;
  }
  QWidget::keyPressEvent(event);
}

void WizardControl::updateButtons() {
  // Without an active page only Cancel is shown, and the tests below disable the other three.
  const WizardPage* page = active_;
  const WizardButtons shown = page ? page->shownButtons() : WizardButtons(WizardButton::Cancel);
  back_->setVisible(shown.testFlag(WizardButton::Back));
  next_->setVisible(shown.testFlag(WizardButton::Next));
  finish_->setVisible(shown.testFlag(WizardButton::Finish));
  cancel_->setVisible(shown.testFlag(WizardButton::Cancel));
  const bool canLeave = page && page->canLeave();
  // Depends on the whole page list, so it has to be worked out again when any page enters or
  // leaves use.
  back_->setEnabled(page && page != firstPageInUse());
  next_->setEnabled(canLeave);
  finish_->setEnabled(canLeave);
  next_->setDefault(shown.testFlag(WizardButton::Next));
  // At most one of the two is the default button: Finish takes the role only where Next is not
  // shown.
  finish_->setDefault(!shown.testFlag(WizardButton::Next) && shown.testFlag(WizardButton::Finish));
}

void WizardControl::pageInUseChanged(WizardPage* page) {
  if (page == active_ && !page->inUse()) {
    selectFirstPage();
  } else if (!active_ && page->inUse()) {
    setActivePage(page);
  } else {
    updateButtons();  // the first page in use may have changed
  }
  routeMap_->stepsChanged();
}

}  // namespace nullvane
