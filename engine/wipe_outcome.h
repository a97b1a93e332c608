#pragma once
// What one wipe job did, in figures, for a report of it. The job fills it in
// on its worker thread; the caller reads it once the job has ended.

#include <cstdint>
#include <string>
#include <vector>

namespace nullvane {

struct WipeOutcome {
  uint8_t patternIndex = 0;
  std::string patternName;
  int passes = 0;                 // writes per block position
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

}  // namespace nullvane
