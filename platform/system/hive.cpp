/*
 * Keeps a tree of registry keys and values in one text file that several processes may read and
 * change at once. A lookup takes the state's mutex, lets syncFromDisk parse the file again if its
 * identity has changed, and answers from memory. A change goes through modifyHive, which adds a
 * lock file, syncs again, edits a copy and renames a freshly written file over the old one. A file
 * that doesn't parse is moved aside under the same lock, and the last good settings are put back
 * if there are any. Failures are kept as a message until takeLoadError collects it.
 */
#include "platform/system/hive.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/system/hive_text.h"

namespace nullvane {

namespace {

namespace fs = std::filesystem;

// What we last read or wrote, so a change by another process is noticed:
// every write replaces the file, which gives it a new inode.
struct FileIdentity {
  // False stands for "no file at the path", so a default identity never equals one that identityOf
  // made.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  // Seconds and nanoseconds become one number, so 5 s and 7 ns give 5000000007.
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

std::string errnoText(int error) { return std::strerror(error); }

// A bare file name has an empty parent and gives ".", so the callers can always open the result or
// put a file name after it.
std::string directoryOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Appends to `out` until end of file. On failure errno is still that of read(), and `out` may hold
// part of the file.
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

// write() may take fewer bytes than asked, so the loop goes on from `done`. A result of 0 counts
// as failure, as the loop could otherwise spin forever.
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

// Best effort: the rename is already visible to other processes, so a failure here is not
// reported.
void syncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// An exclusive lock on "<hive>.lock" held for one read-modify-write. flock
// locks belong to the open file, so two hive objects in one process exclude
// each other as two processes do.
class HiveFileLock {
 public:
  HiveFileLock() = default;
  HiveFileLock(const HiveFileLock&) = delete;
  HiveFileLock& operator=(const HiveFileLock&) = delete;
  ~HiveFileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }

  // The lock is on a file of its own because replaceFile gives the hive a new inode each time; a
  // lock on the hive itself would stay with the old inode and exclude nobody who opens the new
  // one.
  bool acquire(const std::string& lockPath, std::string* error) {
    fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      *error = "The settings lock file " + lockPath + " cannot be opened: " + errnoText(errno) + ".";
      return false;
    }
    // Another process holds it only for one write; waiting without end
    // would hang the program if that process got stuck.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        // The last try may have ended with EINTR; the message below should say that the lock is
        // busy.
        errno = EWOULDBLOCK;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *error = "The settings file is locked by another process (" + errnoText(errno) + ").";
    // The message is built before this call, since close() may change errno. Resetting fd_ then
    // keeps the destructor from closing the same number again.
    close(fd_);
    fd_ = -1;
    return false;
  }

 private:
  // -1 while no lock is held.
  int fd_ = -1;
};

// Local time to the second, so two calls within one second give the same text; the caller adds a
// counter when the name is taken.
std::string timestampForName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// What a mutation tells modifyHive: Unchanged is success without a write, Changed asks for the
// file to be replaced, Refused is failure without a write.
enum class Change { Unchanged, Changed, Refused };

// The in-memory hive; HiveRegistry::State is this, so the helpers below can
// work on it without being members.
struct HiveState {
  // Guards all the fields below. syncFromDisk and keepDamagedFileAside expect it to be held
  // already and must not lock it, as it is not recursive.
  std::mutex mutex;
  HiveData data;
  bool loadedOnce = false;  // `data` came from a good file or a write of ours
  // The file that `data` was read from or written to; the default value when there was none.
  FileIdentity identity;
  bool unreadable = false;  // the file is there but cannot be read: never replace it
  // Waits for takeLoadError, which hands it out once.
  std::optional<std::string> loadError;
  // Keeps a lasting failure from being reported again at each sync; a good parse clears it, so the
  // same failure is reported anew if it comes back later.
  std::string lastUnreadableReason;
};


// Writes `text` as the new hive: a temporary file beside it, flushed to the
// medium, renamed over the old one, and the directory flushed so the rename
// itself survives a crash. Returns the new file's identity.
std::optional<FileIdentity> replaceFile(const std::string& path, const std::string& text) {
  const std::string dir = directoryOf(path);
  // The temporary file must be in the same directory because rename() cannot cross file systems.
  // mkostemp fills in the six X in place, hence the writable, zero-terminated copy below, and
  // creates the file for its owner only.
  std::string pattern = dir + "/." + fs::path(path).filename().string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::string tempPath = name.data();
  struct stat st {};
  // fstat comes after the writing, so size and time are final. The rename keeps them and the
  // inode, so the next sync recognises the file as ours and skips parsing it.
  const bool ok = writeWhole(fd, text) && fsync(fd) == 0 && fstat(fd, &st) == 0;
  // Closed even when a step above failed, so the descriptor doesn't leak. The result counts
  // because some file systems report a write error only here.
  const bool closed = close(fd) == 0;
  if (!ok || !closed || rename(tempPath.c_str(), path.c_str()) != 0) {
    unlink(tempPath.c_str());
    return std::nullopt;
  }
  syncDirectory(dir);
  return identityOf(st);
}

// Missing parents get the default mode; only the last directory is made with 0700. EEXIST is
// accepted because another process may create it at the same moment, and the final check still
// refuses a plain file of that name.
bool ensureDirectory(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  const fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  // Settings are the user's own business.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

// Brings `state` up to date with the file. `locked` says the caller holds the
// lock file already (needed before a damaged file may be moved aside).
void syncFromDisk(const std::string& path, HiveState& state, bool locked);

// `damaged` is the identity of the file that failed to parse. When `locked` is false the lock is
// taken here and held until return, covering both the move and the putting back.
void keepDamagedFileAside(const std::string& path, HiveState& state, const FileIdentity& damaged,
                          const HiveParseError& problem, bool locked) {
  HiveFileLock lock;
  std::string lockError;
  if (!locked) {
    if (!ensureDirectory(directoryOf(path)) || !lock.acquire(path + ".lock", &lockError)) {
      // Without the lock we may not touch the file; treat it as unreadable for now.
      state.unreadable = true;
      if (state.lastUnreadableReason != lockError) {
        state.lastUnreadableReason = lockError;
        state.loadError = "The settings file " + path + " is damaged (line " + std::to_string(problem.line) + ": " +
                          problem.message + ") and could not be set aside: " + lockError;
      }
      return;
    }
  }
  // Under the lock: if another process replaced the file meanwhile, read that one instead.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !(identityOf(st) == damaged)) {
    // Passes true because the lock is held by now: a second flock through another descriptor would
    // wait for our own until it timed out.
    syncFromDisk(path, state, true);
    return;
  }
  std::string aside;
  const std::string base = path + ".damaged-" + timestampForName();
  bool moved = false;
  // Tries the base name, then "-1" to "-999". RENAME_NOREPLACE checks and moves in one step, so a
  // damaged file kept earlier is never overwritten; any error but EEXIST ends the search.
  for (int attempt = 0; attempt < 1000 && !moved; ++attempt) {
    aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!moved) {
    state.unreadable = true;
    state.loadError = "The settings file " + path + " is damaged (line " + std::to_string(problem.line) + ": " +
                      problem.message + ") and could not be set aside: " + errnoText(errno) + ".";
    return;
  }
  syncDirectory(directoryOf(path));
  state.unreadable = false;
  state.loadError = "The settings file " + path + " could not be read (line " + std::to_string(problem.line) + ": " +
                    problem.message + "). It was kept as " + aside + " and the settings start afresh.";
  // Nothing is at the path now. If putting the settings back fails, this stays, and syncFromDisk
  // then keeps `data` in memory when it finds no file.
  state.identity = FileIdentity{};
  if (state.loadedOnce && !state.data.empty()) {
    // We still hold the last good settings; put them back so no process loses them.
    if (auto written = replaceFile(path, serializeHive(state.data))) state.identity = *written;
  } else {
    state.data = HiveData{};
  }
  state.loadedOnce = true;
}

void syncFromDisk(const std::string& path, HiveState& state, bool locked) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // No file (yet, or removed by someone): an empty hive.
      if (state.identity.exists || !state.loadedOnce) state.data = HiveData{};
      state.identity = FileIdentity{};
      state.unreadable = false;
      state.loadedOnce = true;
      return;
    }
    const std::string reason = errnoText(errno);
    // `data` is left alone, so lookups go on answering from the last good settings while
    // modifyHive refuses to write.
    state.unreadable = true;
    if (state.lastUnreadableReason != reason) {
      state.lastUnreadableReason = reason;
      state.loadError = "The settings file " + path + " cannot be read (" + reason +
                        "); settings cannot be saved until it can.";
    }
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  const FileIdentity id = identityOf(st);
  // The usual case: the file is the one we know, so parsing is skipped. After an unreadable spell
  // it is read again even if its identity is the same.
  if (state.loadedOnce && !state.unreadable && id == state.identity) {
    close(fd);
    return;
  }
  std::string text;
  const bool read = S_ISREG(st.st_mode) && readWhole(fd, &text);
  // Saved at once, because close() may change errno before the message is made.
  const int readErrno = errno;
  close(fd);
  if (!read) {
    const std::string reason = S_ISREG(st.st_mode) ? errnoText(readErrno) : std::string("not a regular file");
    state.unreadable = true;
    if (state.lastUnreadableReason != reason) {
      state.lastUnreadableReason = reason;
      state.loadError = "The settings file " + path + " cannot be read (" + reason +
                        "); settings cannot be saved until it can.";
    }
    return;
  }
  auto parsed = parseHiveText(text);
  if (auto* problem = std::get_if<HiveParseError>(&parsed)) {
    keepDamagedFileAside(path, state, id, *problem, locked);
    return;
  }
  state.data = std::move(std::get<HiveData>(parsed));
  state.identity = id;
  state.unreadable = false;
  state.lastUnreadableReason.clear();
  state.loadedOnce = true;
}

// `mutation` edits a copy, and state.data takes it over only once the file is written, so a failed
// write leaves memory and file as they were. Mutex and file lock are both held until return.
template <typename Mutation>
bool modifyHive(const std::string& path, HiveState& state, Mutation&& mutation) {
  std::lock_guard guard(state.mutex);
  if (!ensureDirectory(directoryOf(path))) return false;
  HiveFileLock lock;
  std::string lockError;
  if (!lock.acquire(path + ".lock", &lockError)) return false;
  // Syncing under the lock builds on what others wrote: if one process adds X and another then
  // adds Y, the second reads X first and both survive.
  syncFromDisk(path, state, true);
  if (state.unreadable) return false;
  HiveData changed = state.data;
  switch (mutation(changed)) {
    case Change::Refused: return false;
    case Change::Unchanged: return true;
    case Change::Changed: break;
  }
  auto written = replaceFile(path, serializeHive(changed));
  if (!written) return false;
  state.data = std::move(changed);
  state.identity = *written;
  state.loadedOnce = true;
  return true;
}

}  // namespace

struct HiveRegistry::State : HiveState {};

// Loads at once; a problem with the file doesn't fail construction but waits in takeLoadError. A
// damaged file may already be moved aside here.
HiveRegistry::HiveRegistry(std::string path) : path_(std::move(path)), state_(std::make_unique<State>()) {
  std::lock_guard guard(state_->mutex);
  syncFromDisk(path_, *state_, false);
}

// Defined here because destroying the unique_ptr needs the complete State.
HiveRegistry::~HiveRegistry() = default;

// Tries XDG_CONFIG_HOME, then HOME, then the user database, then /tmp. With XDG_CONFIG_HOME=/cfg
// the file lies below /cfg; with only HOME=/home/u it lies below /home/u/.config. An empty
// variable counts as unset, and nothing is created here.
std::string HiveRegistry::defaultPath() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules say a relative value is to be ignored.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir = (home && home[0] == '/') ? home : "";
    if (homeDir.empty()) {
      struct passwd entry {};
      struct passwd* found = nullptr;
      std::vector<char> buffer(16384);
      // getpwuid_r also returns 0 when the user has no entry, so `found` must be checked. Its
      // strings live in `buffer`, hence the copy into homeDir.
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        homeDir = found->pw_dir;
      }
    }
    base = (homeDir.empty() ? std::string("/tmp") : homeDir) + "/.config";
  }
  return base + "/Nullvane/registry.reg";
}

// Syncs first, so a problem that arose since the last access is included, and clears the message
// as it returns it.
std::optional<std::string> HiveRegistry::takeLoadError() {
  std::lock_guard guard(state_->mutex);
  syncFromDisk(path_, *state_, false);
  return std::exchange(state_->loadError, std::nullopt);
}

bool HiveRegistry::keyExists(const std::string& key) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return false;
  // An empty canonical path is the root, which exists whatever the file holds.
  if (canonical->empty()) return true;
  std::lock_guard guard(state_->mutex);
  syncFromDisk(path_, *state_, false);
  return state_->data.find(*canonical) != nullptr;
}

bool HiveRegistry::createKey(const std::string& key) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return false;
  if (canonical->empty()) return true;
  return modifyHive(path_, *state_, [&](HiveData& data) {
    // An existing key counts as success and the file is not rewritten.
    if (data.find(*canonical)) return Change::Unchanged;
    data.ensure(*canonical);
    return Change::Changed;
  });
}

// Returns a copy, which stays valid after the mutex is released. A bad path, a missing key and a
// missing value all give nullopt.
std::optional<RegistryValue> HiveRegistry::readValue(const std::string& key, const std::string& name) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return std::nullopt;
  std::lock_guard guard(state_->mutex);
  syncFromDisk(path_, *state_, false);
  const HiveKey* found = state_->data.find(*canonical);
  if (!found) return std::nullopt;
  for (const auto& [valueName, value] : found->values) {
    if (equalsIgnoreAsciiCase(valueName, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, RegistryValue>> HiveRegistry::values(const std::string& key) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return {};
  std::lock_guard guard(state_->mutex);
  syncFromDisk(path_, *state_, false);
  const HiveKey* found = state_->data.find(*canonical);
  // A missing key and a key without values both give an empty list.
  return found ? found->values : std::vector<std::pair<std::string, RegistryValue>>{};
}

bool HiveRegistry::writeValues(const std::string& key,
                               const std::vector<std::pair<std::string, RegistryValue>>& newValues) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return false;
  // All or nothing: a text this format cannot hold refuses the whole write.
  for (const auto& [name, value] : newValues) {
    if (!fitsHiveText(name)) return false;
    if (const auto* text = std::get_if<std::string>(&value); text && !fitsHiveText(*text)) return false;
  }
  return modifyHive(path_, *state_, [&](HiveData& data) {
    // Must come before ensure(), which creates the key. A new key is saved even when `newValues`
    // is empty.
    Change change = data.find(*canonical) ? Change::Unchanged : Change::Changed;
    HiveKey& target = data.ensure(*canonical);
    for (const auto& [name, value] : newValues) {
      bool found = false;
      for (auto& [existingName, existing] : target.values) {
        // A match keeps its stored spelling, and later entries win: writing "Size"=1 and "size"=2
        // to a new key leaves one value, "Size"=2.
        if (equalsIgnoreAsciiCase(existingName, name)) {
          if (!(existing == value)) {
            existing = value;
            change = Change::Changed;
          }
          found = true;
          break;
        }
      }
      if (!found) {
        target.values.emplace_back(name, value);
        change = Change::Changed;
      }
    }
    return change;
  });
}

// Returns false without writing when the key or the value is missing. The key itself stays, even
// if this was its last value.
bool HiveRegistry::deleteValue(const std::string& key, const std::string& name) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return false;
  return modifyHive(path_, *state_, [&](HiveData& data) {
    HiveKey* target = data.find(*canonical);
    if (!target) return Change::Refused;
    for (auto it = target->values.begin(); it != target->values.end(); ++it) {
      if (equalsIgnoreAsciiCase(it->first, name)) {
        target->values.erase(it);
        return Change::Changed;
      }
    }
    return Change::Refused;
  });
}

}  // namespace nullvane
