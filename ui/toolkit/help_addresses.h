#pragma once
// The outside addresses and the maker's facts, set at build time
// (NULLVANE_HOME_PAGE, NULLVANE_CONTACT_MAIL, ... in ui/toolkit/help_settings.cmake),
// and the licence text shown by the About dialog.

#include <QString>
#include <QStringList>

namespace nullvane::ui {

QString homePageAddress();
// The home page's site + "/user_guide.php".
QString userGuideAddress();
QString contactMailAddress();
QString copyrightYear();
QString makerName();
QString releaseDate();

// The licence view's lines: the program notice filled in, an empty line,
// then the GNU GPL v3 appendix from the notice's first paragraph to its end.
QStringList licenceLines();

}  // namespace nullvane::ui
