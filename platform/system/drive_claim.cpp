#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/system/drive_letters.h"
#include "platform/system/drives.h"
#include "platform/core/errno_text.h"
#include "platform/core/unique_fd.h"

namespace nullvane {

namespace {

// Shared by all users, as the claim must be: a root wipe and a user's wipe
// of the same image exclude each other. Sticky, so nobody removes another's
// lock file; a lock file another user made is opened read-only (flock needs
// no more), never created over.
std::string lockDirectory() {
  struct stat st {};
  if (stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && access("/run/lock", W_OK | X_OK) == 0) return "/run/lock";
  return "/tmp";
}

// "blk-8-17" / "img-2049-1234567": what the volume is, not what it is called.
std::optional<std::string> claimName(const struct stat& st) {
  char name[96];
  if (S_ISBLK(st.st_mode)) {
    std::snprintf(name, sizeof name, "nullvane-drive-blk-%u-%u.lock", major(st.st_rdev), minor(st.st_rdev));
  } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    std::snprintf(name, sizeof name, "nullvane-drive-img-%llu-%llu.lock", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
  } else {
    return std::nullopt;
  }
  return std::string(name);
}

std::string loopBackingFile(dev_t device) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(device), minor(device));
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The lock file goes with the claim, removed while still locked; a process
// that opened it just before checks after its own lock that the name still
// leads to the file it locked (takeLock), so no two ever hold one volume.
class LockFileClaim final : public VolumeAccess::Claim {
 public:
  ~LockFileClaim() override {
    for (auto& [fd, path] : held_) {
      unlink(path.c_str());  // another user's file in the sticky folder stays; that is harmless
      fd.reset();            // closing gives the lock up
    }
  }
  std::vector<std::pair<UniqueFd, std::string>> held_;
};

enum class Take { Taken, Busy, Failed };

Take takeLockOnce(const std::string& path, UniqueFd* held, std::string* why, bool* stale) {
  *stale = false;
  UniqueFd fd;
  for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
    // Open what is there first: in a sticky folder, creating over another
    // user's file is refused (protected_regular) even where opening it is not.
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd && errno == ENOENT) {
      fd.reset(open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd) fchmod(fd.get(), 0644);  // readable by every user whatever the umask
      if (!fd && errno == EEXIST) continue;
    }
    if (!fd) break;
  }
  if (!fd) {
    *why = "the lock file " + path + " cannot be opened: " + errnoText(errno);
    return Take::Failed;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "the lock file " + path + " is not a regular file";
    return Take::Failed;
  }
  int rc;
  do {
    rc = flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return Take::Busy;
    *why = "the lock file " + path + " cannot be locked: " + errnoText(err);
    return Take::Failed;
  }
  // Locked a file its holder had already removed: start again with the one there now.
  struct stat named {};
  if (stat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    *stale = true;
    return Take::Failed;
  }
  *held = std::move(fd);
  return Take::Taken;
}

Take takeLock(const std::string& path, UniqueFd* held, std::string* why) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    bool stale = false;
    const Take taken = takeLockOnce(path, held, why, &stale);
    if (!stale) return taken;
  }
  *why = "the lock file " + path + " keeps being replaced";
  return Take::Failed;
}

}  // namespace

std::unique_ptr<VolumeAccess::Claim> claimVolume(const DriveInfo& drive, const std::string& root, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  const std::string inUse = "Drive In Use: " + root;
  if (drive.source.empty()) {
    message = "Drive Not Found: " + root;
    return nullptr;
  }
  if (drive.image) {
    if (std::string mismatch = sourceMismatch(drive.source, drive.attachedAs); !mismatch.empty()) {
      message = mismatch;
      return nullptr;
    }
  }
  struct stat st {};
  if (stat(drive.source.c_str(), &st) != 0) {
    message = "Drive Not Found: " + root;
    return nullptr;
  }
  std::vector<struct stat> volumes{st};
  if (S_ISBLK(st.st_mode)) {
    const std::string backing = loopBackingFile(st.st_rdev);
    struct stat image {};
    if (!backing.empty() && stat(backing.c_str(), &image) == 0 && S_ISREG(image.st_mode)) volumes.push_back(image);
  }
  auto claim = std::make_unique<LockFileClaim>();
  const std::string dir = lockDirectory();
  for (const auto& volume : volumes) {
    const auto name = claimName(volume);
    if (!name) {
      message = drive.source + " is neither an image file nor a block device.";
      return nullptr;
    }
    UniqueFd fd;
    std::string why;
    const std::string path = dir + "/" + *name;
    switch (takeLock(path, &fd, &why)) {
      case Take::Taken:
        claim->held_.emplace_back(std::move(fd), path);
        break;
      case Take::Busy:
        message = inUse;
        return nullptr;
      case Take::Failed:
        // Without the lock another job could start beside ours: refuse, saying why.
        message = inUse + " (" + why + ")";
        return nullptr;
    }
  }
  return claim;
}

std::unique_ptr<VolumeAccess::Claim> SystemVolumeAccess::claimDrive(const std::string& root, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  const auto letter = driveLetterOfRoot(root);
  const auto drive = letter ? table_.find(*letter) : std::nullopt;
  if (!drive) {
    message = "Drive Not Found: " + root;
    return nullptr;
  }
  return claimVolume(*drive, root, &message);
}

}  // namespace nullvane
