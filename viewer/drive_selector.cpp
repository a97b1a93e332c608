/*
 * Shows the bound drive as the combo box's single entry, such as "c:", and stores the letter
 * before emitting driveChanged, so handlers read the new one.
 */
#include "viewer/drive_selector.h"

namespace nullvane {

DriveSelector::DriveSelector(QWidget* parent) : QComboBox(parent) { setEditable(false); }

void DriveSelector::setDrive(char letter) {
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter < 'a' || letter > 'z') return;
  if (drive_ != 0 && drive_ == letter) return;
  drive_ = letter;
  clear();
  addItem(QString(QChar(letter)) + u':');
  setCurrentIndex(0);
  emit driveChanged();
}

}  // namespace nullvane
