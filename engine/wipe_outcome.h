#pragma once
// What one wipe job did, in figures, for a report of it, and the one verdict
// every place that tells the end of a wipe gives: the log's last line, the
// CLI's exit status, the window's tray hint and the reports. The job fills
// the outcome in on its worker thread; the caller reads it once the job has
// ended.

#include <cstdint>
#include <string>
#include <vector>

namespace nullvane {

// A part of the wipe the job could not count as done: what it says was not
// erased when it fails.
enum class WipeShortfall {
  FreeSpace,    // the fill did not reach all of the free space
  UnusedAreas,  // the file system's areas outside the free space
  ReadBack,     // what was written did not all read back as written
  FillFiles,    // the fill files were not all removed
  Medium,       // the device or image changed under the job
  Unfinished,   // a step of the job ended by an internal error
};

struct WipeOutcome {
  uint8_t patternIndex = 0;
  std::string patternName;
  int passes = 0;                 // writes per block position
  int namedPasses = 0;            // the passes the pattern's name counts
  int64_t totalBytes = 0;         // of the volume, from the first free-space query of the fill
  int64_t freeBytesAtStart = 0;   // available to the fill at its start
  // Fill-file space every pass of the pattern covered.
  uint64_t bytesPerPass = 0;
  // What each pass wrote into the fill files, in writing order: less than
  // bytesPerPass for none, more for the first pass of a run a failure or a
  // Stop cut short.
  std::vector<uint64_t> bytesWrittenPerPass;
  // The block of the last pass as the fill laid it end to end, so that a
  // later audit can check the volume against it exactly.
  std::vector<uint8_t> lastPassBlock;
  int fillFiles = 0;
  bool verifyRequested = false;
  uint64_t bytesVerified = 0;
  uint64_t bytesDiffering = 0;
  uint64_t bytesUnreadable = 0;
  bool stopped = false;
  std::vector<std::string> warnings;  // the job's own warning lines, in order
  // What was not done, each once, in the order the job found it.
  std::vector<WipeShortfall> shortfalls;
  // The job ran its last step; an outcome that never gets there is a failure.
  bool ended = false;

  void fallShort(WipeShortfall shortfall);

  // Flash and thin storage.
  // What the random passes wrote: empty when the pattern has none,
  // "repeated block" (one block over and over) or "fresh stream" (AES-CTR).
  std::string randomData;
  bool discardRequested = false;
  uint64_t bytesDiscarded = 0;
  // Why nothing was discarded, when asked for; empty otherwise.
  std::string discardNote;
  // The device ranges discarded (offset, length); empty after a trim of a
  // mounted volume, where the whole free space may read back as discarded.
  std::vector<std::pair<uint64_t, uint64_t>> discardedRanges;
  bool freeSpaceTrimmed = false;  // FITRIM of a mounted volume
};

enum class WipeResult { Erased, Stopped, Failed };

// The verdict of one wipe. `job` is the job's outcome, nullptr when no job
// ran (the label, the claim or the format ended the wipe before it);
// `stopRequested` says whether a Stop came. Erased only when a job ran to
// its end and did everything; failed whenever something was not done, a
// Stop or not; stopped when a Stop cut the job (or the wipe before its job)
// short and nothing failed.
WipeResult wipeResult(const WipeOutcome* job, bool stopRequested);

// "erased", "stopped", "failed": the report's result.
const char* wipeResultWord(WipeResult result);
// "free_space", "unused_areas", ...: the report's names of what was not done.
const char* shortfallKey(WipeShortfall shortfall);
// What was not erased on drive `driveText` ("E:"), in words for the user.
std::string shortfallText(WipeShortfall shortfall, const std::string& driveText);
// The last line of a failed job: "Wipe failed: the free space of E: was not
// all erased." with every shortfall named.
std::string wipeFailedLine(const std::vector<WipeShortfall>& shortfalls, const std::string& driveText);

}  // namespace nullvane
