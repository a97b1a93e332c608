#pragma once
// Tells when volumes have come or gone: a mount or unmount anywhere (the
// kernel flags /proc/self/mountinfo with POLLPRI on every change of the mount
// table, which an inotify watch would not see) and a block device node added
// or removed under /dev (a stick plugged in without being mounted). Bursts of
// changes are folded into one signal.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include "platform/core/unique_fd.h"

class QFileSystemWatcher;
class QSocketNotifier;

namespace nullvane::ui {

class VolumeChangeWatcher : public QObject {
  Q_OBJECT

 public:
  explicit VolumeChangeWatcher(QObject* parent = nullptr);
  ~VolumeChangeWatcher() override;

  // Also reports a change of this file: the hive that holds the image
  // drives, which another process (the command line tool) rewrites when it
  // attaches or detaches one. The file is replaced by a rename, so its folder
  // is watched and the file's own time stamp decides.
  void watchFile(const QString& path);

  // True when the mount table could be watched.
  bool watchingMounts() const { return FMountInfoFd.valid(); }

 signals:
  void volumesChanged();

 private:
  void changed();
  void folderOfFileChanged();

  UniqueFd FMountInfoFd;  // closed after the notifier on it is gone
  QSocketNotifier* FMountNotifier = nullptr;
  QFileSystemWatcher* FDeviceWatcher = nullptr;
  QFileSystemWatcher* FFileWatcher = nullptr;
  QString FWatchedFile;
  QDateTime FWatchedStamp;
  qint64 FWatchedSize = -1;
  QTimer FSettle;
};

}  // namespace nullvane::ui
