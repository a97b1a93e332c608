/*
 * Answers registry reads from an in-memory copy of one file and turns each change into a rewrite
 * of that file. A read normalizes the key path, takes the state's mutex, lets syncFromDisk refresh
 * the copy and then searches it. A change passes a lambda to modifyHive, which does its own
 * locking, runs the lambda on a copy of the data and saves only when it returns Changed. A hold
 * keeps the mutex and the lock file across several such calls, and holdDepth tells them the lock
 * file is already held.
 */
#include "platform/hive/hive.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/hive/hive_file.h"
#include "platform/hive/hive_text.h"
#include "platform/core/errno_text.h"

namespace nullvane {

using hive_file::Change;
using hive_file::directoryOf;
using hive_file::ensureDirectory;
using hive_file::HiveState;
using hive_file::modifyHive;
using hive_file::syncFromDisk;

struct HiveRegistry::State : HiveState {};

namespace {

// Must be destroyed on the thread that created it, since a recursive mutex belongs to a thread,
// and before the registry, whose state it refers to. guard_ locks the mutex a second time while
// holdForUpdate still has it, so there is no gap when that function returns.
class HiveHold final : public Registry::Hold {
 public:
  explicit HiveHold(HiveState& state) : state_(state), guard_(state.mutex) {}
  ~HiveHold() override {
    // The body runs before guard_ is destroyed, so the count and the lock file change under the
    // mutex. With two nested holds the first to go takes holdDepth from 2 to 1 and leaves the file
    // locked; the second releases it.
    if (--state_.holdDepth == 0) state_.heldLock.release();
  }
  HiveHold(const HiveHold&) = delete;
  HiveHold& operator=(const HiveHold&) = delete;

 private:
  HiveState& state_;
  std::unique_lock<std::recursive_mutex> guard_;
};

}  // namespace

std::unique_ptr<Registry::Hold> HiveRegistry::holdForUpdate(std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  std::unique_lock guard(state_->mutex);
  if (path_.empty()) {
    message = "There is no settings file to lock.";
    return nullptr;
  }
  // Only the outermost hold takes the lock file. Writes made under it skip their own lock too:
  // flock on a second descriptor would wait for heldLock, which this very thread keeps.
  if (state_->holdDepth == 0) {
    if (!ensureDirectory(directoryOf(path_))) {
      message = "The settings folder " + directoryOf(path_) + " cannot be created: " + errnoText(errno) + ".";
      return nullptr;
    }
    if (!state_->heldLock.acquire(path_ + ".lock", &message)) return nullptr;
  }
  ++state_->holdDepth;
  auto hold = std::make_unique<HiveHold>(*state_);
  return hold;
}

size_t HiveRegistry::fileReads() {
  std::lock_guard guard(state_->mutex);
  return state_->fileReads;
}

std::string HiveRegistry::lastWriteProblem() {
  std::lock_guard guard(state_->mutex);
  return state_->lastWriteProblem;
}

HiveRegistry::HiveRegistry(std::string path) : path_(std::move(path)), state_(std::make_unique<State>()) {
  std::lock_guard guard(state_->mutex);
  syncFromDisk(path_, *state_, state_->holdDepth > 0);
}

HiveRegistry::~HiveRegistry() = default;

std::string HiveRegistry::defaultPath(std::string* problem) {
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
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
          found->pw_dir[0] == '/') {
        // pw_dir points into buffer, so the path is copied out before buffer goes away.
        homeDir = found->pw_dir;
      }
    }
    if (homeDir.empty()) {
      // No shared fallback: whoever made a folder under /tmp first would own our settings.
      if (problem) {
        *problem = "There is no folder for the settings: neither HOME nor XDG_CONFIG_HOME is set, and user " +
                   std::to_string(getuid()) + " has no home folder in the password database.";
      }
      return {};
    }
    base = homeDir + "/.config";
  }
  return base + "/Nullvane/registry.reg";
}

std::optional<std::string> HiveRegistry::takeLoadError() {
  std::lock_guard guard(state_->mutex);
  // Syncing first picks up damage done since the last read. The exchange then clears the message,
  // so a second call returns nothing unless a new problem arises.
  syncFromDisk(path_, *state_, state_->holdDepth > 0);
  return std::exchange(state_->loadError, std::nullopt);
}

bool HiveRegistry::keyExists(const std::string& key) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return false;
  if (canonical->empty()) return true;
  std::lock_guard guard(state_->mutex);
  syncFromDisk(path_, *state_, state_->holdDepth > 0);
  return state_->data.find(*canonical) != nullptr;
}

bool HiveRegistry::createKey(const std::string& key) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return false;
  if (canonical->empty()) return true;
  return modifyHive(path_, *state_, [&](HiveData& data) {
    if (data.find(*canonical)) return Change::Unchanged;
    data.ensure(*canonical);
    return Change::Changed;
  });
}

std::optional<RegistryValue> HiveRegistry::readValue(const std::string& key, const std::string& name) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return std::nullopt;
  std::lock_guard guard(state_->mutex);
  syncFromDisk(path_, *state_, state_->holdDepth > 0);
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
  syncFromDisk(path_, *state_, state_->holdDepth > 0);
  const HiveKey* found = state_->data.find(*canonical);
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
    // Taken before ensure, which would create the key: a new key must be saved even when newValues
    // is empty.
    Change change = data.find(*canonical) ? Change::Unchanged : Change::Changed;
    HiveKey& target = data.ensure(*canonical);
    for (const auto& [name, value] : newValues) {
      bool found = false;
      for (auto& [existingName, existing] : target.values) {
        if (equalsIgnoreAsciiCase(existingName, name)) {
          // Writing a value that is already there leaves Unchanged standing and spares the disk a
          // save. The type counts too: the text "1" replaces the number 1.
          if (!(existing == value)) {
            existing = value;
            change = Change::Changed;
          }
          found = true;
          break;
        }
      }
      if (!found) {
        // Added at once, so a name repeated later in newValues finds this entry and the last value
        // wins.
        target.values.emplace_back(name, value);
        change = Change::Changed;
      }
    }
    return change;
  });
}

bool HiveRegistry::deleteValue(const std::string& key, const std::string& name) {
  const auto canonical = normalizeKeyPath(key);
  if (!canonical) return false;
  return modifyHive(path_, *state_, [&](HiveData& data) {
    HiveKey* target = data.find(*canonical);
    // A missing key or value makes the call return false with lastWriteProblem empty, as
    // modifyHive cleared it and no write was tried.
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
