// The help menu of the main window's "Help" button; F1 runs its first entry.

#include <QDesktopServices>
#include <QUrl>

#include "ui/core/help_addresses.h"
#include "ui/dialogs/about_u.h"
#include "ui/main/Nullvaner_u.h"

namespace nullvane {

// The shell's answer is not examined: with no browser the program carries on.
void TfrmMain::Help1Click() { QDesktopServices::openUrl(QUrl(ui::userGuideAddress())); }

void TfrmMain::HomePage1Click() { QDesktopServices::openUrl(QUrl(ui::homePageAddress())); }

void TfrmMain::GNUGENERALPUBLICLICENSE1Click() {
  if (FAbout != nullptr) FAbout->ShowLicenceView();
}

void TfrmMain::About1Click() {
  if (FAbout != nullptr) FAbout->ShowAboutBox();
}

}  // namespace nullvane
