// Runs one wipe job on a mounted directory and prints, on one line, the
// fill-file bytes it covered and the seconds the fill took (from the start of
// the job to the first removal of a fill file), so the script can compare it
// with dd and scrub writing to the same volume.
//
//   nullvane_engine_bench MOUNTPOINT PATTERN [removable] [fresh]
//
// "fresh" writes the random passes from the fresh random stream.
//
// The window side has a user-interface thread of its own, so every hand-over
// costs what a real one does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/patterns.h"
#include "engine/wiper_u.h"
#include "platform/posix/mounted_files.h"

namespace nullvane {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by the file wrappers, which fill it in while the job runs, and by main, which sets the
// start beforehand and reads the rest after the job has ended. The mutex guards the end time, the
// two flags and the byte total; the write count is atomic instead, so that counting a write takes
// no lock.
struct Timing {
  std::mutex mutex;
  Clock::time_point start;
  Clock::time_point fillEnd;
  bool fillSeen = false;
  bool fillEnded = false;
  uint64_t bytes = 0;  // fill-file space: the sizes of the fill files when closed
  std::atomic<uint64_t> writes{0};
};

class TimedFile final : public FillFile {
 public:
  TimedFile(std::unique_ptr<FillFile> inner, Timing& timing) : inner_(std::move(inner)), timing_(timing) {}
  int64_t writeAt(uint64_t offset, const void* data, size_t length) override {
    // Relaxed order is enough because this is a plain tally: no other data is published through
    // it.
    timing_.writes.fetch_add(1, std::memory_order_relaxed);
    return inner_->writeAt(offset, data, length);
  }
  bool sync() override { return inner_->sync(); }
  int64_t readBack(uint64_t offset, void* data, size_t length) override {
    return inner_->readBack(offset, data, length);
  }
  bool truncate(uint64_t size) override { return inner_->truncate(size); }
  uint64_t size() const override { return inner_->size(); }
  bool setAttributes(uint32_t a) override { return inner_->setAttributes(a); }
  uint32_t clusterSize() const override { return inner_->clusterSize(); }
  bool close() override {
    // The size is asked while the file is still open, and it counts space, not traffic: a 1 MiB
    // file written over three times adds 1 MiB to the total, though its writes are all counted.
    // The lock is taken only after the inner close, so a slow close holds up nobody else.
    const uint64_t size = inner_->size();
    const bool ok = inner_->close();
    std::lock_guard lock(timing_.mutex);
    timing_.bytes += size;
    return ok;
  }

 private:
  std::unique_ptr<FillFile> inner_;
  Timing& timing_;
};

// Passes each call on to the real volume; only creating and deleting files also leave marks, and
// those two bound what counts as the fill.
class TimedFiles final : public VolumeFiles {
 public:
  TimedFiles(std::unique_ptr<VolumeFiles> inner, Timing& timing) : inner_(std::move(inner)), timing_(timing) {}
  bool createDirectory(const std::string& p) override { return inner_->createDirectory(p); }
  bool setAttributes(const std::string& p, uint32_t a) override { return inner_->setAttributes(p, a); }
  std::optional<uint32_t> attributes(const std::string& p) override { return inner_->attributes(p); }
  std::unique_ptr<FillFile> createFile(const std::string& p) override {
    {
      // Marked before the creation is tried, so a failed one counts as seen too. The inner scope
      // frees the lock before the file system is called.
      std::lock_guard lock(timing_.mutex);
      timing_.fillSeen = true;
    }
    auto file = inner_->createFile(p);
    return file ? std::make_unique<TimedFile>(std::move(file), timing_) : nullptr;
  }
  std::optional<std::vector<DirEntry>> list(const std::string& d) override { return inner_->list(d); }
  bool deleteFile(const std::string& p) override {
    {
      std::lock_guard lock(timing_.mutex);
      // Only the first deletion after a creation ends the fill. Deletions before any creation are
      // ignored, and later ones do not move the mark: with deletions at 10.0 s and 10.4 s, the end
      // is 10.0 s. The clock is read before the deletion runs, so its cost stays out of the
      // result.
      if (timing_.fillSeen && !timing_.fillEnded) {
        timing_.fillEnded = true;
        timing_.fillEnd = Clock::now();
      }
    }
    return inner_->deleteFile(p);
  }
  bool removeDirectory(const std::string& p) override { return inner_->removeDirectory(p); }
  std::optional<FreeSpace> freeSpace() override { return inner_->freeSpace(); }
  bool flush() override { return inner_->flush(); }

 private:
  std::unique_ptr<VolumeFiles> inner_;
  Timing& timing_;
};

// Leads every drive path to the one mount point; the path the job passes in is ignored.
class BenchAccess final : public VolumeAccess {
 public:
  BenchAccess(std::string point, bool removable, Timing& timing)
      : point_(std::move(point)), removable_(removable), timing_(timing) {}
  DriveType driveType(const std::string&) override { return removable_ ? DriveType::Removable : DriveType::Fixed; }
  std::unique_ptr<VolumeFiles> openFiles(const std::string&, std::string* error) override {
    auto files = openMountedVolume(point_, error);
    return files ? std::make_unique<TimedFiles>(std::move(files), timing_) : nullptr;
  }

 private:
  std::string point_;
  bool removable_;
  Timing& timing_;
};

// Keeps values in memory for this run only. Key paths are ignored: a value is found by its name
// alone, so the same name under two keys is one entry.
class MemoryRegistry final : public Registry {
 public:
  bool keyExists(const std::string&) override { return true; }
  bool createKey(const std::string&) override { return true; }
  std::optional<RegistryValue> readValue(const std::string&, const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<std::string, RegistryValue>> values(const std::string&) override { return {}; }
  bool writeValues(const std::string&, const std::vector<std::pair<std::string, RegistryValue>>& v) override {
    std::lock_guard lock(mutex_);
    for (const auto& [n, value] : v) values_[n] = value;
    return true;
  }
  bool deleteValue(const std::string&, const std::string& name) override {
    std::lock_guard lock(mutex_);
    return values_.erase(name) > 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, RegistryValue> values_;
};

// A window whose user-interface thread only runs hand-overs.
class ThreadWindow final : public WipeWindowSide {
 public:
  ThreadWindow() : thread_([this] { loop(); }) {
    watch_.Reset();
    watch_.Start();
  }
  // The thread must be joined before the members go, since the loop uses the mutex, the condition
  // and the queue until it returns.
  ~ThreadWindow() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void runOnUiThread(const std::function<void()>& fn) override {
    bool done = false;
    std::unique_lock lock(mutex_);
    // Both pointers refer to the caller's stack and arguments. They stay valid because the caller
    // does not return until its flag is set.
    queue_.emplace_back(&fn, &done);
    ++handOvers;
    wake_.notify_all();
    // Waiting releases the mutex, which lets the loop take the entry. A call from the window's own
    // thread would wait forever, as that thread is the one that empties the queue. Callers and
    // loop share one condition, hence notify_all: a single wake-up could reach the wrong waiter.
    wake_.wait(lock, [&] { return done; });
  }
  bool stopRequestedAnyThread() const override { return false; }
  void AddTaskLog(const std::string& text, int icon) override {
    // Goes to stderr, so that stdout holds nothing but the result line.
    if (icon != 0) std::fprintf(stderr, "warning: %s\n", text.c_str());
  }
  void setProgressMin(int32_t) override {}
  void setProgressMax(int32_t v) override { max_ = v; }
  void setProgressPosition(int32_t v) override { position_ = v; }
  int32_t progressMin() const override { return 0; }
  int32_t progressMax() const override { return max_; }
  int32_t progressPosition() const override { return position_; }
  bool WipeRunning() const override { return running_; }
  void setWipeRunning(bool r) override { running_ = r; }
  bool StopRequested() const override { return false; }
  void setButtonVisible(ToolButton, bool) override {}
  void setButtonEnabled(ToolButton, bool) override {}
  TssStopWatch& stopWatch() override { return watch_; }
  uint64_t handOvers = 0;

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // Reached with an empty queue only after quit was set, so hand-overs already queued are
      // still run.
      if (queue_.empty()) return;
      auto [fn, done] = queue_.front();
      queue_.pop_front();
      // Unlocked during the call, so other threads can queue meanwhile; the flag is then set under
      // the lock, so its waiter cannot miss the change.
      lock.unlock();
      (*fn)();
      lock.lock();
      *done = true;
      wake_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<const std::function<void()>*, bool*>> queue_;
  bool quit_ = false;
  int32_t max_ = 100, position_ = 0;
  bool running_ = false;
  TssStopWatch watch_;
  // Declared last: members are initialised in this order, and the loop may use the others as soon
  // as the thread starts.
  std::thread thread_;
};

}  // namespace
}  // namespace nullvane

int main(int argc, char** argv) {
  using namespace nullvane;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT PATTERN [removable] [fresh]\n", argv[0]);
    return 2;
  }
  const int pattern = std::atoi(argv[2]);
  if (pattern < 0 || pattern >= kPatternCount) {
    std::fprintf(stderr, "pattern must be 0..6\n");
    return 2;
  }
  bool removable = false;
  bool fresh = false;  // the random passes from the fresh stream
  for (int i = 3; i < argc; ++i) {
    removable = removable || std::string(argv[i]) == "removable";
    fresh = fresh || std::string(argv[i]) == "fresh";
  }
  Timing timing;
  BenchAccess access(argv[1], removable, timing);
  MemoryRegistry registry;
  ThreadWindow window;
  // The function given for pauses returns at once, so pauses requested through it add nothing to
  // the time.
  auto job = TNullvaner::Create({access, registry, window, [](std::chrono::milliseconds) {}});
  job->FFreshRandom = fresh;
  job->FRootPath = "B:\\";
  job->FPatternIndex = static_cast<uint8_t>(pattern);
  job->FPatternName = std::string(erasingPatterns()[static_cast<size_t>(pattern)].listText);
  job->SetPriority(ThreadPriority::Normal);
  // Set before the job starts, so starting it is part of the measured time and no lock is needed
  // yet.
  timing.start = Clock::now();
  WipeJobHandle handle = TNullvaner::Resume(std::move(job));
  handle.wait();
  // Stays false unless a file creation was tried and a deletion followed.
  if (!timing.fillEnded) {
    std::fprintf(stderr, "the job wrote no fill file\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(timing.fillEnd - timing.start).count();
  // Bytes, seconds, hand-overs, writes. For example, 1073741824 bytes in 2 seconds is 512 MiB/s.
  std::printf("%llu %.6f %llu %llu\n", static_cast<unsigned long long>(timing.bytes), seconds,
              static_cast<unsigned long long>(window.handOvers),
              static_cast<unsigned long long>(timing.writes.load()));
  return 0;
}
