#include "ui/core/volume_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QStringList>

namespace nullvane::ui {

VolumeChangeWatcher::VolumeChangeWatcher(QObject* parent) : QObject(parent) {
  FSettle.setSingleShot(true);
  FSettle.setInterval(250);
  connect(&FSettle, &QTimer::timeout, this, &VolumeChangeWatcher::volumesChanged);

  FMountInfoFd.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (FMountInfoFd) {
    // The kernel clears the flag when it reports it, so no re-read is needed.
    FMountNotifier = new QSocketNotifier(FMountInfoFd.get(), QSocketNotifier::Exception, this);
    connect(FMountNotifier, &QSocketNotifier::activated, this, &VolumeChangeWatcher::changed);
  }

  QStringList paths;
  for (const char* dir : {"/dev", "/dev/disk/by-id", "/dev/disk/by-uuid"})
    if (QDir(QString::fromLatin1(dir)).exists()) paths << QString::fromLatin1(dir);
  if (!paths.isEmpty()) {
    FDeviceWatcher = new QFileSystemWatcher(paths, this);
    connect(FDeviceWatcher, &QFileSystemWatcher::directoryChanged, this,
            &VolumeChangeWatcher::changed);
  }
}

VolumeChangeWatcher::~VolumeChangeWatcher() {
  delete FMountNotifier;
  FMountNotifier = nullptr;
}

// Starting a running timer begins its 250 ms again, so a burst is reported once, 250 ms after its
// last event.
void VolumeChangeWatcher::changed() { FSettle.start(); }

void VolumeChangeWatcher::watchFile(const QString& path) {
  const QFileInfo info(path);
  FWatchedFile = info.absoluteFilePath();
  FWatchedStamp = info.exists() ? info.lastModified() : QDateTime();
  // -1 stands for no file, so an empty file of size 0 that appears later still counts as a change.
  FWatchedSize = info.exists() ? info.size() : -1;
  // The folder may not exist before the first setting is saved.
  QDir().mkpath(info.absolutePath());
  delete FFileWatcher;
  FFileWatcher = new QFileSystemWatcher({info.absolutePath()}, this);
  connect(FFileWatcher, &QFileSystemWatcher::directoryChanged, this,
          &VolumeChangeWatcher::folderOfFileChanged);
}

void VolumeChangeWatcher::folderOfFileChanged() {
  // Lock and temporary files come and go beside the hive; only a new hive counts.
  const QFileInfo info(FWatchedFile);
  const QDateTime stamp = info.exists() ? info.lastModified() : QDateTime();
  const qint64 size = info.exists() ? info.size() : -1;
  if (stamp == FWatchedStamp && size == FWatchedSize) return;
  FWatchedStamp = stamp;
  FWatchedSize = size;
  changed();
}

}  // namespace nullvane::ui
