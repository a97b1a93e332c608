#pragma once
// TNullvaner: the wipe job. A worker thread that overwrites the free space of
// one freshly formatted volume with hidden fill files in the chosen erasing
// pattern, removes them again, and reports through the main window.
//
// Life of a job: job control creates it suspended (Create), sets FRootPath,
// FPatternIndex, FPatternName and the priority, and lets it run (Resume).
// From then on the job belongs to its own detached thread, which applies the
// priority, runs Execute and frees the job. Resume returns a WipeJobHandle
// through which a caller that wants to (the CLI, tests) can wait for the end;
// the window does not need it.
//
// The job reaches the outside only through the services given to Create,
// which must outlive it: the volume (drive type and file services, opened
// once per job), the current user's registry (the low-disk-space policy
// value), and the window side, every touch of which is a synchronous
// hand-over to the user-interface thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pass_writer.h"
#include "engine/patterns.h"
#include "engine/progress_cadence.h"
#include "engine/random_stream.h"
#include "engine/wipe_outcome.h"
#include "engine/window_side.h"
#include "platform/core/registry.h"
#include "platform/core/thread_priority.h"
#include "platform/core/volume_access.h"

namespace nullvane {

class LastPassVerifier;
struct VerifyProblem;

// Lets a caller wait for a job that owns itself. Copies share one state.
class WipeJobHandle {
 public:
  WipeJobHandle();
  // True once the job has been freed and its completion callback has run.
  bool finished() const;
  void wait() const;
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  friend class TNullvaner;
  struct State;
  explicit WipeJobHandle(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct WipeJobServices {
  VolumeAccess& volumes;
  Registry& registry;
  WipeWindowSide& window;
  // The pause between the job's end and the removal of the low-disk-space
  // policy value; replaceable so a test can watch the moment without
  // waiting for it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The clock that times the fill's runs and its progress texts: the steady
  // clock unless given (a test gives a drive's simulated time).
  PassWriter::TimeSource now = {};
  // False for a caller in which nothing reads the policy value between the
  // job's end and its removal (a terminal): the value is removed at once,
  // with neither the pause nor its reset to 0 before it, which no one would
  // see (each a rewrite of the settings file).
  bool policyReadAfterJob = true;
};

class TNullvaner : private RunObserver {
 public:
  static constexpr const char* kPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
  static constexpr const char* kPolicyValue = "NoLowDiskSpaceChecks";
  static constexpr const char* kScratchDir = "$nullvane";
  static constexpr uint32_t kFillAttributes = kAttrHidden | kAttrArchive;  // 34
  static constexpr int64_t kFillFileLimit = int64_t{1} << 31;                // written while size <= this

  // A job in the suspended state, at the priority below normal.
  static std::unique_ptr<TNullvaner> Create(WipeJobServices services);
  ~TNullvaner() override;
  TNullvaner(const TNullvaner&) = delete;
  TNullvaner& operator=(const TNullvaner&) = delete;

  // Set by job control before Resume.
  std::string FRootPath;
  uint8_t FPatternIndex = 0;
  std::string FPatternName;
  void SetPriority(ThreadPriority priority) { priority_ = priority; }
  // Read the last pass back from the medium after it is synced and compare.
  bool FVerifyLastPass = false;
  // Flash and thin storage: discard the overwritten free space after the
  // fill (none: when the drive is flash and takes discards), and
  // write the random passes from a fresh stream instead of one block.
  std::optional<bool> FDiscardFreeSpace;
  bool FFreshRandom = false;
  // Filled in by the job when given; read it after the job has ended.
  void SetOutcome(std::shared_ptr<WipeOutcome> outcome) {
    if (outcome) outcome_ = std::move(outcome);
  }
  // The claim whose descriptor the volume is opened through (it outlives
  // the job), and what the user confirmed it to be; none: opened by root.
  void SetTarget(const VolumeAccess::Claim* claim, std::optional<TargetIdentity> confirmed) {
    claim_ = claim;
    confirmed_ = std::move(confirmed);
  }

  // Lets the job's thread run; the thread owns the job from here on and frees
  // it when Execute returns. `onFinished`, if given, runs on the worker
  // thread after the job has been freed.
  static WipeJobHandle Resume(std::unique_ptr<TNullvaner> job, std::function<void()> onFinished = {});

  // "tmp0001" ... "tmp9999", "tmp10000", ...
  static std::string FillFileName(int number);

 protected:
  explicit TNullvaner(WipeJobServices services);
  // The thread body.
  virtual void Execute();

 private:
  // Worker thread.
  void SwitchLowDiskSpaceChecks(bool Restore);
  void RunPattern();
  void FillFreeSpace(const std::vector<PassBuffer>& passes);
  uint64_t FillOneFile(FillFile& file, PassWriter& writer);
  bool AccountBlocks(int64_t blocks);
  void ProgressUpdate(bool queryFreeSpace, bool passOfARun = false);
  // RunObserver: the writer's questions and news, on the worker thread.
  bool stopWanted() override;
  void passWritten(size_t pass, size_t passes, int64_t blocks) override;
  void lastPassWritten(FillFile& file, uint64_t from, uint64_t to) override;
  WipeStatus FillStatus() const;
  void ShowStatus(const WipeStatus& status);
  void ShowPendingProgress();
  void QueryFreeSpace();
  void Log(const std::string& text, int iconIndex = 0);
  // A warning line that says what was not done, counted in the outcome.
  void Fail(WipeShortfall shortfall, const std::string& text);
  bool Step(WipeShortfall shortfall, const char* action, const std::function<void()>& step);
  void CheckMedium();
  void WatchMedium();
  void LogEnd();
  void ReportWriteError(int error);
  void ReportFillFailure(const std::string& action);
  void ReportFailure(WipeShortfall shortfall, const std::string& action, const std::string& consequence);
  std::string FailureReasonText(int error) const;
  void EraseUnusedAreas();
  void VerifyRun(FillFile& file, uint64_t from, uint64_t to);
  void VerifyFileEnd(FillFile& file);
  void ReportVerifyProblems(const std::vector<VerifyProblem>& problems);
  void LogVerifyTotals();
  void VerifyUnusedAreas();
  // Flash and thin storage (wiper_flash.cpp).
  void ResolveDiscard();
  void PrepareFreshRandom(const ErasingPattern& pattern);
  void ApplyFreshRandom(PassWriter& writer);
  void BeginFillFile(PassWriter& writer, int fileNumber);
  void NoteOverwritten(FillFile& file, uint64_t size, bool slackOverwritten);
  void DiscardFreeSpace();

  // User-interface thread (through a hand-over).
  void BeginProgress();
  void ReportProgress();
  void ShowFinalProgress();
  void FinishJob();
  void ResetLowDiskSpacePolicy();

  // Either thread; never both at once.
  // False when the volume could not be flushed afterwards.
  bool RemoveScratchDir(char driveLetter);

  int32_t ProgressUnits(int64_t bytes) const;
  void OnUiThread(const std::function<void()>& fn) { services_.window.runOnUiThread(fn); }

  WipeJobServices services_;
  ThreadPriority priority_ = ThreadPriority::BelowNormal;
  std::unique_ptr<VolumeFiles> files_;
  char driveLetter_ = 0;

  std::string FDriveText;
  bool FStopped = false;
  bool FRemovable = false;
  uint8_t FSmallBlock = 0;
  int64_t FFreeAvailable = 0;
  int64_t FTotalFree = 0;
  int64_t FTotalBytes = 0;
  int64_t FBytesWritten = 0;
  int32_t FProgressDivisor = 0;
  int32_t FProgressStep = 0;

  // The fill's block counter and the cheap hand-over (see ProgressUpdate).
  ProgressCadence cadence_{0};
  uint32_t blockSize_ = 0;
  int32_t shownPosition_ = 0;
  int32_t reportedPosition_ = 0;
  int32_t visibleStep_ = 1;
  bool writeErrorReported_ = false;
  // Decided at the job's end (LogEnd); the bar is left full only when erased.
  WipeResult result_ = WipeResult::Failed;
  bool verifyBroken_ = false;  // an internal error ended the read-back
  bool mediumChanged_ = false;  // the medium is no longer the one opened: the fill ends
  std::vector<uint8_t> lastPass_;  // the pattern's last pass, for the areas the fill files cannot reach
  // What the bar and the texts show of the pending run: its passes so far
  // count as a share of its positions, so a 35-pass run moves the bar 35 times.
  int64_t progressBytes_ = 0;   // never less than FBytesWritten
  int64_t passBytes_ = 0;       // bytes written to the volume, every pass counted
  int64_t passBytesBefore_ = 0;  // passBytes_ before the pending run
  int64_t passBytesTotal_ = 0;
  int currentPass_ = 1;
  bool runCutShort_ = false;
  int passCount_ = 0;
  std::chrono::steady_clock::time_point lastHandOver_{};

  std::shared_ptr<WipeOutcome> outcome_;  // never null: the job's own unless given
  const VolumeAccess::Claim* claim_ = nullptr;
  std::optional<TargetIdentity> confirmed_;
  std::unique_ptr<LastPassVerifier> verifier_;
  std::string currentFill_;   // name of the fill file being written, for warnings
  int verifyLinesLogged_ = 0;
  // What VerifyUnusedAreas read back, found different, could not read.
  uint64_t unusedAreasVerified_ = 0;
  uint64_t unusedAreasDiffering_ = 0;
  uint64_t unusedAreasUnreadable_ = 0;
  size_t erasedBlock_ = 0;            // the block EraseUnusedAreas laid
  // Flash and thin storage.
  bool discardWanted_ = false;
  std::vector<ByteRange> overwritten_;  // device ranges the fill files covered
  std::shared_ptr<const RandomStream> freshStream_;
  std::vector<PassWriter::FreshPass> freshPasses_;
};

}  // namespace nullvane
