#pragma once
// DCDrive: the viewer's hidden drive selector. It holds the bound drive
// letter in lower case and reports a change only for the first letter bound
// or for a letter that differs, ignoring case, from the bound one.

#include <QComboBox>

namespace nullvane {

class DriveSelector : public QComboBox {
  Q_OBJECT

 public:
  explicit DriveSelector(QWidget* parent = nullptr);

  // Lower case; 0 while nothing is bound.
  char drive() const { return drive_; }
  // Letters outside A..Z (either case) are ignored.
  void setDrive(char letter);

 signals:
  void driveChanged();

 private:
  char drive_ = 0;
};

}  // namespace nullvane
