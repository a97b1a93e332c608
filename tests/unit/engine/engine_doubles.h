#pragma once
// Test doubles of everything the wipe job reaches: a volume that stores no
// data (only sizes, allocation, and per range of bytes the history of what was
// written there), the volume access, an in-memory registry, and a window side
// whose user-interface thread is the test's own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/window_side.h"
#include "engine/wiper_u.h"
#include "platform/core/registry.h"
#include "platform/core/volume_access.h"
#include "platform/core/volume_files.h"

namespace nullvane::test {

// ------------------------------------------------------------------ volume

// One write that reached a range: which content (an id into the volume's
// table of distinct blocks) and the file's sync count at that moment.
struct WriteMark {
  uint32_t content = 0;
  uint64_t syncs = 0;
  bool operator==(const WriteMark&) const = default;
};

struct Extent {
  uint64_t end = 0;
  std::vector<WriteMark> history;  // oldest first; the last is what the range holds
};

struct FakeFileState {
  uint64_t size = 0;
  uint64_t clusters = 0;           // allocated
  uint64_t syncs = 0;
  uint64_t writes = 0;
  uint32_t attributes = 0;
  bool undeletable = false;        // read-only from elsewhere
  bool open = false;
  std::map<uint64_t, Extent> extents;  // by start
};

struct ClosedFile {
  std::string path;
  uint64_t size = 0;
  uint32_t attributes = 0;
  uint64_t syncs = 0;
  std::map<uint64_t, Extent> extents;  // as the file held them when it was closed
};

// A bad spot: a write to `path` that reaches `from` writes the bytes before
// it and fails there with `error`. With `firstByte`, only writes whose first
// byte is that value (one pass) are hit.
struct WriteFault {
  std::string path;
  uint64_t from = 0;
  int error = 0;
  std::optional<uint8_t> firstByte;
};

class FakeVolume {
 public:
  struct Config {
    int64_t available = 64 << 20;   // bytes the fill may use
    int64_t reserve = 0;            // free but not available to the caller
    int64_t totalBytes = 0;         // 0: available + reserve + 1 MiB
    uint32_t clusterSize = 4096;
    uint32_t blockSize = 1024;      // the period of the pattern writes
    bool partialWrites = true;      // a write that does not fit writes what fits
    bool recordContent = true;      // keep histories (off for huge fills)
    // The drive's own time: every write moves the volume's clock on by its
    // length at this rate, every sync by syncTime. 0: the clock stands still.
    double bytesPerSecond = 0;
    std::chrono::nanoseconds syncTime{0};
  };

  explicit FakeVolume(Config config);

  // The VolumeFiles the job gets; it forwards here, so the state survives the job.
  std::unique_ptr<VolumeFiles> open();

  // --- set-up and faults (test thread, before the job)
  void addFile(const std::string& path, uint64_t size, bool undeletable = false);
  void addDirectory(const std::string& path);
  bool failCreateDirectory = false;
  std::set<std::string> failCreateFile;
  std::vector<WriteFault> faults;
  uint64_t failSyncNumber = 0;         // this sync of the volume's files (1 = the first) fails; 0: none
  uint64_t failCloseNumber = 0;        // this close of a file (1 = the first) fails; 0: none
  uint64_t failTruncateNumber = 0;     // this truncation of a file (1 = the first) fails; 0: none
  bool failFlushes = false;            // every flush of the volume fails
  // The volume's areas without live data; nullopt: the backend cannot see
  // them (as a mounted volume's).
  std::optional<std::vector<UnusedArea>> unusedAreas;
  bool failEraseUnusedAreas = false;
  // What lastFailure() reports after a failure the double made.
  FailureReason failureReason = FailureReason::IoError;
  // Read-backs see what the files hold, unless these change it: `alterRead`
  // may rewrite the bytes a read-back returns (a medium that lost them);
  // `failReadFrom` makes a read-back that reaches this offset of any file
  // fail there with EIO.
  std::function<void(const std::string& path, uint64_t offset, uint8_t* data, size_t length)> alterRead;
  std::optional<uint64_t> failReadFrom;
  std::function<void(const std::string& path)> onCreateFile;  // worker thread
  // The first call of this operation ("list", "freeSpace", "createFile",
  // "writeAt", "readBack", "eraseUnusedAreas", "deleteFile", "flush",
  // "mediumChange") throws std::runtime_error("<operation> threw"); later
  // calls work.
  std::string throwIn;
  // What mediumChange() answers: empty while the medium is unchanged.
  std::string mediumChangeText;
  uint64_t mediumChecks = 0;           // mediumChange() calls, with contents
  void throwIfAsked(const char* operation);
  std::function<void()> afterWrite;    // worker thread, after every write call

  // The drive's time as its writes and syncs have spent it; any thread.
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clockNs_.load()));
  }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(clockNs_.load()); }

  // --- what happened
  std::vector<std::string> events;     // "mkdir X", "create X", "delete X", "rmdir X", "close X", ...
  std::vector<ClosedFile> closed;
  std::map<std::string, FakeFileState> files;
  std::map<std::string, uint32_t> directories;  // path -> attributes
  uint64_t freeSpaceQueries = 0;
  uint64_t writeCalls = 0;
  uint64_t syncCalls = 0;              // syncs of files, the one that failed included
  uint64_t readBackBytes = 0;          // bytes read back, of every file
  uint64_t syncsAtLastReadBack = 0;    // the file's sync count when it was last read back
  uint64_t flushes = 0;
  uint64_t truncateCalls = 0;
  uint64_t closeCalls = 0;
  std::vector<std::vector<uint8_t>> erasedUnusedAreasWith;  // the block of each eraseUnusedAreas call
  VolumeFailure lastFailure;
  int64_t peakUsedBytes = 0;           // the most the volume ever held
  int64_t usedBytes() const;
  const std::vector<uint8_t>& content(uint32_t id) const { return contents_[id]; }
  const Config& config() const { return config_; }

 private:
  friend class FakeVolumeFiles;
  friend class FakeFillFile;
  int64_t writeAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t length);
  // Records a failure of the double for lastFailure(); false.
  bool failed(const std::string& message) {
    lastFailure = {failureReason, message};
    return false;
  }
  int64_t readBack(const std::string& path, uint64_t offset, uint8_t* data, size_t length);
  uint32_t contentId(uint64_t offset, const uint8_t* data, size_t length);
  void record(FakeFileState& file, uint64_t from, uint64_t to, WriteMark mark);
  uint64_t freeClusters() const;
  void setSize(FakeFileState& file, uint64_t size);
  bool parentExists(const std::string& path) const;

  Config config_;
  std::vector<std::vector<uint8_t>> contents_;
  std::map<std::vector<uint8_t>, uint32_t> contentIds_;
  uint64_t usedClusters_ = 0;
  std::atomic<int64_t> clockNs_{0};
  mutable std::recursive_mutex mutex_;
};

// At every position of a file, a write of other bytes than the one before it
// comes only after a sync that followed the one before (a retry of the same
// pass may come without one). Fails the running test where it does not.
void expectEachPassSyncedBeforeTheNext(const std::map<uint64_t, Extent>& extents);

class FakeVolumeAccess final : public VolumeAccess {
 public:
  explicit FakeVolumeAccess(std::shared_ptr<FakeVolume> volume, DriveType type = DriveType::Fixed)
      : volume_(std::move(volume)), type_(type) {}
  DriveType driveType(const std::string& root) override;
  std::unique_ptr<VolumeFiles> openFiles(const std::string& root, std::string* error) override;

  std::string openError;  // when set, openFiles fails with it
  std::atomic<int> opens{0};
  std::vector<std::string> roots;

 private:
  std::shared_ptr<FakeVolume> volume_;
  DriveType type_;
  std::mutex mutex_;
};

// ---------------------------------------------------------------- registry

class FakeRegistry final : public Registry {
 public:
  bool keyExists(const std::string& key) override;
  bool createKey(const std::string& key) override;
  std::optional<RegistryValue> readValue(const std::string& key, const std::string& name) override;
  std::vector<std::pair<std::string, RegistryValue>> values(const std::string& key) override;
  bool writeValues(const std::string& key, const std::vector<std::pair<std::string, RegistryValue>>& values) override;
  bool deleteValue(const std::string& key, const std::string& name) override;

  bool refuseKeys = false;  // every key fails to open
  // NoLowDiskSpaceChecks of the policy key after each change: a value or absent.
  std::vector<std::optional<uint32_t>> policyHistory;
  std::optional<uint32_t> policyValue();

 private:
  void notePolicy(const std::string& key);
  std::mutex mutex_;
  std::map<std::string, std::vector<std::pair<std::string, RegistryValue>>> keys_;
};

// ------------------------------------------------------------- window side

class TestWindow final : public WipeWindowSide {
 public:
  // The constructing thread is the user-interface thread.
  TestWindow();

  void runOnUiThread(const std::function<void()>& fn) override;
  bool stopRequestedAnyThread() const override { return stop_.load(); }

  void AddTaskLog(const std::string& text, int iconIndex) override;
  void setProgressMin(int32_t value) override;
  void setProgressMax(int32_t value) override;
  void setProgressPosition(int32_t value) override;
  int32_t progressMin() const override;
  int32_t progressMax() const override;
  int32_t progressPosition() const override;
  bool WipeRunning() const override;
  void setWipeRunning(bool running) override;
  bool StopRequested() const override;
  void setButtonVisible(ToolButton button, bool visible) override;
  void setButtonEnabled(ToolButton button, bool enabled) override;
  TssStopWatch& stopWatch() override;
  void setWipeStatus(const WipeStatus& status) override;
  void setWipePlan(const WipePlan& plan) override { plans.push_back(plan); }
  const TssStopWatch& watch() const { return watch_; }
  // Restarts the stop watch on `now` instead of the real clock.
  void useClock(TssStopWatch::Now now) {
    watch_ = TssStopWatch(std::move(now));
    watch_.Start();
  }

  // The Stop button; any thread.
  void requestStop() { stop_.store(true); }

  // Runs hand-overs on this thread until the job has ended (false on timeout).
  bool runJob(std::unique_ptr<TNullvaner> job, double timeoutSeconds = 120);

  struct LogLine {
    std::string text;
    int icon = 0;
    bool operator==(const LogLine&) const = default;
  };
  std::vector<LogLine> log;
  std::vector<int32_t> positions;  // every position set, in order
  std::vector<int32_t> maxima;
  std::vector<WipeStatus> statuses;  // every status set, in order
  std::vector<WipePlan> plans;
  // What the line beside the bar and the bar said at one moment: the last
  // status's bytes done and total, the bar's position set after it and its maximum.
  struct StatusAndBar {
    int64_t bytesDone, bytesTotal;
    int32_t position, maximum;
  };
  std::vector<StatusAndBar> statusAndBar;
  int handOvers = 0;
  mutable int offThreadCalls = 0;  // window members touched off the user-interface thread
  bool visible[5] = {true, false, true, true, true};
  bool enabled[5] = {true, true, false, false, false};
  bool wipeRunning = false;
  int32_t min = 0, max = 100, position = 0;
  // Called on the user-interface thread after each member call, with its name.
  std::function<void(const std::string& what)> onUiCall;

 private:
  void touched(const std::string& what) const;
  std::thread::id uiThread_;
  std::atomic<bool> stop_{false};
  TssStopWatch watch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  struct HandOver {
    const std::function<void()>* fn;
    bool* done;
    std::exception_ptr* failure;  // what fn threw, for the worker to rethrow
  };
  std::deque<HandOver> queue_;
  bool finished_ = false;
};

// Everything one job needs, wired together.
struct JobRig {
  explicit JobRig(FakeVolume::Config config, DriveType type = DriveType::Fixed);
  std::unique_ptr<TNullvaner> makeJob(int pattern, const std::string& root = "E:\\");
  bool run(int pattern, const std::string& root = "E:\\");

  std::shared_ptr<FakeVolume> volume;
  FakeVolumeAccess access;
  FakeRegistry registry;
  TestWindow window;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> onSleep;  // worker thread, at the pause before the policy goes
  bool policyReadAfterJob = true;  // WipeJobServices::policyReadAfterJob
};

}  // namespace nullvane::test
