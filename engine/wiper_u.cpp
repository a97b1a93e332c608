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

TNullvaner::TNullvaner(WipeJobServices services)
    : services_(std::move(services)), outcome_(std::make_shared<WipeOutcome>()) {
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
    // Execute runs each step under its own guard and always finishes the
    // job; what could still get here has no window left to tell.
    try {
      job->Execute();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nullvane: the wipe job ended by an internal error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "nullvane: the wipe job ended by an internal error\n");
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
  Step(WipeShortfall::Unfinished, "Switching off the low-disk-space warning for", [&] { SwitchLowDiskSpaceChecks(false); });
  FSmallBlock = 64;
  Step(WipeShortfall::Unfinished, "Starting the wipe of",
       [&] { Log("Start erasing disk " + FDriveText + " (" + FPatternName + ")"); });

  Step(WipeShortfall::FreeSpace, "Opening", [&] {
    std::string error;
    files_ = claim_ ? services_.volumes.openClaimedFiles(FRootPath, *claim_, confirmed_, &error)
                    : services_.volumes.openFiles(FRootPath, &error);
    if (files_) return;
    while (!error.empty() && (error.back() == '.' || error.back() == ' ')) error.pop_back();
    Fail(WipeShortfall::FreeSpace, "Cannot open drive " + FDriveText + " for erasing" +
                                       (error.empty() ? "" : " (" + error + ")") + "; its free space was not erased.");
  });
  Step(WipeShortfall::FillFiles, "Removing what an earlier wipe left on", [&] { RemoveScratchDir(driveLetter_); });
  Step(WipeShortfall::FreeSpace, "Asking for the type of",
       [&] { FRemovable = services_.volumes.driveType(FRootPath) == DriveType::Removable; });
  Step(WipeShortfall::Unfinished, "Asking about the medium of", [&] { ResolveDiscard(); });
  Step(WipeShortfall::Unfinished, "Starting the wipe of", [&] { Log("Secure erasing disk " + FDriveText); });

  if (files_) Step(WipeShortfall::FreeSpace, "Filling the free space of", [&] { RunPattern(); });
  outcome_->stopped = FStopped;

  // Before the removal, so that a removal cut short leaves no more than it
  // would otherwise: the areas hold nothing of the fill files either way.
  if (files_ && !FStopped && !lastPass_.empty()) {
    Step(WipeShortfall::UnusedAreas, "Erasing the unused areas of", [&] { EraseUnusedAreas(); });
    Step(WipeShortfall::ReadBack, "Verifying the unused areas of", [&] { VerifyUnusedAreas(); });
  }
  Step(WipeShortfall::ReadBack, "Verifying", [&] { LogVerifyTotals(); });
  Step(WipeShortfall::Unfinished, "Showing the removal on", [&] { ShowStatus(WipeStatus{WipePhase::Removing}); });
  // Failed deletions are left alone, but a flush that fails may leave the
  // volume's own records of the fill behind.
  Step(WipeShortfall::FillFiles, "Removing the fill files from", [&] {
    if (!RemoveScratchDir(driveLetter_)) {
      ReportFailure(WipeShortfall::FillFiles, "Removing the fill files from", "they may still take up its free space");
    }
  });
  Step(WipeShortfall::Unfinished, "Discarding the free space of", [&] { DiscardFreeSpace(); });
  // Whatever was written counts only if it went to the medium the job
  // opened, and that medium still holds the volume the format made.
  if (files_) Step(WipeShortfall::Medium, "Checking", [&] { CheckMedium(); });
  Step(WipeShortfall::Unfinished, "Timing the wipe of", [&] {
    OnUiThread([this] {
      TssStopWatch& watch = services_.window.stopWatch();
      watch.Stop();
      services_.window.AddTaskLog("Elapsed Time: " + formatLongTime(watch.Elapsed()), 0);
    });
  });
  LogEnd();
  Step(WipeShortfall::Unfinished, "Ending the wipe of", [&] { OnUiThread([this] { ShowFinalProgress(); }); });
  Step(WipeShortfall::Unfinished, "Ending the wipe of", [&] { OnUiThread([this] { FinishJob(); }); });
  files_.reset();
  if (services_.policyReadAfterJob) services_.sleep(kLinger);
  Step(WipeShortfall::Unfinished, "Removing the low-disk-space policy value for", [&] { SwitchLowDiskSpaceChecks(true); });
}

// Runs one step of the job. An exception from it is logged with its text
// and counts as `shortfall` not done; the job goes on with its next step,
// so it always reaches its end and the window its idle state.
bool TNullvaner::Step(WipeShortfall shortfall, const char* action, const std::function<void()>& step) {
  std::string error;
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "an exception of unknown kind";
  }
  outcome_->fallShort(shortfall);
  try {
    Log(std::string(action) + " drive " + FDriveText + " ended by an internal error (" + error + ").", 1);
    // Past the job's last line, a failure gets a last line of its own.
    if (outcome_->ended) {
      result_ = WipeResult::Failed;
      Log(wipeFailedLine(outcome_->shortfalls, FDriveText), 1);
    }
  } catch (...) {
    // The window itself fails: the outcome still says what went wrong.
  }
  return false;
}

// The job's verdict, and its last line: "Completed." when it did all it
// should or was stopped, else what it left undone.
void TNullvaner::LogEnd() {
  outcome_->ended = true;
  result_ = wipeResult(outcome_.get(), false);
  Step(WipeShortfall::Unfinished, "Ending the wipe of", [&] {
    if (result_ == WipeResult::Failed) {
      Log(wipeFailedLine(outcome_->shortfalls, FDriveText), 1);
    } else {
      Log("Completed.");
    }
  });
}

void TNullvaner::CheckMedium() {
  if (mediumChanged_) return;  // said during the fill
  const std::string change = files_->mediumChange(true);
  if (change.empty()) return;
  mediumChanged_ = true;
  Fail(WipeShortfall::Medium, "Drive " + FDriveText + " changed while it was erased: " + change + ".");
}

// While the fill runs, at its progress hand-overs: a medium that changed
// (an image cut short, deleted, a device that shrank) ends the fill at
// once. Later writes could even make it look whole again (a cut image grows
// back as the fill writes past its new end).
void TNullvaner::WatchMedium() {
  if (mediumChanged_ || !files_) return;
  const std::string change = files_->mediumChange(false);
  if (change.empty()) return;
  mediumChanged_ = true;
  FFreeAvailable = 0;
  Fail(WipeShortfall::Medium, "Drive " + FDriveText + " changed while it was erased: " + change +
                                  "; the rest of its free space was not erased.");
}

void TNullvaner::Log(const std::string& text, int iconIndex) {
  if (iconIndex == 1) outcome_->warnings.push_back(text);
  OnUiThread([&] { services_.window.AddTaskLog(text, iconIndex); });
}

void TNullvaner::Fail(WipeShortfall shortfall, const std::string& text) {
  outcome_->fallShort(shortfall);
  Log(text, 1);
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
  PrepareFreshRandom(pattern);
  {
    outcome_->patternIndex = FPatternIndex;
    outcome_->patternName = FPatternName;
    outcome_->passes = static_cast<int>(pattern.passes.size());
    outcome_->namedPasses = pattern.namedPasses();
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
  // One step of the volume's own: its size is only estimated beforehand,
  // and it counts as done once the volume has done it.
  ShowStatus(WipeStatus{WipePhase::ErasingUnusedAreas});
  const uint32_t block = blockSize_ != 0 ? blockSize_ : kFixedBlock;
  erasedBlock_ = std::min<size_t>(block, lastPass_.size());
  if (!files_->eraseUnusedAreas(lastPass_.data(), erasedBlock_))
    ReportFailure(WipeShortfall::UnusedAreas, "Erasing the unused areas of the file system of",
                  "old data may remain on it outside its free space");
  ShowStatus(WipeStatus{WipePhase::ErasingUnusedAreas, 0, 0, 1, 1});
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
    Fail(WipeShortfall::FreeSpace, "Cannot create the folder " + FRootPath + kScratchDir + " (" +
                                       FailureReasonText(0) + "); the free space of " + FDriveText + " was not erased.");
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
  if (outcome_ && !passes.empty()) {
    outcome_->lastPassBlock.assign(passes.back().begin(), passes.back().begin() + std::min<size_t>(blockSize_, passes.back().size()));
    outcome_->bytesWrittenPerPass.assign(passes.size(), 0);
  }
  if (FVerifyLastPass && !passes.empty()) verifier_ = std::make_unique<LastPassVerifier>(passes.back(), blockSize_);
  ApplyFreshRandom(writer);
  outcome_->totalBytes = FTotalBytes;
  outcome_->freeBytesAtStart = FFreeAvailable;
  cadence_ = ProgressCadence(FProgressStep);
  int fileNumber = 1;
  while (FFreeAvailable > 0 && !mediumChanged_) {
    if (FStopped) break;
    QueryFreeSpace();
    const std::string path = scratchPath(FillFileName(fileNumber));
    std::unique_ptr<FillFile> file = files_->createFile(path);
    if (!file) {
      Fail(WipeShortfall::FreeSpace, "Cannot create the fill file " + FRootPath + kScratchDir + "\\" +
                                         FillFileName(fileNumber) + " (" + FailureReasonText(0) +
                                         "); the rest of the free space of " + FDriveText + " was not erased.");
      break;
    }
    file->setAttributes(kFillAttributes);
    currentFill_ = FillFileName(fileNumber);
    BeginFillFile(writer, fileNumber);
    const uint64_t size = FillOneFile(*file, writer);
    VerifyFileEnd(*file);
    outcome_->fillFiles = fileNumber;
    ++fileNumber;
    // A run the Stop cut short skips its remaining passes, and with them
    // the passes over the last cluster's slack: the file goes anyway. Data
    // that never reached the medium erased nothing: a failure here ends the
    // fill like a failed write.
    const bool slackOverwritten = runCutShort_ || writer.overwriteSlack(*file, size);
    if (!slackOverwritten) ReportFillFailure("Overwriting the last cluster of a fill file on");
    NoteOverwritten(*file, size, slackOverwritten);
    const bool closed = file->close();
    if (!closed) ReportFillFailure("Flushing a fill file to");
    if (!slackOverwritten || !closed) FFreeAvailable = 0;
  }
  ShowPendingProgress();
}

uint64_t TNullvaner::FillOneFile(FillFile& file, PassWriter& writer) {
  const uint64_t block = blockSize_;
  uint64_t size = 0;
  while (size <= static_cast<uint64_t>(kFillFileLimit) && FFreeAvailable > 0 && !mediumChanged_) {
    // The block that takes the file past the limit is its last one.
    const int64_t blocksLeft = static_cast<int64_t>((static_cast<uint64_t>(kFillFileLimit) - size) / block) + 1;
    const uint64_t before = size;
    const RunResult run = writer.writeRun(file, size, std::min(writer.runBlocks(), blocksLeft), this);
    // A run the Stop cut short holds only its first pass: the last pass is
    // there (to be read back and counted) only when it is that pass.
    if (!run.stopped || passCount_ == 1) {
      VerifyRun(file, before, before + static_cast<uint64_t>(run.blocks) * block);
      outcome_->bytesPerPass += static_cast<uint64_t>(run.blocks) * block;
    }
    outcome_->bytesWrittenPerPass.resize(std::max(outcome_->bytesWrittenPerPass.size(), run.passBytes.size()), 0);
    for (size_t k = 0; k < run.passBytes.size(); ++k) outcome_->bytesWrittenPerPass[k] += run.passBytes[k];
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
  Fail(WipeShortfall::FreeSpace, "Writing to drive " + FDriveText + " failed (" + FailureReasonText(error) +
                                     "); the rest of its free space was not erased.");
}

// The fill says once that it failed (the first failure ends it); each later
// step that fails says so too. `action` ends with the word before the drive.
void TNullvaner::ReportFillFailure(const std::string& action) {
  if (writeErrorReported_) return;
  writeErrorReported_ = true;
  ReportFailure(WipeShortfall::FreeSpace, action, "the rest of its free space was not erased");
}

void TNullvaner::ReportFailure(WipeShortfall shortfall, const std::string& action, const std::string& consequence) {
  Fail(shortfall, action + " drive " + FDriveText + " failed (" + FailureReasonText(0) + "); " + consequence + ".");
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
  // A bar left full says the free space was erased; a job that was stopped
  // or did not do everything leaves it empty.
  const bool stopped = result_ != WipeResult::Erased;
  FStopped = false;
  // Every step is tried, whatever an earlier one threw: the window must
  // leave the filling state and let itself be closed.
  std::string error;
  auto attempt = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      if (error.empty()) error = e.what();
    } catch (...) {
      if (error.empty()) error = "an exception of unknown kind";
    }
  };
  attempt([&] { window.setWipeStatus(WipeStatus{}); });
  attempt([&] { window.setProgressPosition(0); });
  attempt([&] { RemoveScratchDir(driveLetter_); });
  attempt([&] {
    if (services_.policyReadAfterJob) ResetLowDiskSpacePolicy();
  });
  attempt([&] { window.setButtonVisible(ToolButton::Stoped, false); });
  attempt([&] { window.setButtonVisible(ToolButton::StartWipe, true); });
  attempt([&] { window.setButtonEnabled(ToolButton::Verify, true); });
  attempt([&] { window.setButtonEnabled(ToolButton::Refresh, true); });
  attempt([&] { window.setButtonEnabled(ToolButton::Options, true); });
  attempt([&] { window.setWipeRunning(false); });
  attempt([&] {
    if (stopped) {
      window.setProgressPosition(0);
    } else {
      window.setProgressMax(100);
      window.setProgressMin(0);
      window.setProgressPosition(100);
    }
  });
  if (error.empty()) return;
  // The job's last line has gone out already: a failure now gets a last
  // line of its own, and the bar does not stay full.
  outcome_->fallShort(WipeShortfall::Unfinished);
  result_ = WipeResult::Failed;
  const std::string text = "Ending the wipe of drive " + FDriveText + " ended by an internal error (" + error + ").";
  outcome_->warnings.push_back(text);
  attempt([&] { window.AddTaskLog(text, 1); });
  attempt([&] { window.AddTaskLog(wipeFailedLine(outcome_->shortfalls, FDriveText), 1); });
  attempt([&] { window.setProgressPosition(0); });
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
