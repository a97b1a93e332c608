#pragma once
// A wipe of several drives from one command (see command_wipe_many.cpp).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nullvane::cli {

struct WipeManyPlan {
  std::vector<std::string> driveNames;  // as given: letters, image or device paths
  // The wipe's own options, word for word, for each drive's wipe (the
  // drives, --jobs, --report and --yes left out).
  std::vector<std::string> passOn;
  std::optional<std::string> reportPath;  // one JSON report of every drive
  bool confirmed = false;                 // --yes
  size_t jobs = 0;                        // at most this many at once; 0: all
};

// Runs the plan; returns the exit status: 0 only when every drive was erased.
int wipeManyDrives(const WipeManyPlan& plan);

}  // namespace nullvane::cli
