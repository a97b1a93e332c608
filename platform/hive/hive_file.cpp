#include "platform/hive/hive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "platform/core/errno_text.h"
#include "platform/core/unique_fd.h"

namespace nullvane::hive_file {

namespace fs = std::filesystem;

std::string directoryOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

namespace {

bool readWhole(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
}

bool writeWhole(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Only for the rare renames that must last (a damaged file set aside).
void syncDirectory(const std::string& dir) {
  const UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) fsync(folder.get());
}

std::string timestampForName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Every writer holds the lock while its temporary file exists, so one found
// under the lock was left by a process killed in the middle of a save.
void removeStaleTemporaries(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        entry.is_regular_file(ec)) {
      unlink(entry.path().c_str());
    }
  }
}

// Writes `text` as the new hive: a temporary file beside it, flushed to the
// medium, then renamed over the old one. The file's own flush is what keeps
// a crash from leaving a renamed but empty hive; the directory is not
// flushed, so a crash in the next moments may bring back the previous
// hive, whole, which is as sound as a save that came a moment later. A
// job saves its policy value three times, and a flush of the directory
// would be one more wait on the disk each time. The caller holds the lock.
bool replaceFile(const std::string& path, const std::string& text, std::string* reason = nullptr) {
  std::string ignored;
  std::string& why = reason ? *reason : ignored;
  const std::string dir = directoryOf(path);
  const std::string prefix = fs::path(path).filename().string().insert(0, 1, '.') + ".";
  removeStaleTemporaries(dir, prefix);
  std::string pattern = dir + "/" + prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd file(mkostemp(name.data(), O_CLOEXEC));
  if (!file) {
    why = "The settings file " + path + " could not be written: no new file can be made in " + dir + " (" +
          errnoText(errno) + ").";
    return false;
  }
  const std::string tempPath = name.data();
  bool ok = writeWhole(file.get(), text);
  int err = ok ? 0 : (errno ? errno : EIO);
  if (ok && fsync(file.get()) != 0) {
    ok = false;
    err = errno;
  }
  if (!file.closeChecked() && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tempPath.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    why = "The settings file " + path + " could not be written: " + errnoText(err) + ".";
    unlink(tempPath.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool HiveFileLock::acquire(const std::string& lockPath, std::string* error) {
  fd_.reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) {
    *error = "The settings lock file " + lockPath + " cannot be opened: " + errnoText(errno) + ".";
    return false;
  }
  // Every process of ours holds the lock only for one write, so a blocking
  // wait ends as soon as that write does. Polling instead would let a busy
  // writer take the lock again before a poller looks, and starve it.
  int rc;
  do {
    rc = flock(fd_.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  *error = "The settings lock file " + lockPath + " could not be locked: " + errnoText(errno) + ".";
  fd_.reset();
  return false;
}

bool ensureDirectory(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  const fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  // Settings are the user's own business.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

namespace {

void markUnreadable(const std::string& path, HiveState& state, const std::string& reason) {
  state.unreadable = true;
  if (state.lastUnreadableReason != reason) {
    state.lastUnreadableReason = reason;
    state.loadError = "The settings file " + path + " cannot be read (" + reason +
                      "); settings cannot be saved until it can.";
  }
}

// Reads the whole file into `text` (nullopt when there is no file); false
// when it exists but cannot be read, with `reason` saying why.
bool readHiveFile(const std::string& path, std::optional<std::string>* text, std::string* reason) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) {
      text->reset();
      return true;
    }
    *reason = errnoText(errno);
    return false;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  std::string content;
  const bool ok = readWhole(file.get(), &content);
  const int readErrno = errno;
  file.reset();
  if (!ok) {
    *reason = errnoText(readErrno);
    return false;
  }
  *text = std::move(content);
  return true;
}

void keepDamagedFileAside(const std::string& path, HiveState& state, const std::string& damaged,
                          const HiveParseError& problem, bool locked) {
  const std::string where = "line " + std::to_string(problem.line) + ": " + problem.message;
  HiveFileLock lock;
  std::string lockError;
  if (!locked) {
    if (!ensureDirectory(directoryOf(path)) || !lock.acquire(path + ".lock", &lockError)) {
      // Without the lock we may not touch the file; it stays as it is for now.
      markUnreadable(path, state, "it is damaged (" + where + ") and could not be set aside: " + lockError);
      return;
    }
  }
  // Under the lock: if another process replaced the file meanwhile, take that one instead.
  std::optional<std::string> now;
  std::string reason;
  if (!readHiveFile(path, &now, &reason) || now != damaged) {
    syncFromDisk(path, state, true);
    return;
  }
  std::string aside;
  const std::string base = path + ".damaged-" + timestampForName();
  bool moved = false;
  for (int attempt = 0; attempt < 1000 && !moved; ++attempt) {
    aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!moved) {
    markUnreadable(path, state, "it is damaged (" + where + ") and could not be set aside: " + errnoText(errno));
    return;
  }
  syncDirectory(directoryOf(path));
  state.unreadable = false;
  state.lastUnreadableReason.clear();
  state.loadError = "The settings file " + path + " could not be read (" + where + "). It was kept as " + aside +
                    " and the settings start afresh.";
  state.text.reset();
  if (state.loadedOnce && !state.data.empty()) {
    // We still hold the last good settings; put them back so no process loses them.
    std::string good = serializeHive(state.data);
    if (replaceFile(path, good)) {
      state.watch.replacedByUs(path);
      state.text = std::move(good);
    }
  } else {
    state.data = HiveData{};
  }
  state.loadedOnce = true;
}

}  // namespace

void syncFromDisk(const std::string& path, HiveState& state, bool locked) {
  if (state.loadedOnce && !state.unreadable && state.watch.unchangedSinceRead()) return;
  state.watch.startBeforeRead(path);
  ++state.fileReads;
  std::optional<std::string> text;
  std::string reason;
  if (!readHiveFile(path, &text, &reason)) {
    markUnreadable(path, state, reason);
    return;
  }
  if (state.loadedOnce && !state.unreadable && text == state.text) return;
  if (!text) {
    // No file (yet, or removed by someone): an empty hive.
    state.data = HiveData{};
    state.text.reset();
  } else {
    auto parsed = parseHiveText(*text);
    if (auto* problem = std::get_if<HiveParseError>(&parsed)) {
      keepDamagedFileAside(path, state, *text, *problem, locked);
      return;
    }
    state.data = std::move(std::get<HiveData>(parsed));
    state.text = std::move(text);
  }
  state.unreadable = false;
  state.lastUnreadableReason.clear();
  state.loadedOnce = true;
}

bool modifyHive(const std::string& path, HiveState& state, const std::function<Change(HiveData&)>& mutation) {
  std::lock_guard guard(state.mutex);
  state.lastWriteProblem.clear();
  if (path.empty()) {
    state.lastWriteProblem = "There is no settings file to write to.";
    return false;
  }
  HiveFileLock lock;
  if (state.holdDepth == 0) {
    if (!ensureDirectory(directoryOf(path))) {
      state.lastWriteProblem = "The settings folder " + directoryOf(path) + " cannot be created: " + errnoText(errno) + ".";
      return false;
    }
    if (!lock.acquire(path + ".lock", &state.lastWriteProblem)) return false;
  }
  syncFromDisk(path, state, true);
  if (state.unreadable) {
    state.lastWriteProblem = "The settings file " + path + " is not changed: " +
                             (state.lastUnreadableReason.empty() ? std::string("it cannot be read")
                                                                 : "it cannot be read (" + state.lastUnreadableReason + ")") +
                             ".";
    return false;
  }
  HiveData changed = state.data;
  switch (mutation(changed)) {
    case Change::Refused: return false;
    case Change::Unchanged: return true;
    case Change::Changed: break;
  }
  std::string text = serializeHive(changed);
  if (!replaceFile(path, text, &state.lastWriteProblem)) return false;
  state.watch.replacedByUs(path);
  state.data = std::move(changed);
  state.text = std::move(text);
  state.loadedOnce = true;
  return true;
}

}  // namespace nullvane::hive_file
