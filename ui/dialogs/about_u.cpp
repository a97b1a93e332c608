/*
 * Builds one dialog with all its controls at a design size of 396 x 232 and then switches it
 * between two shapes. Each Prepare method sets frame, outer size, caption and the memo's
 * visibility, and ends in layoutAnchored, which places the controls that follow the window's size;
 * resizeEvent uses the same layout. The Show methods prepare a shape, put the focus on OK and run
 * the dialog modally. Two plain labels act as links through the event filter, which turns clicks
 * and keys into calls that open the address.
 */
#include "ui/dialogs/about_u.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

#include "ui/core/help_addresses.h"
#include "ui/toolkit/pictures.h"
#include "ui/toolkit/window_fonts.h"

namespace nullvane {

using namespace nullvane::ui;

namespace {

// The picture is asked for at twice the size of its place, 194 x 210 for a 97 x 105 box, and
// scaled into it by the label, which leaves detail for high-density screens.
QLabel* pictureLabel(QWidget* parent, Picture which, QRect place) {
  auto* label = new QLabel(parent);
  label->setGeometry(place);
  label->setScaledContents(true);
  label->setPixmap(picture(which, place.size() * 2));
  return label;
}

QLabel* linkLabel(QWidget* parent, const QString& text, QPoint at) {
  auto* label = new QLabel(text, parent);
  label->setFont(sansFont(8));
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, Qt::blue);
  label->setPalette(pal);
  label->setCursor(Qt::PointingHandCursor);
  // A link a keyboard user reaches with Tab and follows with Return or Space;
  // it is underlined while it has the focus.
  label->setFocusPolicy(Qt::StrongFocus);
  label->move(at);
  // Comes after the font and text are set, because the size is worked out from them.
  label->adjustSize();
  return label;
}

}  // namespace

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmAbout"));
  setFont(sansFont(8));
  setModal(true);

  Shape1 = new QFrame(this);
  Shape1->setObjectName(QStringLiteral("Shape1"));
  Shape1->setFrameStyle(QFrame::Box | QFrame::Plain);
  Shape1->setLineWidth(1);
  // A child widget doesn't fill its own background by default; without this the white set below
  // would not be painted.
  Shape1->setAutoFillBackground(true);
  {
    QPalette pal = Shape1->palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    Shape1->setPalette(pal);
  }

  Label6 = new QLabel(QStringLiteral("Nullvane v1.5"), this);
  {
    QFont f = sansFontPx(24);
    f.setBold(true);
    Label6->setFont(f);
  }
  Label6->move(108, 9);
  Label6->adjustSize();

  Label5 = linkLabel(this, homePageAddress(), {151, 42});
  Label8 = linkLabel(this, contactMailAddress(), {144, 54});
  // QLabel has no clicked signal, so the dialog watches the events of both links itself.
  Label5->installEventFilter(this);
  Label8->installEventFilter(this);

  Label3 = new QLabel(this);
  Label3->setFont(serifFont(8));
  Label3->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Three short lines that fit the fixed 132-pixel box; the maker is named
  // in full in the licence view.
  Label3->setText(QStringLiteral("Copyright (C) %1\nReleased %2\nGNU GPL v3 or later")
                      .arg(copyrightYear(), releaseDate()));
  Label3->setToolTip(QStringLiteral("Copyright (C) %1 %2").arg(copyrightYear(), makerName()));
  Label3->setGeometry(127, 74, 132, 39);

  Image1 = pictureLabel(this, Picture::HardDisk, {8, 64, 97, 105});
  Image2 = pictureLabel(this, Picture::UsbStick, {272, 56, 113, 113});
  Image3 = pictureLabel(this, Picture::GplV3Logo, {160, 128, 73, 33});
  Image1->setAccessibleName(QStringLiteral("Hard disk"));
  Image2->setAccessibleName(QStringLiteral("USB stick"));
  Image3->setAccessibleName(QStringLiteral("GNU GPL v3"));

  Bevel1 = new QFrame(this);
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Bevel1->setGeometry(32, 176, 332, 17);
  Bevel1->setContentsMargins(0, 0, 0, 0);

  btnOk = new QPushButton(QStringLiteral("OK"), this);
  btnOk->setObjectName(QStringLiteral("btnOk"));
  btnOk->setGeometry(155, 191, 89, 25);
  btnOk->setDefault(true);
  connect(btnOk, &QPushButton::clicked, this, &TfrmAbout::btnOkClick);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setFont(sansFontPx(13));
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setPlainText(licenceLines().join(QLatin1Char('\n')));
  Memo1->setAccessibleName(QStringLiteral("Licence"));
  // The bottom 63 pixels stay free for the rule and the OK button. At design height the memo ends
  // at 232 - 63 = 169, which is also where the two large pictures end.
  Memo1->setGeometry(0, 0, kDesignWidth, kDesignHeight - 63);
  Memo1->hide();

  // Each call places its second widget right after the first, so the chain is built front to back.
  // The hidden memo is passed over in the About box.
  setTabOrder(btnOk, Memo1);
  setTabOrder(Memo1, Label5);
  setTabOrder(Label5, Label8);
  // The Bevel1 rule sits along the top edge of its box.
  Bevel1->setFixedHeight(17);

  resize(kDesignWidth, kDesignHeight);
  // Must exist before PrepareAboutBox, whose call to setFrame uses it. The controls must exist by
  // then too, since layoutAnchored moves them.
  FOuterSize = new ui::OuterSize(this);
  PrepareAboutBox();
}

// Applies the window flags and the outer size of one shape. A fixed frame gets no minimise and
// maximise buttons and can't be resized.
void TfrmAbout::setFrame(bool fixed, int width, int height) {
  FFixedFrame = fixed;
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (!fixed) flags |= Qt::WindowMinMaxButtonsHint;
  // Read before the flags change, because setWindowFlags hides a visible window; it is shown again
  // at the end.
  const bool wasVisible = isVisible();
  setWindowFlags(flags);
  if (fixed) {
    FOuterSize->setFixed(QSize(width, height));
  } else {
    // The About box's fixed size is given up before the licence view's size is asked for.
    FOuterSize->clearFixed();
    setSizeGripEnabled(false);
    FOuterSize->resizeTo(QSize(width, height));
  }
  if (wasVisible) show();
}

void TfrmAbout::PrepareAboutBox() {
  // A licence view left maximised must return to the normal state before the fixed size is
  // applied.
  setWindowState(Qt::WindowNoState);
  setFrame(true, kAboutWidth, kAboutHeight);
  Memo1->hide();
  setWindowTitle(QStringLiteral("About"));
  layoutAnchored();
}

void TfrmAbout::PrepareLicenceView() {
  // The window state is left alone: a licence view the user maximised opens
  // maximised again.
  const Qt::WindowStates state = windowState();
  setFrame(false, kLicenceWidth, kLicenceHeight);
  // Put back only after setFrame has changed the flags and the size.
  setWindowState(state);
  Memo1->show();
  // The About box's labels and pictures are not hidden in this view; the memo has to lie on top to
  // cover them.
  Memo1->raise();
  setWindowTitle(QStringLiteral("Licence"));
  layoutAnchored();
}

void TfrmAbout::ShowAboutBox() {
  PrepareAboutBox();
  // The dialog can be shown again and again, and the focus may have been left on a link or the
  // memo.
  btnOk->setFocus();
  exec();
}

void TfrmAbout::ShowLicenceView() {
  PrepareLicenceView();
  btnOk->setFocus();
  exec();
}

// The rule's top stays 232 - 176 = 56 pixels above the bottom edge and the button's 232 - 191 =
// 41. The horizontal offsets from the centre come to 32 + 166 - 198 = 0 and 155 + 44 - 198 = 1,
// with 89 / 2 rounded down.
void TfrmAbout::layoutAnchored() {
  const int w = width();
  const int h = height();
  Shape1->setGeometry(0, 0, w, h);
  Shape1->lower();
  // Anchored to the bottom only: same distance from the bottom, the same
  // offset of the centre from the middle as at design size.
  Bevel1->move((w - Bevel1->width()) / 2 + (32 + 332 / 2 - kDesignWidth / 2),
               h - (kDesignHeight - 176));
  btnOk->move((w - btnOk->width()) / 2 + (155 + 89 / 2 - kDesignWidth / 2),
              h - (kDesignHeight - 191));
  // The memo ends 7 pixels above the rule (63 - 56). A window lower than 63 pixels gives it height
  // 0, not a negative one.
  Memo1->setGeometry(0, 0, w, std::max(0, h - 63));
}

void TfrmAbout::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  layoutAnchored();
}

void TfrmAbout::keyPressEvent(QKeyEvent* event) {
  // Escape does not close this dialog; only "OK" (or the close box) does.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  // The base class lets Return and Enter press the default button, OK.
  QDialog::keyPressEvent(event);
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
  // Only the underline is changed here; the focus event still goes on to the base class and the
  // label.
  if ((watched == Label5 || watched == Label8) &&
      (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    auto* link = static_cast<QLabel*>(watched);
    QFont face = link->font();
    face.setUnderline(event->type() == QEvent::FocusIn);
    link->setFont(face);
  }
  if (event->type() == QEvent::KeyPress && (watched == Label5 || watched == Label8)) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
      if (watched == Label5) Label5Click();
      else Label8Click();
      // Consumed here, since Return would otherwise travel up to the dialog and press OK.
      return true;
    }
  }
  // The type is tested before the cast, as only mouse events may be read as QMouseEvent. Other
  // buttons fall through to the base class.
  if (event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (watched == Label5) {
      Label5Click();
      return true;
    }
    if (watched == Label8) {
      Label8Click();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmAbout::Label5Click() { QDesktopServices::openUrl(QUrl(homePageAddress())); }

void TfrmAbout::Label8Click() {
  QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + contactMailAddress()));
}

void TfrmAbout::btnOkClick() { accept(); }

}  // namespace nullvane
