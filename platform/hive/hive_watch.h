#pragma once
// Tells whether the hive file may have changed since it was last read,
// without reading it: the kernel's change notices (inotify) on the settings
// folder and on the file itself. A window or a job that asks for a value
// many times then reads the file once, and again only after someone changed
// it. Where notices cannot be relied on (no inotify left, a network or FUSE
// file system, whose other clients' changes the kernel never sees), every
// question counts as a change and the file is read as before.

#include <string>

#include "platform/core/unique_fd.h"

namespace nullvane::hive_file {

class HiveChangeWatch {
 public:
  HiveChangeWatch() = default;
  HiveChangeWatch(const HiveChangeWatch&) = delete;
  HiveChangeWatch& operator=(const HiveChangeWatch&) = delete;

  // To be called just before the file is read: from here on every change
  // to `path` is noticed. Notices that came before are dropped, since the
  // read that follows sees what they announced.
  void startBeforeRead(const std::string& path);
  // True only when notices are relied on and nothing but this object's own
  // replacements (replacedByUs) touched the file since the last read.
  bool unchangedSinceRead();
  // After this object's own rename of a new file over `path`: that rename
  // is expected among the notices, and the new file is the one watched.
  void replacedByUs(const std::string& path);

 private:
  void stopTrusting();

  UniqueFd inotify_;
  int folderWatch_ = -1;
  int fileWatch_ = -1;
  std::string fileName_;
  int ownReplacements_ = 0;
  bool trusted_ = false;
};

}  // namespace nullvane::hive_file
