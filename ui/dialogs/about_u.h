#pragma once
// TfrmAbout: the About box and the licence view, one dialog in two shapes.
// The menu handler resizes, re-frames and re-captions the same window before
// each showing and shows or hides the memo that holds the licence text.

#include <QDialog>

#include "ui/toolkit/outer_size.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nullvane {

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  // Client area at design size.
  static constexpr int kDesignWidth = 396;
  static constexpr int kDesignHeight = 232;
  static constexpr int kAboutWidth = 393;
  static constexpr int kAboutHeight = 269;
  static constexpr int kLicenceWidth = 600;
  static constexpr int kLicenceHeight = 500;

  explicit TfrmAbout(QWidget* parent = nullptr);

  // Shape the dialog as the About box / the licence view (steps 1-5 of each).
  void PrepareAboutBox();
  void PrepareLicenceView();
  // Shape and show modally.
  void ShowAboutBox();
  void ShowLicenceView();

  // Open the home page / a new mail to the contact address.
  void Label5Click();
  void Label8Click();
  void btnOkClick();

  bool fixedFrame() const { return FFixedFrame; }

  QFrame* Shape1;
  QLabel* Label6;
  QLabel* Label5;
  QLabel* Label8;
  QLabel* Label3;
  QLabel* Image1;
  QLabel* Image2;
  QLabel* Image3;
  QFrame* Bevel1;
  QPushButton* btnOk;
  QPlainTextEdit* Memo1;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setFrame(bool fixed, int width, int height);
  void layoutAnchored();

  bool FFixedFrame = true;
  // The About box and the licence view have outer sizes (frame included).
  ui::OuterSize* FOuterSize = nullptr;
};

}  // namespace nullvane
