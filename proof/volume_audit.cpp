#include "proof/volume_audit.h"

#include "platform/core/le_fields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace nullvane {

namespace {

constexpr uint64_t kSector = 512;
constexpr size_t kChunk = size_t{1} << 20;
// Places looked at for the content the last pass left, spread over the
// areas it covers; each is four sectors, enough to see a 1 KiB block twice.
constexpr int kSamples = 256;
constexpr size_t kSampleBytes = 4 * kSector;
constexpr size_t kLargestBlock = 1024;

bool oneByte(const uint8_t* bytes, size_t length) {
  return length == 0 || std::all_of(bytes, bytes + length, [&](uint8_t b) { return b == bytes[0]; });
}

bool allZero(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

std::string hexByte(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// The last pass as the sectors it leaves: a block laid end to end from any
// sector boundary, so each sector is the block from one of a few phases.
struct LastPass {
  std::vector<uint8_t> block;                     // empty: unknown
  std::vector<std::array<uint8_t, kSector>> images;  // one per phase
  bool zeros() const { return !block.empty() && allZero(block.data(), block.size()); }
  bool constant() const { return !block.empty() && oneByte(block.data(), block.size()); }

  static LastPass of(const std::vector<uint8_t>& block) {
    LastPass pass;
    pass.block = block;
    if (block.empty()) return pass;
    for (size_t phase = 0;;) {
      std::array<uint8_t, kSector> image{};
      for (size_t i = 0; i < kSector; ++i) image[i] = block[(phase + i) % block.size()];
      pass.images.push_back(image);
      phase = (phase + kSector) % block.size();
      if (phase == 0) break;
    }
    return pass;
  }

  // `data`: `n` bytes that start `within` bytes into a sector.
  bool matches(const uint8_t* data, size_t within, size_t n) const {
    return std::any_of(images.begin(), images.end(),
                       [&](const auto& image) { return std::memcmp(data, image.data() + within, n) == 0; });
  }

  std::string words() const {
    if (block.empty()) return "unknown";
    if (zeros()) return "zeros";
    if (constant()) return "the byte " + hexByte(block[0]) + " repeated";
    return "a " + std::to_string(block.size()) + "-byte block repeated, its bytes " +
           (looksRandom(block.data(), block.size()) ? "random-looking" : "not random-looking");
  }
};

// What one sample of four sectors holds: one byte value, one block repeated
// (its shortest period of 64 to 1024 bytes), or neither.
std::optional<std::vector<uint8_t>> repeatedBlock(const uint8_t* sample, size_t length) {
  if (oneByte(sample, length)) return std::vector<uint8_t>(1, sample[0]);
  for (size_t period = 64; period <= kLargestBlock && 2 * period <= length; period *= 2) {
    if (std::memcmp(sample, sample + period, length - period) == 0) {
      return std::vector<uint8_t>(sample, sample + period);
    }
  }
  return std::nullopt;
}

// The same block seen from another phase is the same content.
std::vector<uint8_t> canonicalBlock(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> best = block;
  for (size_t phase = kSector % block.size(); phase != 0; phase = (phase + kSector) % block.size()) {
    std::vector<uint8_t> rotated(block.begin() + static_cast<std::ptrdiff_t>(phase), block.end());
    rotated.insert(rotated.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(phase));
    best = std::min(best, rotated);
  }
  return best;
}

// Whether a wipe can have left `pass` as its last pass without a report to
// say which: zeros, any byte value a pattern's last pass writes (the random
// value of the 35-pass pattern is one of 0x00 to 0xFE), or a block drawn at
// random.
bool aWipeLeaves(const LastPass& pass) {
  if (pass.block.empty()) return false;
  if (pass.constant()) return pass.block[0] != 0xFF;
  return looksRandom(pass.block.data(), pass.block.size());
}

class Scanner {
 public:
  Scanner(AuditResult& result, const AuditOptions& options, const LastPass& pass, const AuditExpectation* expected)
      : result_(result), options_(options), pass_(pass), passCounts_(aWipeLeaves(pass) || expected != nullptr),
        expected_(expected) {}

  void scan(const std::string& kindName, UnusedAreaKind kind, AreaSummary& summary, const uint8_t* bytes,
            uint64_t offset, size_t length) {
    uint64_t at = offset;
    const uint64_t end = offset + length;
    switch (wipedContent(kind)) {
      case WipedContent::EmptyMftRecord: {
        // Whole records: the area starts at a record and is whole records long.
        const size_t record = mftRecordBytes(bytes, length);
        for (; record != 0 && at + record <= end; at += record) {
          if (isEmptyMftRecord(bytes + (at - offset), record)) {
            summary.emptyRecordBytes += record;
            uniform(summary, record);
          } else {
            scanSectors(kindName, summary, bytes, offset, at, at + record, false);
          }
        }
        scanSectors(kindName, summary, bytes, offset, at, end, false);
        return;
      }
      case WipedContent::FormatterCode: scanBootCode(kindName, summary, bytes, offset, length); return;
      case WipedContent::Zeros: scanSectors(kindName, summary, bytes, offset, at, end, false); return;
      case WipedContent::LastPass: scanSectors(kindName, summary, bytes, offset, at, end, true); return;
    }
  }

  void finish() {
    std::stable_sort(result_.ranges.begin(), result_.ranges.end(),
                     [](const NonUniformRange& a, const NonUniformRange& b) { return a.offset < b.offset; });
    if (result_.ranges.size() > options_.rangesKept) result_.ranges.resize(options_.rangesKept);
  }

 private:
  void scanSectors(const std::string& kind, AreaSummary& summary, const uint8_t* bytes, uint64_t offset, uint64_t at,
                   uint64_t end, bool lastPassHere) {
    while (at < end) {
      const uint64_t sectorEnd = std::min(end, (at / kSector + 1) * kSector);
      const size_t n = static_cast<size_t>(sectorEnd - at);
      const uint8_t* data = bytes + (at - offset);
      const size_t within = static_cast<size_t>(at % kSector);
      // Zeros are what a format leaves, and hold nothing of anyone's.
      if (allZero(data, n)) {
        summary.zeroBytes += n;
        uniform(summary, n);
      } else if (lastPassHere && !pass_.block.empty() && pass_.matches(data, within, n)) {
        if (passCounts_) {
          summary.lastPassBytes += n;
          uniform(summary, n);
        } else {
          summary.blockBytes += n;
          other(summary, kind, at, data, n);
        }
      } else {
        if (oneByte(data, n)) {
          summary.byteValueBytes += n;
        } else if (n == kSector && repeatedBlock(data, n)) {
          summary.blockBytes += n;
        }
        other(summary, kind, at, data, n);
      }
      at = sectorEnd;
    }
  }

  void scanBootCode(const std::string& kind, AreaSummary& summary, const uint8_t* bytes, uint64_t offset,
                    size_t length) {
    // A report without the boot code (the window's) cannot vouch for it.
    if (expected_ == nullptr || expected_->bootCode.empty()) {
      summary.uncheckedBytes += length;
      result_.uncheckedBytes += length;
      return;
    }
    // Byte by byte against what the format wrote, as the report keeps it.
    for (size_t i = 0; i < length;) {
      const uint64_t at = offset + i;
      const AuditExpectation::Bytes* kept = nullptr;
      for (const auto& each : expected_->bootCode) {
        if (at >= each.offset && at < each.offset + each.bytes.size()) kept = &each;
      }
      const uint64_t sectorEnd = std::min<uint64_t>(offset + length, (at / kSector + 1) * kSector);
      size_t n = static_cast<size_t>(sectorEnd - at);
      if (kept != nullptr) n = std::min<size_t>(n, static_cast<size_t>(kept->offset + kept->bytes.size() - at));
      if (kept != nullptr && std::memcmp(bytes + i, kept->bytes.data() + (at - kept->offset), n) == 0) {
        summary.asFormattedBytes += n;
        uniform(summary, n);
      } else {
        other(summary, kind, at, bytes + i, n);
      }
      i += n;
    }
  }

  // The size of the records of an unused-record area, from the first one
  // that says it (bytes_allocated of a "FILE" header); 0 when none does.
  static size_t mftRecordBytes(const uint8_t* bytes, size_t length) {
    for (size_t at = 0; at + kSector <= length; at += kSector) {
      if (std::memcmp(bytes + at, "FILE", 4) != 0) continue;
      const uint32_t allocated = loadLe32(bytes + at + 0x1C);
      if (allocated >= kSector && allocated <= 65536 && allocated % kSector == 0 && at % allocated == 0) return allocated;
    }
    return 0;
  }

  void uniform(AreaSummary& summary, size_t n) {
    summary.uniformBytes += n;
    result_.uniformBytes += n;
  }

  void other(AreaSummary& summary, const std::string& kind, uint64_t at, const uint8_t* data, size_t n) {
    summary.otherBytes += n;
    result_.otherBytes += n;
    // A sector that goes on where the last other one ended extends its range.
    if (lastOther_ && *lastOther_ == at && lastKind_ == kind) {
      lastOther_ = at + n;
      if (extending_ != nullptr) {
        extending_->length += n;
        const size_t room = options_.previewBytes - std::min(options_.previewBytes, extending_->preview.size());
        extending_->preview.insert(extending_->preview.end(), data, data + std::min(room, n));
      }
      return;
    }
    ++result_.nonUniformRanges;
    lastOther_ = at + n;
    lastKind_ = kind;
    extending_ = nullptr;
    if (result_.ranges.size() >= options_.rangesKept) return;  // areas come in ascending order
    result_.ranges.push_back({kind, at, n, std::vector<uint8_t>(data, data + std::min(options_.previewBytes, n))});
    extending_ = &result_.ranges.back();
  }

  AuditResult& result_;
  const AuditOptions& options_;
  const LastPass& pass_;
  bool passCounts_;
  const AuditExpectation* expected_;
  std::optional<uint64_t> lastOther_;
  std::string lastKind_;
  NonUniformRange* extending_ = nullptr;
};

// The content found most often where the last pass lies: zeros, one byte
// value or one repeated block, from samples spread over those areas.
LastPass sampleLastPass(const std::vector<UnusedArea>& areas, const AuditReader& read) {
  uint64_t total = 0;
  for (const UnusedArea& area : areas) {
    if (wipedContent(area.kind) == WipedContent::LastPass && area.length >= kSampleBytes) total += area.length;
  }
  if (total == 0) return LastPass{};
  const uint64_t step = std::max<uint64_t>(kSector, total / kSamples);
  std::map<std::vector<uint8_t>, int> counts;  // by canonical block
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> seen;  // canonical block -> as found
  std::vector<uint8_t> sample(kSampleBytes);
  // `next` runs over the areas laid end to end; `base` is where the
  // current one starts.
  uint64_t next = 0;
  uint64_t base = 0;
  for (const UnusedArea& area : areas) {
    if (wipedContent(area.kind) != WipedContent::LastPass || area.length < kSampleBytes) continue;
    for (; next < base + area.length; next += step) {
      const uint64_t at = (area.offset + (next - base) + kSector - 1) / kSector * kSector;
      if (at + kSampleBytes > area.offset + area.length) break;
      std::string error;
      if (!read(at, sample.data(), sample.size(), &error)) continue;
      auto block = repeatedBlock(sample.data(), sample.size());
      if (!block) continue;
      auto key = canonicalBlock(*block);
      ++counts[key];
      seen.emplace(key, *block);
    }
    base += area.length;
    next = std::max(next, base);
  }
  if (counts.empty()) return LastPass{};
  const auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return LastPass::of(seen[best->first]);
}

}  // namespace

std::string AreaSummary::content() const {
  std::vector<std::string> parts;
  auto part = [&](uint64_t n, const std::string& what) {
    if (n > 0) parts.push_back(what + " (" + std::to_string(n) + " bytes)");
  };
  part(zeroBytes, "zeros");
  part(lastPassBytes, "the last pass");
  part(emptyRecordBytes, "empty records");
  part(asFormattedBytes, "boot code as formatted");
  part(uncheckedBytes, "boot code, unchecked");
  part(byteValueBytes, "another byte value repeated");
  part(blockBytes, "another repeated block");
  const uint64_t rest = otherBytes - std::min(otherBytes, byteValueBytes + blockBytes);
  part(rest, "other bytes");
  if (parts.empty()) return "nothing";
  std::string text = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
  return text;
}

bool looksRandom(const uint8_t* bytes, size_t length) {
  if (length < 64) return false;
  std::array<uint32_t, 256> counts{};
  for (size_t i = 0; i < length; ++i) ++counts[bytes[i]];
  // Distinct values: random bytes show nearly 256 * (1 - e^(-n/256)) of
  // them; text and structures far fewer. The margin is several standard
  // deviations wide.
  const double n = static_cast<double>(length);
  const double expected = 256.0 * (1.0 - std::pow(255.0 / 256.0, n));
  const auto distinct = static_cast<double>(std::count_if(counts.begin(), counts.end(), [](uint32_t c) { return c > 0; }));
  if (distinct < expected * 0.85) return false;
  // Steps: a counter or a table (each byte the one before plus a constant)
  // shows one difference between neighbours over and over; random bytes
  // hardly repeat one.
  std::array<uint32_t, 256> steps{};
  for (size_t i = 0; i + 1 < length; ++i) ++steps[static_cast<uint8_t>(bytes[i + 1] - bytes[i])];
  if (*std::max_element(steps.begin(), steps.end()) * 8 > length) return false;
  // Spread: the chi-square of the histogram stays within eight standard
  // deviations of its mean (255) when the block is long enough to say;
  // a table of every value is too even, text too uneven.
  if (length >= 256) {
    const double mean = n / 256.0;
    double chi = 0;
    for (uint32_t c : counts) chi += (c - mean) * (c - mean) / mean;
    const double spread = 8.0 * std::sqrt(2.0 * 255.0);
    if (chi > 255.0 + spread || chi < 255.0 - spread) return false;
  }
  return true;
}

AuditResult auditUnusedAreas(const std::vector<UnusedArea>& areas, const std::string& fileSystem,
                             uint64_t volumeBytes, const AuditReader& read, const AuditOptions& options,
                             const AuditExpectation* expected) {
  AuditResult result;
  result.fileSystem = fileSystem;
  result.volumeBytes = volumeBytes;
  result.ranges.reserve(options.rangesKept + 1);

  const LastPass pass = expected != nullptr ? LastPass::of(expected->lastPassBlock) : sampleLastPass(areas, read);
  result.lastPassFromReport = expected != nullptr;
  result.lastPass = pass.words();
  result.lastPassIsAWipes = expected != nullptr ? !pass.block.empty() : pass.block.empty() || aWipeLeaves(pass);
  Scanner scanner(result, options, pass, expected);

  std::vector<uint8_t> buffer(kChunk);
  for (const UnusedArea& area : areas) {
    const std::string kind = unusedAreaKindName(area.kind);
    auto found = std::find_if(result.areas.begin(), result.areas.end(),
                              [&](const AreaSummary& s) { return s.kind == kind; });
    if (found == result.areas.end()) {
      result.areas.push_back({});
      result.areas.back().kind = kind;
      found = result.areas.end() - 1;
    }
    ++found->ranges;
    found->bytes += area.length;
    result.bytes += area.length;
    for (uint64_t at = area.offset; at < area.offset + area.length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, area.offset + area.length - at));
      std::string error;
      if (!read(at, buffer.data(), n, &error)) {
        result.readFailed = true;
        result.error = error;
        scanner.finish();
        return result;
      }
      scanner.scan(kind, area.kind, *found, buffer.data(), at, n);
      at += n;
    }
  }
  if (result.uncheckedBytes > 0) {
    result.notChecked.push_back(
        "boot code (" + std::to_string(result.uncheckedBytes) +
        " bytes): the format tool's own code, which only the wipe's report says; read, but checked only "
        "against a report of the command line's wipe");
  }
  scanner.finish();
  return result;
}

std::vector<std::string> hexPreview(const std::vector<uint8_t>& bytes, uint64_t base) {
  std::vector<std::string> rows;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    char line[128];
    int used = std::snprintf(line, sizeof line, "%08llx ", static_cast<unsigned long long>(base + at));
    std::string text(line, static_cast<size_t>(used));
    std::string ascii;
    for (size_t j = 0; j < 16; ++j) {
      if (at + j < bytes.size()) {
        const uint8_t b = bytes[at + j];
        std::snprintf(line, sizeof line, " %02x", b);
        text += line;
        ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        text += "   ";
      }
    }
    rows.push_back(text + "  |" + ascii + "|");
  }
  return rows;
}

}  // namespace nullvane
