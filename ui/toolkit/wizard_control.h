#pragma once
// A wizard control: interior pages with a header band, a route map down
// the left side and a button bar along the bottom.
//
// Pages can be taken out of use; such pages are skipped in both directions,
// never become active and are left off the route map. A click on a
// navigation button runs, in this order:
//   1. the active page's own handler for that button, with a Stop flag that
//      starts false; if it sets Stop nothing else happens;
//   2. the wizard-wide handler for that button;
//   3. the button's move: Next to the next page in use, Back to the previous
//      one; Finish does not move; Cancel emits cancelled().
// Back is disabled on the first page in use. Enter presses Next where it is
// shown and enabled, else Finish; Escape presses Cancel.

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <functional>

namespace nullvane {

enum class WizardButton { Back = 0x1, Next = 0x2, Finish = 0x4, Cancel = 0x8 };
Q_DECLARE_FLAGS(WizardButtons, WizardButton)
Q_DECLARE_OPERATORS_FOR_FLAGS(WizardButtons)

class WizardControl;

class WizardPage : public QWidget {
  Q_OBJECT

 public:
  using PageHandler = std::function<void(bool& stop)>;

  static constexpr int kHeaderHeight = 70;

  WizardPage(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

  QString title() const { return title_->text(); }
  QString subtitle() const { return subtitle_->text(); }
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  // The page's own area below the header band; controls go here.
  QWidget* content() const { return content_; }

  bool inUse() const { return inUse_; }
  void setInUse(bool inUse);

  WizardButtons shownButtons() const { return shownButtons_; }
  void setShownButtons(WizardButtons buttons);

  // A page whose required choice is missing keeps Next and Finish disabled.
  void setCanLeave(bool canLeave);
  bool canLeave() const { return canLeave_; }

  void setHandler(WizardButton button, PageHandler handler);
  const PageHandler& handler(WizardButton button) const;

 signals:
  void inUseChanged();
  void buttonsChanged();

 private:
  QWidget* header_;
  QLabel* title_;
  QLabel* subtitle_;
  QWidget* content_;
  bool inUse_ = true;
  bool canLeave_ = true;
  WizardButtons shownButtons_ = WizardButton::Back | WizardButton::Next | WizardButton::Cancel;
  PageHandler backHandler_, nextHandler_, finishHandler_, cancelHandler_;
};

// The list of pages in use, the active one marked. Clicks do nothing. To a
// screen reader it is a list of the steps, the current one selected.
class WizardRouteMap : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRowHeight = 30;

  explicit WizardRouteMap(WizardControl& wizard, QWidget* parent = nullptr);
  // The titles it shows, top to bottom, and which of them is marked.
  QStringList rowTitles() const;
  int activeRow() const;
  // Where row `row` is drawn.
  QRect rowRect(int row) const;
  // Repaints, and tells a screen reader that the steps or the current one changed.
  void stepsChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  WizardControl& wizard_;
};

class WizardControl : public QWidget {
  Q_OBJECT

 public:
  using WizardHandler = std::function<void()>;

  static constexpr int kButtonBarHeight = 42;
  static constexpr int kRouteMapWidth = 153;

  explicit WizardControl(QWidget* parent = nullptr);

  // Pages are shown in the order they are added; the wizard owns them.
  void addPage(WizardPage* page);
  const QList<WizardPage*>& pages() const { return pages_; }

  WizardPage* activePage() const { return active_; }
  // Ignored for a page out of use.
  void setActivePage(WizardPage* page);
  void selectFirstPage();

  WizardPage* firstPageInUse() const;
  WizardPage* lastPageInUse() const;
  WizardPage* nextPageInUse(const WizardPage* from) const;
  WizardPage* previousPageInUse(const WizardPage* from) const;

  void setHandler(WizardButton button, WizardHandler handler);

  QPushButton* button(WizardButton which) const;
  WizardRouteMap* routeMap() const { return routeMap_; }

  // Runs the three steps of a click; what the buttons and keys do.
  void clickButton(WizardButton which);

 signals:
  void activePageChanged(nullvane::WizardPage* page);
  void cancelled();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void updateButtons();
  void pageInUseChanged(WizardPage* page);

  QList<WizardPage*> pages_;
  QPointer<WizardPage> active_;
  WizardRouteMap* routeMap_;
  QStackedWidget* stack_;
  QFrame* buttonBar_;
  QPushButton* back_;
  QPushButton* next_;
  QPushButton* finish_;
  QPushButton* cancel_;
  WizardHandler backHandler_, nextHandler_, finishHandler_, cancelHandler_;
};

}  // namespace nullvane
