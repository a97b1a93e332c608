#include "engine/wiper_u.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/pass_writer.h"
#include "engine/verify_pass.h"
#include "platform/core/drive_types.h"
#include "platform/core/stop_watch.h"
#include "platform/core/errno_text.h"

namespace nullvane {

namespace {

constexpr int64_t kLargeVolume = 1000000000;  // bytes; larger volumes count the bar in 10 KiB units
constexpr uint32_t kFixedBlock = 1024;
constexpr std::chrono::milliseconds kLinger{1500};

std::string scratchPath(const std::string& name) { return std::string(TNullvaner::kScratchDir) + "/" + name; }


}  // namespace

// ---------------------------------------------------------------- the handle

struct WipeJobHandle::State {
  mutable std::mutex mutex;
  mutable std::condition_variable done;
  bool finished = false;
};

WipeJobHandle::WipeJobHandle() : state_(std::make_shared<State>()) {}
WipeJobHandle::WipeJobHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool WipeJobHandle::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void WipeJobHandle::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->finished; });
}

bool WipeJobHandle::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->done.wait_for(lock, timeout, [this] { return state_->finished; });
}

// ---------------------------------------------------------------- the thread

TNullvaner::TNullvaner(WipeJobServices services) : services_(std::move(services)) {
  if (!services_.sleep) services_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!services_.now) services_.now = [] { return std::chrono::steady_clock::now(); };
}

TNullvaner::~TNullvaner() = default;

std::unique_ptr<TNullvaner> TNullvaner::Create(WipeJobServices services) {
  return std::unique_ptr<TNullvaner>(new TNullvaner(std::move(services)));
}

WipeJobHandle TNullvaner::Resume(std::unique_ptr<TNullvaner> job, std::function<void()> onFinished) {
  auto state = std::make_shared<WipeJobHandle::State>();
  std::thread([job = std::move(job), state, onFinished = std::move(onFinished)]() mutable {
    applyThreadPriority(job->priority_);
    try {
      job->Execute();
    } catch (...) {
      // Nothing may escape a thread; Execute already keeps the window and
      // the policy value in order around the fill.
    }
    job.reset();
    if (onFinished) onFinished();
    {
      std::lock_guard lock(state->mutex);
      state->finished = true;
    }
    state->done.notify_all();
  }).detach();
  return WipeJobHandle(state);
}

std::string TNullvaner::FillFileName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "tmp%04d", number);
  return name;
}

void TNullvaner::Execute() {
  FDriveText = FRootPath.substr(0, 2);
  driveLetter_ = driveLetterOfRoot(FRootPath).value_or(0);
  SwitchLowDiskSpaceChecks(false);
  FSmallBlock = 64;
  Log("Start erasing disk " + FDriveText + " (" + FPatternName + ")");

  std::string error;
  files_ = claim_ ? services_.volumes.openClaimedFiles(FRootPath, *claim_, confirmed_, &error)
                 : services_.volumes.openFiles(FRootPath, &error);
  if (!files_) {
    nothingErased_ = true;
    while (!error.empty() && (error.back() == '.' || error.back() == ' ')) error.pop_back();
    Log("Cannot open drive " + FDriveText + " for erasing" + (error.empty() ? "" : " (" + error + ")") +
            "; its free space was not erased.",
        1);
  }
  RemoveScratchDir(driveLetter_);
  FRemovable = services_.volumes.driveType(FRootPath) == DriveType::Removable;
  Log("Secure erasing disk " + FDriveText);

  if (files_) {
    try {
      RunPattern();
    } catch (const std::exception& e) {
      Log(std::string("Erasing stopped by an internal error: ") + e.what(), 1);
    }
  }
  LogVerifyTotals();
  if (outcome_) outcome_->stopped = FStopped;

  // Before the removal, so that a removal cut short leaves no more than it
  // would otherwise: the areas hold nothing of the fill files either way.
  if (files_ && !FStopped && !lastPass_.empty()) EraseUnusedAreas();
  ShowStatus(WipeStatus{WipePhase::Removing});
  // Failed deletions are left alone, but a flush that fails may leave the
  // volume's own records of the fill behind.
  if (!RemoveScratchDir(driveLetter_)) {
    ReportFailure("Removing the fill files from", "they may still take up its free space");
  }
  OnUiThread([this] {
    TssStopWatch& watch = services_.window.stopWatch();
    watch.Stop();
    services_.window.AddTaskLog("Elapsed Time: " + formatLongTime(watch.Elapsed()), 0);
  });
  Log("Completed.");
  OnUiThread([this] { ShowFinalProgress(); });
  OnUiThread([this] { FinishJob(); });
  files_.reset();
  if (services_.policyReadAfterJob) services_.sleep(kLinger);
  SwitchLowDiskSpaceChecks(true);
}

void TNullvaner::Log(const std::string& text, int iconIndex) {
  if (iconIndex == 1 && outcome_) outcome_->warnings.push_back(text);
  OnUiThread([&] { services_.window.AddTaskLog(text, iconIndex); });
}

// ------------------------------------------------------------ the policy value

void TNullvaner::SwitchLowDiskSpaceChecks(bool Restore) {
  Registry& registry = services_.registry;
  if (!registry.createKey(kPolicyKey)) return;
  if (Restore) {
    registry.deleteValue(kPolicyKey, kPolicyValue);
  } else {
    registry.writeDword(kPolicyKey, kPolicyValue, 1);
  }
}

void TNullvaner::ResetLowDiskSpacePolicy() {
  Registry& registry = services_.registry;
  if (!registry.createKey(kPolicyKey)) return;
  if (!registry.valueExists(kPolicyKey, kPolicyValue)) registry.writeDword(kPolicyKey, kPolicyValue, 0);
  registry.writeDword(kPolicyKey, kPolicyValue, 0);
}

// ------------------------------------------------------------ patterns and fill

void TNullvaner::RunPattern() {
  const auto& patterns = erasingPatterns();
  if (FPatternIndex >= patterns.size()) return;
  const ErasingPattern& pattern = patterns[FPatternIndex];
  PatternRandom& random = PatternRandom::instance();
  if (pattern.drawsRandom) random.seedFromClock();
  if (outcome_) {
    outcome_->patternIndex = FPatternIndex;
    outcome_->patternName = FPatternName;
    outcome_->passes = static_cast<int>(pattern.passes.size());
    outcome_->verifyRequested = FVerifyLastPass;
  }
  const std::vector<PassBuffer> passes = makePassBuffers(pattern, random);
  if (!passes.empty()) lastPass_.assign(passes.back().begin(), passes.back().end());
  FillFreeSpace(passes);
}

// What the fill files cannot reach: unused records and tails of the file
// system's own structures, slack of reserved sectors and of the root
// directory, sectors outside every cluster. They get the last pass too.
void TNullvaner::EraseUnusedAreas() {
  // A mounted volume keeps its structures to itself.
  if (!files_->reachesUnusedAreas()) return;
  const uint32_t block = blockSize_ != 0 ? blockSize_ : kFixedBlock;
  if (!files_->eraseUnusedAreas(lastPass_.data(), std::min<size_t>(block, lastPass_.size())))
    ReportFailure("Erasing the unused areas of the file system of", "old data may remain on it outside its free space");
}

void TNullvaner::QueryFreeSpace() {
  if (auto space = files_->freeSpace()) {
    FFreeAvailable = space->availableToCaller;
    FTotalBytes = space->totalBytes;
    FTotalFree = space->totalFree;
  }
}

void TNullvaner::FillFreeSpace(const std::vector<PassBuffer>& passes) {
  // A directory that is already there (a leftover that could not be
  // removed) will do; only a missing one ends the fill.
  if (!files_->createDirectory(kScratchDir) && !files_->attributes(kScratchDir)) {
    nothingErased_ = true;
    Log("Cannot create the folder " + FRootPath + kScratchDir + " (" + FailureReasonText(0) + "); the free space of " +
            FDriveText + " was not erased.",
        1);
    return;
  }
  files_->setAttributes(kScratchDir, kFillAttributes);

  blockSize_ = FRemovable ? FSmallBlock : kFixedBlock;
  FProgressStep = static_cast<int32_t>(blockSize_ / 4);
  QueryFreeSpace();
  if (FFreeAvailable < static_cast<int64_t>(blockSize_)) return;
  FProgressDivisor = FTotalBytes > kLargeVolume ? 10240 : 1024;
  passCount_ = static_cast<int>(passes.size());
  passBytesTotal_ = FTotalFree * passCount_;
  lastHandOver_ = services_.now();
  OnUiThread([this] {
    services_.window.setWipeStatus(FillStatus());
    BeginProgress();
  });

  PassWriter writer(passes, blockSize_, services_.now);
  if (FVerifyLastPass && !passes.empty()) verifier_ = std::make_unique<LastPassVerifier>(passes.back(), blockSize_);
  if (outcome_) {
    outcome_->totalBytes = FTotalBytes;
    outcome_->freeBytesAtStart = FFreeAvailable;
  }
  cadence_ = ProgressCadence(FProgressStep);
  int fileNumber = 1;
  while (FFreeAvailable > 0) {
    if (FStopped) break;
    QueryFreeSpace();
    const std::string path = scratchPath(FillFileName(fileNumber));
    std::unique_ptr<FillFile> file = files_->createFile(path);
    if (!file) {
      Log("Cannot create the fill file " + FRootPath + kScratchDir + "\\" + FillFileName(fileNumber) + " (" +
              FailureReasonText(0) + "); the rest of the free space of " + FDriveText + " was not erased.",
          1);
      break;
    }
    file->setAttributes(kFillAttributes);
    currentFill_ = FillFileName(fileNumber);
    const uint64_t size = FillOneFile(*file, writer);
    VerifyFileEnd(*file);
    if (outcome_) outcome_->fillFiles = fileNumber;
    ++fileNumber;
    // A run the Stop cut short skips its remaining passes, and with them
    // the passes over the last cluster's slack: the file goes anyway. Data
    // that never reached the medium erased nothing: a failure here ends the
    // fill like a failed write.
    const bool slackOverwritten = runCutShort_ || writer.overwriteSlack(*file, size);
    if (!slackOverwritten) ReportFillFailure("Overwriting the last cluster of a fill file on");
    const bool closed = file->close();
    if (!closed) ReportFillFailure("Flushing a fill file to");
    if (!slackOverwritten || !closed) FFreeAvailable = 0;
  }
  ShowPendingProgress();
}

uint64_t TNullvaner::FillOneFile(FillFile& file, PassWriter& writer) {
  const uint64_t block = blockSize_;
  uint64_t size = 0;
  while (size <= static_cast<uint64_t>(kFillFileLimit) && FFreeAvailable > 0) {
    // The block that takes the file past the limit is its last one.
    const int64_t blocksLeft = static_cast<int64_t>((static_cast<uint64_t>(kFillFileLimit) - size) / block) + 1;
    const uint64_t before = size;
    const RunResult run = writer.writeRun(file, size, std::min(writer.runBlocks(), blocksLeft), this);
    // A run the Stop cut short holds only its first pass: the last pass is
    // there (to be read back and counted) only when it is that pass.
    if (!run.stopped || passCount_ == 1) {
      VerifyRun(file, before, before + static_cast<uint64_t>(run.blocks) * block);
      if (outcome_) outcome_->bytesPerPass += static_cast<uint64_t>(run.blocks) * block;
    }
    size = run.fileSize;
    passBytes_ = passBytesBefore_ + run.blocks * static_cast<int64_t>(block) * passCount_;
    passBytesBefore_ = passBytes_;
    currentPass_ = 1;
    runCutShort_ = run.stopped && run.fileSize > before;
    if (!AccountBlocks(run.blocks)) break;
    if (run.stopped) {
      // The writer saw the Stop between two writes; the update that follows
      // tells the window, which logs "Canceled.".
      if (!FStopped) ProgressUpdate(true);
      if (FStopped) break;
    }
    if (run.failed) {
      FFreeAvailable = 0;
      ReportWriteError(run.error);
      // The block whose write failed still counts as covered, and its
      // progress update may find free bytes again.
      if (run.blockFailed && !AccountBlocks(1)) break;
    }
  }
  return size;
}

void TNullvaner::ReportWriteError(int error) {
  if (error == ENOSPC || error == EDQUOT || error == EFBIG || writeErrorReported_) return;
  writeErrorReported_ = true;
  Log("Writing to drive " + FDriveText + " failed (" + FailureReasonText(error) +
          "); the rest of its free space was not erased.",
      1);
}

// The fill says once that it failed (the first failure ends it); each later
// step that fails says so too. `action` ends with the word before the drive.
void TNullvaner::ReportFillFailure(const std::string& action) {
  if (writeErrorReported_) return;
  writeErrorReported_ = true;
  ReportFailure(action, "the rest of its free space was not erased");
}

void TNullvaner::ReportFailure(const std::string& action, const std::string& consequence) {
  Log(action + " drive " + FDriveText + " failed (" + FailureReasonText(0) + "); " + consequence + ".", 1);
}

// The reason of the volume's last failure in plain words; `error`, when
// known, is the errno that the caller saw.
std::string TNullvaner::FailureReasonText(int error) const {
  FailureReason reason = failureReasonOfErrno(error);
  if (files_) {
    const VolumeFailure last = files_->lastFailure();
    // The volume knows more than an errno: that the disk under an image
    // file is full, say, where the device only reported an I/O error.
    const bool vague = error == 0 || reason == FailureReason::IoError || reason == FailureReason::Other;
    if (last.reason != FailureReason::None && vague) reason = last.reason;
    if (reason == FailureReason::Other && !last.message.empty()) return last.message;
  }
  if (reason == FailureReason::Other && error != 0) return errnoText(error);
  if (reason == FailureReason::None) return failureReasonText(FailureReason::Other);
  return failureReasonText(reason);
}

// ---------------------------------------------------- user-interface thread

void TNullvaner::FinishJob() {
  WipeWindowSide& window = services_.window;
  // A bar left full says the free space was erased; a job that erased
  // nothing leaves it as a stopped job does.
  const bool stopped = FStopped || nothingErased_;
  FStopped = false;
  window.setWipeStatus(WipeStatus{});
  window.setProgressPosition(0);
  RemoveScratchDir(driveLetter_);
  if (services_.policyReadAfterJob) ResetLowDiskSpacePolicy();
  window.setButtonVisible(ToolButton::Stoped, false);
  window.setButtonVisible(ToolButton::StartWipe, true);
  window.setButtonEnabled(ToolButton::Verify, true);
  window.setButtonEnabled(ToolButton::Refresh, true);
  window.setButtonEnabled(ToolButton::Options, true);
  window.setWipeRunning(false);
  if (stopped) {
    window.setProgressPosition(0);
  } else {
    window.setProgressMax(100);
    window.setProgressMin(0);
    window.setProgressPosition(100);
  }
}

// ------------------------------------------------------------ scratch files

bool TNullvaner::RemoveScratchDir(char driveLetter) {
  // The job holds the file services of its own volume only.
  if (!files_ || driveLetter == 0 || driveLetter != driveLetter_) return true;
  if (!files_->attributes(kScratchDir)) return true;
  if (auto entries = files_->list(kScratchDir)) {
    for (const DirEntry& entry : *entries) {
      if (entry.isDirectory() || entry.name == "." || entry.name == "..") continue;
      files_->deleteFile(scratchPath(entry.name));  // a file that will not go stays
    }
  }
  if (files_->attributes(kScratchDir)) files_->removeDirectory(kScratchDir);
  return files_->flush();
}

}  // namespace nullvane
