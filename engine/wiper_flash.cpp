// The wipe job's side of flash and thin storage: the fresh random stream of
// the random passes, and the discard of the overwritten free space once the
// fill files are gone.
//
// Overwriting free space reaches the blocks the volume maps to it; a flash
// drive keeps older copies in cells its wear levelling has moved away from,
// and a thin or compressing medium may keep a repeated block in almost no
// space at all. Discarding tells the medium those blocks hold nothing (it
// erases them when it sees fit, an image gives its space back); a fresh
// stream leaves a compressing medium nothing to fold away. Neither is a
// secure erase of the drive, and the log does not call it one.

#include <algorithm>
#include <string>

#include "engine/verify_pass.h"
#include "engine/wiper_u.h"

namespace nullvane {

void TNullvaner::ResolveDiscard() {
  const MediumFacts medium = services_.volumes.mediumFacts(FRootPath);
  discardWanted_ = FDiscardFreeSpace.value_or(medium.discardByDefault());
  if (outcome_) outcome_->discardRequested = discardWanted_;
}

void TNullvaner::PrepareFreshRandom(const ErasingPattern& pattern) {
  freshPasses_.clear();
  bool anyRandom = false;
  for (size_t k = 0; k < pattern.passes.size(); ++k) {
    const PassSpec& pass = pattern.passes[k];
    PassWriter::FreshPass fresh;
    if (pass.kind == PassKind::RandomBytes || pass.kind == PassKind::RandomValue) {
      fresh = {true, k, false};
      anyRandom = true;
    } else if (pass.kind == PassKind::ComplementOf && pass.source >= 0 &&
               freshPasses_.at(static_cast<size_t>(pass.source)).fresh) {
      // The complement of a fresh pass is that pass's stream inverted.
      fresh = {true, static_cast<size_t>(pass.source), true};
    }
    freshPasses_.push_back(fresh);
  }
  if (anyRandom && FFreshRandom) {
    std::string error;
    freshStream_ = RandomStream::fromSystem(&error);
    if (!freshStream_) {
      Log("Fresh random data cannot be drawn (" + error + "); the random passes repeat one block instead.", 1);
    }
  }
  if (outcome_ && anyRandom) outcome_->randomData = freshStream_ ? "fresh stream" : "repeated block";
}

void TNullvaner::ApplyFreshRandom(PassWriter& writer) {
  if (!freshStream_) return;
  writer.useFreshRandom(freshStream_, freshPasses_);
  // No pattern ends in a complement: a fresh last pass is a stream itself.
  if (verifier_ && !freshPasses_.empty() && freshPasses_.back().fresh && !freshPasses_.back().complement) {
    verifier_->useFreshRandom(freshStream_, freshPasses_.back().streamPass);
  }
}

void TNullvaner::BeginFillFile(PassWriter& writer, int fileNumber) {
  writer.beginFile(static_cast<uint64_t>(fileNumber));
  if (verifier_) verifier_->beginFile(static_cast<uint64_t>(fileNumber));
}

// Where the fill file lies on the device, its last cluster whole when the
// passes covered its slack: the only ranges the discard may touch.
void TNullvaner::NoteOverwritten(FillFile& file, uint64_t size, bool slackOverwritten) {
  if (!discardWanted_ || size == 0) return;
  auto extents = file.mediumExtents(0, size);
  if (!extents || extents->empty()) return;
  const uint64_t cluster = file.clusterSize();
  for (const MediumExtent& extent : *extents) overwritten_.push_back({extent.deviceOffset, extent.length});
  if (slackOverwritten && cluster != 0 && size % cluster != 0) overwritten_.back().length += cluster - size % cluster;
}

void TNullvaner::DiscardFreeSpace() {
  if (!discardWanted_ || !files_) return;
  auto note = [this](const std::string& why) {
    if (outcome_) outcome_->discardNote = why;
  };
  if (FStopped) {
    note("the job was stopped");
    return;
  }
  // A mounted volume trims all of its free space: only once the fill has
  // covered all of it.
  const bool mounted = !files_->reachesUnusedAreas();
  const auto& shortfalls = outcome_->shortfalls;
  const bool fillShort = std::find(shortfalls.begin(), shortfalls.end(), WipeShortfall::FreeSpace) != shortfalls.end();
  if (mounted && (writeErrorReported_ || fillShort)) {
    note("the fill did not cover all of the free space");
    Log("The free space of drive " + FDriveText + " was not discarded: the fill did not cover all of it.");
    return;
  }
  const DiscardResult result = files_->discardFreeSpace(overwritten_);
  if (outcome_) {
    outcome_->bytesDiscarded = result.bytes;
    outcome_->freeSpaceTrimmed = mounted && result.bytes > 0;
    for (const ByteRange& range : result.ranges) outcome_->discardedRanges.emplace_back(range.offset, range.length);
  }
  note(result.whyNot);
  // The free space is erased either way; a medium that cannot be told so is
  // worth a warning only when the user asked for the discard and the drive
  // did not simply decline it.
  const bool declined = result.whyNot.empty() || result.whyNot == noDiscardText();
  const int icon = FDiscardFreeSpace.value_or(false) && !declined ? 1 : 0;
  const std::string bytes = std::to_string(result.bytes);
  if (result.bytes > 0 && result.whyNot.empty()) {
    Log("Discarded " + bytes + " bytes of the free space of drive " + FDriveText + ".");
  } else if (result.bytes > 0) {
    Log("Discarded " + bytes + " bytes of the free space of drive " + FDriveText + "; the rest was not discarded (" +
            result.whyNot + ").",
        icon);
  } else if (!result.whyNot.empty()) {
    Log("Nothing of the free space of drive " + FDriveText + " was discarded: " + result.whyNot + ".", icon);
  } else {
    note("no whole discard unit of the free space was overwritten");
    Log("Nothing of the free space of drive " + FDriveText +
        " was discarded: no whole discard unit of it was overwritten.");
  }
}

}  // namespace nullvane
