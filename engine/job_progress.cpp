#include "engine/job_progress.h"

#include <algorithm>
#include <cmath>

namespace nullvane {

namespace {

// The steps of a job in order. A full format reports "Formatting" while it
// checks the volume, "Zeroing" over it and "Formatting" again while its
// file system is made; a quick one only the first.
constexpr std::array<WipePhase, 7> kStagePhases = {WipePhase::Formatting, WipePhase::Zeroing,
                                                   WipePhase::Formatting, WipePhase::Erasing,
                                                   WipePhase::ErasingUnusedAreas, WipePhase::Verifying,
                                                   WipePhase::Removing};
constexpr int kChecks = 0;
constexpr int kZeros = 1;
constexpr int kStructures = 2;
constexpr int kFill = 3;
constexpr int kUnusedAreas = 4;
constexpr int kReadBack = 5;
constexpr int kRemoval = 6;

// A file system's own structures, and the areas of it that the fill files
// cannot reach, are a small part of a volume: an estimate until the job
// knows better, and at least a mebibyte so that no step weighs nothing.
int64_t structureBytes(int64_t volume) { return volume > 0 ? std::max<int64_t>(int64_t{1} << 20, volume / 100) : 0; }

}  // namespace

void JobProgress::setPlan(const WipePlan& plan) {
  plan_ = plan;
  running_ = false;
}

void JobProgress::start() {
  const int64_t volume = std::max<int64_t>(0, plan_.volumeBytes);
  const int64_t structures = structureBytes(volume);
  const int64_t fillMultiple = std::max(1, plan_.passes) + (plan_.verify ? 1 : 0);
  weight_ = {};
  weight_[kChecks] = plan_.zeroing ? 0 : structures;
  weight_[kZeros] = plan_.zeroing ? volume : 0;
  weight_[kStructures] = plan_.zeroing ? structures : 0;
  weight_[kFill] = std::max<int64_t>(0, volume - structures) * fillMultiple;
  weight_[kUnusedAreas] = structures;
  weight_[kReadBack] = plan_.verify ? structures : 0;
  weight_[kRemoval] = structures;
  running_ = true;
  stage_ = kChecks;
  done_ = 0;
  shown_ = 0;
  writesPerWork_ = 1;
}

int JobProgress::stageOf(WipePhase phase) const {
  if (kStagePhases[static_cast<size_t>(stage_)] == phase) return stage_;
  for (int k = stage_ + 1; k < kStages; ++k)
    if (kStagePhases[static_cast<size_t>(k)] == phase) return k;
  return stage_;  // a phase of an earlier step: it adds nothing
}

void JobProgress::enter(int stage) {
  // What the step that ends did is what it weighed; the steps between never
  // came and weigh nothing.
  weight_[static_cast<size_t>(stage_)] = done_;
  for (int k = stage_ + 1; k < stage; ++k) weight_[static_cast<size_t>(k)] = 0;
  // A quick format that turned into a full one: its zeros come first, and
  // its structures after them.
  if (stage == kZeros && weight_[kZeros] == 0) {
    weight_[kZeros] = std::max<int64_t>(0, plan_.volumeBytes);
    weight_[kStructures] = structureBytes(plan_.volumeBytes);
  }
  stage_ = stage;
  done_ = 0;
  writesPerWork_ = 1;
}

void JobProgress::see(const WipeStatus& status) {
  if (status.phase == WipePhase::Idle) {
    running_ = false;
    return;
  }
  if (!running_) start();
  const int stage = stageOf(status.phase);
  if (stage != stage_) enter(stage);
  if (kStagePhases[static_cast<size_t>(stage)] != status.phase) return;
  auto& weight = weight_[static_cast<size_t>(stage)];
  const double share = status.bytesTotal > 0
                           ? std::clamp(static_cast<double>(status.bytesDone) / static_cast<double>(status.bytesTotal), 0.0, 1.0)
                           : 0.0;
  if (stage <= kStructures) {
    // The format counts percent. With the volume's size, a share of its
    // estimate; without, the percent itself is the unit.
    if (plan_.volumeBytes <= 0 && status.bytesTotal > 0) weight = status.bytesTotal;
  } else if (status.bytesTotal > 0) {
    int64_t multiple = 1;
    if (stage == kFill) {
      const int passes = std::max(1, status.passes > 0 ? status.passes : plan_.passes);
      multiple = passes + (plan_.verify ? 1 : 0);
      writesPerWork_ = static_cast<double>(passes) / static_cast<double>(multiple);
    }
    weight = status.bytesTotal * multiple;
  }
  done_ = std::max(done_, static_cast<int64_t>(std::llround(share * static_cast<double>(weight))));
  int64_t before = 0;
  for (int k = 0; k < stage; ++k) before += weight_[static_cast<size_t>(k)];
  const int64_t all = total();
  if (all > 0) shown_ = std::max(shown_, static_cast<double>(before + done_) / static_cast<double>(all));
}

int64_t JobProgress::total() const {
  int64_t all = 0;
  for (const int64_t w : weight_) all += w;
  return all;
}

int JobProgress::percent() const {
  const int whole = static_cast<int>(std::floor(std::clamp(shown_, 0.0, 1.0) * 100.0));
  // The job's end shows itself (the bar full, the line gone): a running job
  // whose figures are all in still has its last step to take.
  return running_ ? std::min(whole, 99) : whole;
}

int64_t JobProgress::workLeft() const {
  return static_cast<int64_t>(std::llround((1.0 - shown_) * static_cast<double>(total())));
}

}  // namespace nullvane
