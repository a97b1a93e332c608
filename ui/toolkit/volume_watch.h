#pragma once
// Tells when volumes have come or gone: a mount or unmount anywhere (the
// kernel flags /proc/self/mountinfo with POLLPRI on every change of the mount
// table, which an inotify watch would not see) and a block device node added
// or removed under /dev (a stick plugged in without being mounted). Bursts of
// changes are folded into one signal.

#include <QObject>
#include <QTimer>

class QFileSystemWatcher;
class QSocketNotifier;

namespace nullvane::ui {

class VolumeChangeWatcher : public QObject {
  Q_OBJECT

 public:
  explicit VolumeChangeWatcher(QObject* parent = nullptr);
  ~VolumeChangeWatcher() override;

  // True when the mount table could be watched.
  bool watchingMounts() const { return FMountInfoFd >= 0; }

 signals:
  void volumesChanged();

 private:
  void changed();

  int FMountInfoFd = -1;
  QSocketNotifier* FMountNotifier = nullptr;
  QFileSystemWatcher* FDeviceWatcher = nullptr;
  QTimer FSettle;
};

}  // namespace nullvane::ui
