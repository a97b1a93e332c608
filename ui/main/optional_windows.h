#pragma once
// The main window's calls into the viewer and the settings dialog, in one
// place: each window is built by its own part of the program and joins the
// build when its library exists (NULLVANE_HAVE_VIEWER, NULLVANE_HAVE_SETTINGS).
// With a window absent (a build without it) its calls do nothing.

namespace nullvane {

class TfrmMain;
class TfrmViewDisk;
class TfrmSettings;

void setViewerSuppressDriveChange(TfrmViewDisk* viewer, bool suppress);
void bindViewerDrive(TfrmViewDisk* viewer, char letter);
void showViewerModally(TfrmViewDisk* viewer);
void showSettingsModally(TfrmSettings* settings);

}  // namespace nullvane
