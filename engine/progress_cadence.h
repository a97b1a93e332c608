#pragma once
// The fill's block counter: it starts at 0, runs on across every fill file of
// a job, and after each block asks for a progress update when it equals the
// step, then restarts at 0; each block adds 1. So the first update follows
// block step + 1 and every further one comes step blocks later
// (257, 513, 769, ... for a step of 256; 17, 33, 49, ... for 16).
//
// Counted in bulk, so a run of thousands of blocks costs a few additions
// rather than one test per block.

#include <cstdint>

namespace nullvane {

class ProgressCadence {
 public:
  explicit ProgressCadence(int32_t step) : step_(step < 0 ? 0 : step) {}

  // Blocks still to go up to and including the one followed by the next update.
  int64_t blocksToNextUpdate() const { return static_cast<int64_t>(step_) - counter_ + 1; }

  // `blocks` blocks pass without an update; fewer than blocksToNextUpdate().
  void pass(int64_t blocks) { counter_ += blocks; }

  // The block that blocksToNextUpdate() pointed at has been written and its
  // update made; the counter restarts.
  void updated() { counter_ = 1; }

 private:
  int64_t step_;
  int64_t counter_ = 0;
};

}  // namespace nullvane
