// The registry, window and rig doubles of the wipe job's unit tests; the
// volume doubles are in engine_doubles.cpp.
#include "tests/unit/engine/engine_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "engine/patterns.h"
#include "platform/core/ascii_case.h"

namespace nullvane::test {

namespace {

// Registry names are matched without regard to ASCII case. Keys are stored under the folded name,
// while value names keep the spelling they were first written with and are folded at each
// comparison.
std::string lower(const std::string& text) { return asciiLower(text); }

}  // namespace

// ---------------------------------------------------------------- registry

bool FakeRegistry::keyExists(const std::string& key) {
  std::lock_guard lock(mutex_);
  return !refuseKeys && keys_.count(lower(key));
}

bool FakeRegistry::createKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (refuseKeys) return false;
  // Indexing the map creates the key with no values if it is absent and leaves an existing key's
  // values as they are.
  keys_[lower(key)];
  return true;
}

std::optional<RegistryValue> FakeRegistry::readValue(const std::string& key, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto k = keys_.find(lower(key));
  if (refuseKeys || k == keys_.end()) return std::nullopt;
  for (const auto& [n, v] : k->second) {
    if (lower(n) == lower(name)) return v;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, RegistryValue>> FakeRegistry::values(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto k = keys_.find(lower(key));
  if (refuseKeys || k == keys_.end()) return {};
  return k->second;
}

bool FakeRegistry::writeValues(const std::string& key,
                               const std::vector<std::pair<std::string, RegistryValue>>& values) {
  {
    std::lock_guard lock(mutex_);
    if (refuseKeys) return false;
    // The key comes into being here if it was absent, even when the list of values is empty.
    auto& stored = keys_[lower(key)];
    for (const auto& [name, value] : values) {
      // A known name gets its new data in place, so its position and first spelling stay. Writing
      // "ABC" after "abc" leaves one entry, still named "abc".
      auto same = std::find_if(stored.begin(), stored.end(), [&](auto& p) { return lower(p.first) == lower(name); });
      if (same != stored.end()) {
        same->second = value;
      } else {
        stored.emplace_back(name, value);
      }
    }
  }
  // notePolicy locks mutex_ itself and a std::mutex cannot be locked twice by one thread, so the
  // scope above has to end first.
  notePolicy(key);
  return true;
}

bool FakeRegistry::deleteValue(const std::string& key, const std::string& name) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    auto k = keys_.find(lower(key));
    if (refuseKeys || k == keys_.end()) return false;
    auto& stored = k->second;
    auto same = std::find_if(stored.begin(), stored.end(), [&](auto& p) { return lower(p.first) == lower(name); });
    if (same != stored.end()) {
      stored.erase(same);
      removed = true;
    }
  }
  // Reached also when the key exists but the value does not; for the policy key that adds an entry
  // to policyHistory although nothing was removed.
  notePolicy(key);
  return removed;
}

std::optional<uint32_t> FakeRegistry::policyValue() { return readDword(TNullvaner::kPolicyKey, TNullvaner::kPolicyValue); }

void FakeRegistry::notePolicy(const std::string& key) {
  if (lower(key) != lower(TNullvaner::kPolicyKey)) return;
  // Read before the lock is taken: a lookup that comes back to readValue would lock mutex_ a
  // second time on this thread.
  auto value = policyValue();
  std::lock_guard lock(mutex_);
  policyHistory.push_back(value);
}

// ------------------------------------------------------------- window side

TestWindow::TestWindow() : uiThread_(std::this_thread::get_id()) {
  // Job control started the stop watch when the user confirmed.
  watch_.Reset();
  watch_.Start();
}

// The setters change their state before they call this, so onUiCall already sees the new value.
void TestWindow::touched(const std::string& what) const {
  if (std::this_thread::get_id() != uiThread_) ++offThreadCalls;
  if (onUiCall) onUiCall(what);
}

void TestWindow::runOnUiThread(const std::function<void()>& fn) {
  // The user-interface thread is the one that empties the queue in runJob. If it queued its own
  // call and waited, nobody would ever run it.
  if (std::this_thread::get_id() == uiThread_) {
    fn();
    return;
  }
  bool done = false;
  std::exception_ptr failure;
  {
    std::unique_lock lock(mutex_);
    // The queue holds pointers to this call's locals. They stay valid because the function does
    // not return before done is set.
    queue_.push_back({&fn, &done, &failure});
    wake_.notify_all();
    wake_.wait(lock, [&] { return done; });
  }
  // As the window's own hand-over does: what the function threw reaches the job.
  if (failure) std::rethrow_exception(failure);
}

bool TestWindow::runJob(std::unique_ptr<TNullvaner> job, double timeoutSeconds) {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the job starts, so that a second job on the same window does not end at once
    // on the first one's flag.
    finished_ = false;
  }
  WipeJobHandle handle = TNullvaner::Resume(std::move(job), [this] {
    std::lock_guard lock(mutex_);
    finished_ = true;
    wake_.notify_all();
  });
  // One deadline covers the whole job; hand-overs do not extend it, and a function already running
  // is not interrupted by it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!wake_.wait_until(lock, deadline, [&] { return !queue_.empty() || finished_; })) {
      // The job hangs; its thread still uses this rig, so end here, loudly.
      std::fprintf(stderr, "wipe job did not finish within %.0f s\n", timeoutSeconds);
      std::abort();
    }
    // Waiting hand-overs go before the finished flag, so none is left in the queue with its caller
    // blocked.
    if (!queue_.empty()) {
      const HandOver next = queue_.front();
      queue_.pop_front();
      // The function runs without the lock, so other threads can queue work or report the end
      // meanwhile.
      lock.unlock();
      try {
        (*next.fn)();
      } catch (...) {
        *next.failure = std::current_exception();
      }
      ++handOvers;
      // done is set under the lock, after any exception was stored. Once the lock is released the
      // caller may return, and the pointers in next must not be used again.
      lock.lock();
      *next.done = true;
      wake_.notify_all();
      continue;
    }
    if (finished_) break;
  }
  lock.unlock();
  handle.wait();
  return true;
}

void TestWindow::AddTaskLog(const std::string& text, int iconIndex) {
  log.push_back({text, iconIndex});
  touched("AddTaskLog");
}
void TestWindow::setProgressMin(int32_t value) {
  min = value;
  touched("setProgressMin");
}
void TestWindow::setProgressMax(int32_t value) {
  max = value;
  maxima.push_back(value);
  touched("setProgressMax");
}
void TestWindow::setProgressPosition(int32_t value) {
  position = value;
  positions.push_back(value);
  touched("setProgressPosition");
}
int32_t TestWindow::progressMin() const { return min; }
int32_t TestWindow::progressMax() const { return max; }
int32_t TestWindow::progressPosition() const { return position; }
bool TestWindow::WipeRunning() const { return wipeRunning; }
void TestWindow::setWipeRunning(bool running) {
  wipeRunning = running;
  touched("setWipeRunning");
}
bool TestWindow::StopRequested() const {
  touched("StopRequested");
  return stop_.load();
}
void TestWindow::setButtonVisible(ToolButton button, bool value) {
  // The button's enum value is the index, so it must lie in 0 to 4.
  visible[static_cast<int>(button)] = value;
  touched("setButtonVisible");
}
void TestWindow::setButtonEnabled(ToolButton button, bool value) {
  enabled[static_cast<int>(button)] = value;
  touched("setButtonEnabled");
}
TssStopWatch& TestWindow::stopWatch() {
  touched("stopWatch");
  return watch_;
}
void TestWindow::setWipeStatus(const WipeStatus& status) {
  statuses.push_back(status);
  touched("setWipeStatus");
}

// ------------------------------------------------------------------- rig

JobRig::JobRig(FakeVolume::Config config, DriveType type)
    : volume(std::make_shared<FakeVolume>(config)), access(volume, type) {}

std::unique_ptr<TNullvaner> JobRig::makeJob(int pattern, const std::string& root) {
  // The job's callbacks capture this rig, so the rig must outlive the job and stay at its address.
  auto job = TNullvaner::Create({access, registry, window,
                                 [this](std::chrono::milliseconds d) {
                                   // The pause is only recorded, so a test spends no real time on
                                   // it.
                                   sleeps.push_back(d);
                                   if (onSleep) onSleep();
                                 },
                                 [volume = volume] { return volume->now(); }, policyReadAfterJob});
  job->FRootPath = root;
  job->FPatternIndex = static_cast<uint8_t>(pattern);
  // The name is looked up only for an index inside the table. With pattern -1 the cast above gives
  // 255 and the name stays as Create left it.
  if (pattern >= 0 && pattern < kPatternCount) job->FPatternName = std::string(erasingPatterns()[pattern].listText);
  return job;
}

// Each run makes a new job on the same volume, registry and window. Logs and histories keep
// growing, and an earlier requestStop still holds for the next job.
bool JobRig::run(int pattern, const std::string& root) { return window.runJob(makeJob(pattern, root)); }

}  // namespace nullvane::test
