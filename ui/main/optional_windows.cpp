/*
 * Passes calls on to the viewer and the settings dialog when their headers are compiled in;
 * without a header the matching function bodies are empty, and a null window is skipped.
 */
#include "ui/main/optional_windows.h"

#if NULLVANE_HAVE_VIEWER
#include "viewer/viewdisk_u.h"
#endif
#if __has_include("ui/dialogs/settings_u.h")
#include "ui/dialogs/settings_u.h"
// Follows from the header being found, while the viewer waits for a non-zero NULLVANE_HAVE_VIEWER.
#define NULLVANE_HAVE_SETTINGS 1
#endif

namespace nullvane {

void setViewerSuppressDriveChange([[maybe_unused]] TfrmViewDisk* viewer,
                                  [[maybe_unused]] bool suppress) {
#if NULLVANE_HAVE_VIEWER
  if (viewer != nullptr) viewer->SuppressDriveChange = suppress;
#endif
}

void bindViewerDrive([[maybe_unused]] TfrmViewDisk* viewer, [[maybe_unused]] char letter) {
#if NULLVANE_HAVE_VIEWER
  if (viewer != nullptr) viewer->bindDrive(letter);
#endif
}

void showViewerModally([[maybe_unused]] TfrmViewDisk* viewer) {
#if NULLVANE_HAVE_VIEWER
  if (viewer != nullptr) viewer->exec();
#endif
}

void showSettingsModally([[maybe_unused]] TfrmSettings* settings) {
#if defined(NULLVANE_HAVE_SETTINGS)
  if (settings != nullptr) settings->exec();
#endif
}

}  // namespace nullvane
