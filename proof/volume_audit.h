#pragma once
// Reads the space of a volume that holds no live data and checks each area
// against what a wipe leaves there (platform/core/unused_areas.h says which
// area gets what): the last pass, zeros, or an empty MFT record; the boot
// code the format tool wrote stays as it wrote it. Whatever else an area
// holds may be old data.
//
// The last pass is known exactly when the wipe's report is given
// (AuditExpectation). Without it, the audit takes the content found most
// often in the areas the last pass covers for it, judged per 512-byte sector
// (every FAT and NTFS structure is sector-aligned): zeros, one byte value,
// or one block repeated end to end. That content counts only when a wipe can
// have left it: zeros, a byte value a pattern's last pass writes, or a block
// whose bytes look random (no pattern's last pass is a fixed block of
// several values). Every sector must then hold it, or zeros; another byte
// value, another block or a block of text is named as other bytes.
//
// Boot code is compared only against the wipe's report, which keeps what the
// format wrote; without one it is read, named as such and said to be
// unchecked.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/empty_mft_record.h"
#include "platform/core/unused_areas.h"

namespace nullvane {

struct AreaSummary {
  std::string kind;  // "free clusters", ...
  uint64_t ranges = 0;
  uint64_t bytes = 0;
  uint64_t uniformBytes = 0;    // hold what the wipe leaves there
  uint64_t otherBytes = 0;
  uint64_t uncheckedBytes = 0;  // boot code without the wipe's report
  // What the area holds, in bytes of each kind of content.
  uint64_t zeroBytes = 0;
  uint64_t lastPassBytes = 0;  // the last pass (when it is not zeros)
  uint64_t emptyRecordBytes = 0;
  uint64_t asFormattedBytes = 0;  // boot code as the report keeps it
  uint64_t byteValueBytes = 0;    // one byte value other than the last pass's
  uint64_t blockBytes = 0;        // other repeated blocks
  // "zeros", "the last pass (...)", "zeros and other bytes", ...
  std::string content() const;
};

struct NonUniformRange {
  std::string kind;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> preview;  // its first bytes
};

// What the wipe's report says the wipe left.
struct AuditExpectation {
  std::vector<uint8_t> lastPassBlock;  // the block of the last pass, as the fill wrote it
  struct Bytes {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Bytes> bootCode;  // each boot-code area as the format left it
};

struct AuditResult {
  std::string fileSystem;
  uint64_t volumeBytes = 0;
  std::vector<AreaSummary> areas;        // one per kind, in order of first appearance
  std::vector<NonUniformRange> ranges;   // the first few, by offset
  uint64_t nonUniformRanges = 0;         // all of them
  uint64_t bytes = 0;
  uint64_t uniformBytes = 0;
  uint64_t otherBytes = 0;
  uint64_t uncheckedBytes = 0;
  // What the last pass is taken to be: "zeros", "the byte 0xAA", "a
  // 1024-byte block of random-looking bytes", ...; and from where.
  std::string lastPass;
  bool lastPassFromReport = false;
  bool lastPassIsAWipes = true;  // false: the content found most is none a wipe leaves
  // Areas read but not checked, and why.
  std::vector<std::string> notChecked;
  // What an interrupted wipe left on the volume (its folder and fill files).
  std::vector<std::string> leftovers;
  bool readFailed = false;
  std::string error;                     // the read that failed
  bool allUniform() const { return !readFailed && otherBytes == 0 && leftovers.empty(); }
};

struct AuditOptions {
  size_t rangesKept = 8;
  size_t previewBytes = 32;
};

// Reads `length` bytes at `offset` of the device or image; false on failure.
using AuditReader = std::function<bool(uint64_t offset, void* buffer, size_t length, std::string* error)>;

// `areas` sorted by offset, as the platform lists them; `fileSystem` and
// `volumeBytes` are only passed on into the result. `expected`: the wipe's
// report, when there is one.
AuditResult auditUnusedAreas(const std::vector<UnusedArea>& areas, const std::string& fileSystem, uint64_t volumeBytes,
                             const AuditReader& read, const AuditOptions& options = {},
                             const AuditExpectation* expected = nullptr);

// Whether `length` bytes look drawn at random: about as many distinct
// values as random bytes show, spread about as evenly.
bool looksRandom(const uint8_t* bytes, size_t length);

// "00000000  4e 56 4d 41 ...  |NVMA....|" rows of 16 bytes, offsets from `base`.
std::vector<std::string> hexPreview(const std::vector<uint8_t>& bytes, uint64_t base);

}  // namespace nullvane
