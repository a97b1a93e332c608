// The file side of the user's hive: the lock that makes one
// read-modify-write exclusive, the in-memory copy and how it follows the
// file, and the save that replaces the file whole. HiveRegistry is the value
// store built on it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/unique_fd.h"
#include "platform/hive/hive_text.h"
#include "platform/hive/hive_watch.h"

namespace nullvane::hive_file {

std::string directoryOf(const std::string& path);
// Makes the settings folder (mode 0700) and the folders above it.
bool ensureDirectory(const std::string& dir);

// An exclusive lock on "<hive>.lock" held for one read-modify-write. flock
// locks belong to the open file, so two hive objects in one process exclude
// each other as two processes do.
class HiveFileLock {
 public:
  HiveFileLock() = default;
  HiveFileLock(const HiveFileLock&) = delete;
  HiveFileLock& operator=(const HiveFileLock&) = delete;
  // Closing the descriptor releases the lock.
  ~HiveFileLock() = default;

  bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }

  bool acquire(const std::string& lockPath, std::string* error);

 private:
  UniqueFd fd_;
};

enum class Change { Unchanged, Changed, Refused };

// The in-memory hive; HiveRegistry::State is this, so the file side can
// work on it without knowing the registry.
struct HiveState {
  // Recursive: a hold (holdForUpdate) keeps it across the reads and writes
  // made under it.
  std::recursive_mutex mutex;
  int holdDepth = 0;      // holds taken on this object; the file lock below is theirs
  HiveFileLock heldLock;  // the lock file while a hold lasts
  std::string lastWriteProblem;
  HiveData data;
  bool loadedOnce = false;  // `data` came from a good file or a write of ours
  // The file's text as last read or written. Another process's change is
  // found by comparing contents: inode numbers are reused at once and
  // timestamps are coarser than two quick writes, so neither is proof.
  std::optional<std::string> text;  // nullopt: there was no file
  bool unreadable = false;  // the file is there but cannot be read: never replace it
  std::optional<std::string> loadError;
  std::string lastUnreadableReason;
  // Whether `text` is still the file's: while it says so, nothing is read.
  HiveChangeWatch watch;
  size_t fileReads = 0;  // how often the file was read, for the fixed cost of a job
};


// Brings `state` up to date with the file, reading it only when it may
// have changed since it was last read or written here. `locked` says the caller holds the
// lock file already (needed before a damaged file may be moved aside).
void syncFromDisk(const std::string& path, HiveState& state, bool locked);

// One read-modify-write under the lock: `mutation` works on a copy of the
// file's data, and only a change is written. False with
// state.lastWriteProblem set (or a refusal) when nothing was written.
bool modifyHive(const std::string& path, HiveState& state, const std::function<Change(HiveData&)>& mutation);

}  // namespace nullvane::hive_file
