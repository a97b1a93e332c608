#pragma once
// How far a whole wipe job is, as one share that never goes back: the format
// (with its zeros), the fill, the erasing and read-back of the unused areas
// and the removal of the fill files, each weighed by the bytes it writes or
// reads. The status line, the tray hint and the CLI's progress line all show
// this share, so they say the same at the same moment.
//
// The plan gives each phase an estimate before the job starts; a phase's own
// figures replace its estimate once they come, and a phase that never comes
// (a quick format's zeros, the unused areas of a mounted volume) weighs
// nothing once a later one begins. A correction that makes the job larger
// holds the share where it is until the work catches up.

#include <array>
#include <cstdint>

#include "engine/window_side.h"

namespace nullvane {

class JobProgress {
 public:
  // The next job's plan; the job starts with its first status that is not idle.
  void setPlan(const WipePlan& plan);
  // A phase's figures (see WipeStatus); an idle status ends the job.
  void see(const WipeStatus& status);

  // 0..1 of the whole job shown so far; never lower than before in one job.
  double share() const { return shown_; }
  // The share in whole percent, rounded down; below 100 while the job runs.
  int percent() const;
  // Bytes to write or read after the shown share, and every byte's worth of
  // work so far in the phase now running (for its rate).
  int64_t workLeft() const;
  int64_t phaseWorkDone() const { return done_; }
  // Bytes of work per byte the fill writes to the drive (the read-back of the
  // last pass counts as work too); 1 outside the fill.
  double writesPerWork() const { return writesPerWork_; }
  // The step of the job that runs; changes with every phase.
  int stage() const { return stage_; }

 private:
  static constexpr int kStages = 7;
  void start();
  int stageOf(WipePhase phase) const;
  void enter(int stage);
  int64_t total() const;

  WipePlan plan_;
  std::array<int64_t, kStages> weight_{};
  bool running_ = false;
  int stage_ = 0;
  int64_t done_ = 0;  // of the stage that runs
  double shown_ = 0;
  double writesPerWork_ = 1;
};

}  // namespace nullvane
