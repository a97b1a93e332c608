#pragma once
// The outside addresses and the maker's facts, set at build time
// (NULLVANE_HOME_PAGE, NULLVANE_CONTACT_MAIL, ... in cmake/HelpSettings.cmake),
// and the licence text shown by the About dialog.

#include <QString>
#include <QStringList>

namespace nullvane::ui {

QString homePageAddress();
// The user guide: the HTML guide installed with the program (a file: URL)
// when it is there, so that help works offline, the online guide otherwise.
QString userGuideAddress();
// The same for a program installed in `programFolder`; a program run from
// its build tree opens the guide built there when there is one.
QString userGuideAddressFor(const QString& programFolder);
// Where the build writes the guide.
QString builtUserGuidePath();
QString onlineUserGuideAddress();
QString contactMailAddress();
QString copyrightYear();
QString makerName();
QString releaseDate();

// The licence view's lines: the program notice filled in, an empty line,
// then the GNU GPL v3 appendix from the notice's first paragraph to its end.
QStringList licenceLines();

}  // namespace nullvane::ui
