#pragma once
// What the free clusters should hold after a wipe whose report says its
// random passes wrote a fresh stream, or that it discarded ranges of the
// free space: a stream cannot be compared with a block, so its place is
// checked for what a stream is (no 4 KiB block the same as another, every
// one random-looking), and a discarded range may read back as zeros, or as
// whatever the device gives for blocks it no longer maps, so it is named as
// discarded instead of judged.
//
// Kept apart from volume_audit.h, whose checks judge repeated blocks: an
// audit given a wipe's report hands the free clusters here when the report
// names a fresh stream or discarded ranges.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/medium_discard.h"
#include "proof/volume_audit.h"

namespace nullvane {

struct FreshStreamFindings {
  uint64_t blocks = 0;            // 4 KiB blocks of the free clusters read
  uint64_t randomBlocks = 0;      // random-looking, and no other block the same
  uint64_t repeatedBlocks = 0;    // the same as a block read before them
  uint64_t notRandomBlocks = 0;   // what no stream leaves (a byte value, text, a pattern)
  // Zeros hold nothing: the clusters of the wipe's own folder, freed after
  // the fill, hold them, as every area may. Blocks of zeros, and blocks of
  // zero sectors among the stream's.
  uint64_t zeroBlocks = 0;
  uint64_t discardedBytes = 0;    // inside discarded ranges: not judged
  bool readFailed = false;
  std::string error;
  bool passed() const { return !readFailed && repeatedBlocks == 0 && notRandomBlocks == 0; }
};

// Reads the free clusters among `areas` in 4 KiB blocks from the start of
// each area, skipping what `discarded` (the report's ranges) covers; a tail
// shorter than a block is left out. `expectStream`: the report names a
// fresh stream; otherwise only the discarded bytes are counted.
FreshStreamFindings checkFreeClusters(const std::vector<UnusedArea>& areas, const AuditReader& read,
                                      const std::vector<ByteRange>& discarded, bool expectStream);

// The free clusters among `areas` without what `discarded` covers, for the
// audit's own checks of what a wipe without a fresh stream left.
std::vector<UnusedArea> withoutDiscarded(const std::vector<UnusedArea>& areas, const std::vector<ByteRange>& discarded);

}  // namespace nullvane
