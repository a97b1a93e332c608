/*
 * Reduces what a wipe job recorded to one verdict and puts that verdict and its causes into words.
 * Shortfalls gather in the outcome while the job runs; the verdict is worked out from them
 * afterwards, and the failure line joins one clause for each.
 */
#include "engine/wipe_outcome.h"

#include <algorithm>

namespace nullvane {

void WipeOutcome::fallShort(WipeShortfall shortfall) {
  // A linear search is enough, since the list holds each enumerator at most once; a repeat keeps
  // its first place.
  if (std::find(shortfalls.begin(), shortfalls.end(), shortfall) == shortfalls.end()) shortfalls.push_back(shortfall);
}

WipeResult wipeResult(const WipeOutcome* job, bool stopRequested) {
  // Without an outcome, the caller's flag is all there is to go by; with one, only the job's own
  // `stopped` counts, so a Stop that cut nothing short still gives Erased.
  if (job == nullptr) return stopRequested ? WipeResult::Stopped : WipeResult::Failed;
  // Tested before `stopped`, so a stopped job with a shortfall, or one that never reached its end,
  // is Failed.
  if (!job->shortfalls.empty() || !job->ended) return WipeResult::Failed;
  return job->stopped ? WipeResult::Stopped : WipeResult::Erased;
}

const char* wipeResultWord(WipeResult result) {
  switch (result) {
    case WipeResult::Erased: return "erased";
    case WipeResult::Stopped: return "stopped";
    case WipeResult::Failed: break;
  }
  return "failed";
}

const char* shortfallKey(WipeShortfall shortfall) {
  switch (shortfall) {
    case WipeShortfall::FreeSpace: return "free_space";
    case WipeShortfall::UnusedAreas: return "unused_areas";
    case WipeShortfall::ReadBack: return "read_back";
    case WipeShortfall::FillFiles: return "fill_files";
    case WipeShortfall::Medium: return "medium";
    case WipeShortfall::Unfinished: break;
  }
  return "unfinished";
}

std::string shortfallText(WipeShortfall shortfall, const std::string& driveText) {
  switch (shortfall) {
    case WipeShortfall::FreeSpace: return "the free space of " + driveText + " was not all erased";
    case WipeShortfall::UnusedAreas: return "the areas of " + driveText + " outside its free space were not erased";
    case WipeShortfall::ReadBack: return "the free space of " + driveText + " did not all read back as erased";
    case WipeShortfall::FillFiles: return "the fill files on " + driveText + " were not all removed";
    case WipeShortfall::Medium:
      return driveText + " changed while it was erased, so nothing on it counts as erased";
    case WipeShortfall::Unfinished: break;
  }
  return "the job on " + driveText + " did not finish all its steps";
}

std::string wipeFailedLine(const std::vector<WipeShortfall>& shortfalls, const std::string& driveText) {
  std::string line = "Wipe failed: ";
  // A job that never ended may have recorded no shortfall, yet the line still needs a reason.
  if (shortfalls.empty()) return line + shortfallText(WipeShortfall::Unfinished, driveText) + ".";
  for (size_t i = 0; i < shortfalls.size(); ++i) line += (i ? "; " : "") + shortfallText(shortfalls[i], driveText);
  return line + ".";
}

}  // namespace nullvane
