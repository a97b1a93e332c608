#include "ui/viewer/drive_selector.h"

#include "platform/core/ascii_case.h"

namespace nullvane {

DriveSelector::DriveSelector(QWidget* parent) : QComboBox(parent) { setEditable(false); }

void DriveSelector::setDrive(char letter) {
  letter = asciiLower(letter);
  if (letter < 'a' || letter > 'z') return;
  if (drive_ != 0 && drive_ == letter) return;
  drive_ = letter;
  clear();
  addItem(QString(QChar(letter)) + u':');
  setCurrentIndex(0);
  emit driveChanged();
}

}  // namespace nullvane
