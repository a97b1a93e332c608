#include "platform/hive/hive_watch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace nullvane::hive_file {
namespace {

// Changes of names in the folder: the file renamed into place (every writer
// of the hive replaces it so), created, edited, removed or moved away.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Changes of the file itself, whichever name they came through (a hard link,
// a symbolic link's target, a bind mount).
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// File systems whose files other machines change without a notice here.
bool notifiesEveryChange(const std::string& folder) {
  struct statfs facts {};
  if (statfs(folder.c_str(), &facts) != 0) return false;
  switch (static_cast<unsigned long>(facts.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case 0x7461636FUL:  // OCFS2
    case 0x01161970UL:  // GFS2
      return false;
    default:
      return true;
  }
}

}  // namespace

void HiveChangeWatch::stopTrusting() {
  trusted_ = false;
  ownReplacements_ = 0;
}

void HiveChangeWatch::startBeforeRead(const std::string& path) {
  stopTrusting();
  if (path.empty()) return;
  if (!inotify_) {
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return;  // no instance left for this user: read every time
  }
  const std::filesystem::path full(path);
  const std::string folder = full.has_parent_path() ? full.parent_path().string() : std::string(".");
  fileName_ = full.filename().string();
  // Watching the same folder again answers the same watch.
  folderWatch_ = inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents);
  if (folderWatch_ < 0 || !notifiesEveryChange(folder)) return;
  if (fileWatch_ >= 0) inotify_rm_watch(inotify_.get(), fileWatch_);
  fileWatch_ = inotify_add_watch(inotify_.get(), path.c_str(), kFileEvents);
  if (fileWatch_ < 0 && errno != ENOENT) return;  // no file yet: its creation is a notice of the folder
  // What is queued so far the read that follows sees.
  unchangedSinceRead();
  ownReplacements_ = 0;
  trusted_ = true;
}

bool HiveChangeWatch::unchangedSinceRead() {
  if (!inotify_) return false;
  bool changed = false;
  int renamedIn = 0;
  alignas(struct inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = read(inotify_.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // EAGAIN: all notices taken. Anything else: nothing can be relied on.
      if (got == 0 || errno != EAGAIN) changed = true;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        changed = true;
      } else if (event.wd == folderWatch_) {
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          changed = true;  // the folder itself went: watched again at the next read
        } else if (event.len > 0 && fileName_ == name) {
          if (event.mask & IN_MOVED_TO) {
            ++renamedIn;
          } else {
            changed = true;
          }
        }
      } else if (event.wd == fileWatch_) {
        changed = true;
      }
      // Notices of a file replaced since (our own rename's last word on the
      // file it replaced) concern no file that is read any more.
    }
  }
  // Each of our own replacements is one rename into place; one more is
  // another writer's, one fewer means a notice went missing.
  if (renamedIn != ownReplacements_) changed = true;
  ownReplacements_ = 0;
  if (changed) stopTrusting();
  return trusted_;
}

void HiveChangeWatch::replacedByUs(const std::string& path) {
  if (!trusted_) return;
  ++ownReplacements_;
  if (fileWatch_ >= 0) inotify_rm_watch(inotify_.get(), fileWatch_);
  fileWatch_ = inotify_add_watch(inotify_.get(), path.c_str(), kFileEvents);
  if (fileWatch_ < 0) stopTrusting();
}

}  // namespace nullvane::hive_file
