/*
 * Turns picture values, list positions and drive kinds into icons. Lookups of bundled pictures go
 * through one helper, which registers the resources before building the path from a bare name.
 * Only drive icons ask the desktop's theme first, handing the bundled picture along as the
 * fallback.
 */
#include "ui/toolkit/pictures.h"

#include <QString>

// Resources of a static library are only linked in when something names
// them; this function does, and must live outside any namespace.
static void initNullvanePictures() { Q_INIT_RESOURCE(nullvane_pictures); }

namespace nullvane::ui {
namespace {

void ensureResources() {
  // A local static is initialised once, even with several threads, so later calls cost next to
  // nothing.
  static const bool done = [] {
    initNullvanePictures();
    return true;
  }();
  (void)done;
}

QIcon bundled(const char* name) {
  ensureResources();
  return QIcon(QStringLiteral(":/nullvane/pictures/%1.svg").arg(QLatin1String(name)));
}

const char* pictureName(Picture which) {
  switch (which) {
    case Picture::HardDisk: return "harddisk";
    case Picture::UsbStick: return "usbstick";
    case Picture::ExternalDrive: return "externaldrive";
    case Picture::Floppy: return "floppy";
    case Picture::MemoryCard: return "memorycard";
    case Picture::GplV3Logo: return "gplv3";
    case Picture::Application: return "nullvane";
    case Picture::SmallDrive: return "drive";
    case Picture::SmallInformation: return "info";
  }
  // Reached only by a value outside the enumeration, which still gets a picture.
  return "drive";
}

}  // namespace

QIcon toolBarPicture(int index) {
  // The order is the index callers use, so it must match the list in the header.
  static const char* const names[kToolBarPictureCount] = {
      "drive", "format", "help", "settings", "info", "view", "close", "warning", "refresh", "stop"};
  if (index < 0 || index >= kToolBarPictureCount) return {};
  return bundled(names[index]);
}

QIcon taskLogIcon(int index) {
  // Any index other than the warning's gives the information picture.
  return bundled(index == kTaskLogWarning ? "warning" : "info");
}

QIcon pictureIcon(Picture which) { return bundled(pictureName(which)); }

QPixmap picture(Picture which, QSize size) { return pictureIcon(which).pixmap(size); }

QIcon applicationIcon() { return bundled("nullvane"); }

QIcon driveIcon(DriveType type, bool floppy) {
  // The floppy flag outranks the drive type, so it is tested first.
  if (floppy) return QIcon::fromTheme(QStringLiteral("media-floppy"), bundled("floppy"));
  switch (type) {
    case DriveType::Removable:
      return QIcon::fromTheme(QStringLiteral("drive-removable-media"), bundled("usbstick"));
    case DriveType::RamDisk:
      return QIcon::fromTheme(QStringLiteral("media-flash"), bundled("memorycard"));
    case DriveType::Fixed:
      return QIcon::fromTheme(QStringLiteral("drive-harddisk"), bundled("harddisk"));
    default:
      return QIcon::fromTheme(QStringLiteral("drive-harddisk-usb"), bundled("externaldrive"));
  }
}

}  // namespace nullvane::ui
