#include "proof/volume_audit.h"

#include "platform/core/le_fields.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace nullvane {

namespace {

constexpr uint64_t kSector = 512;
constexpr size_t kBlock = 1024;
constexpr size_t kChunk = size_t{1} << 20;
// Free clusters looked at for the repeated block; past them the volume's
// space is taken to hold single repeated bytes, if anything uniform.
constexpr int kReferenceCandidates = 64;

bool oneByte(const uint8_t* bytes, size_t length) {
  return length == 0 || std::all_of(bytes, bytes + length, [&](uint8_t b) { return b == bytes[0]; });
}

class Scanner {
 public:
  Scanner(AuditResult& result, const AuditOptions& options) : result_(result), options_(options) {}

  // `offset`: where it was first found, with its repetition right after.
  void setReference(const std::vector<uint8_t>& block, uint64_t offset) {
    reference_ = block;
    referenceOffset_ = offset;
  }

  void scan(const std::string& kindName, UnusedAreaKind kind, AreaSummary& summary, const uint8_t* bytes,
            uint64_t offset, size_t length) {
    uint64_t at = offset;
    const uint64_t end = offset + length;
    if (kind == UnusedAreaKind::UnusedMftRecord) {
      // Whole records: the area starts at a record and is whole records long.
      const size_t record = mftRecordBytes(bytes, length);
      for (; record != 0 && at + record <= end; at += record) {
        if (!isEmptyMftRecord(bytes + (at - offset), record)) scanSectors(kindName, summary, bytes, offset, at, at + record);
        else uniform(summary, record);
      }
    }
    scanSectors(kindName, summary, bytes, offset, at, end);
  }

  void scanSectors(const std::string& kind, AreaSummary& summary, const uint8_t* bytes, uint64_t offset, uint64_t at,
                   uint64_t end) {
    while (at < end) {
      const uint64_t sectorEnd = std::min(end, (at / kSector + 1) * kSector);
      const size_t n = static_cast<size_t>(sectorEnd - at);
      const uint8_t* data = bytes + (at - offset);
      const bool own = !reference_.empty() && at >= referenceOffset_ && at < referenceOffset_ + 2 * kBlock;
      if (own) {
        pending_.push_back({static_cast<size_t>(&summary - result_.areas.data()), kind, at, n,
                            std::vector<uint8_t>(data, data + n)});
      } else if (oneByte(data, n)) {
        uniform(summary, n);
      } else if (matchesReference(data, at, n)) {
        ++referenceSeen_;
        uniform(summary, n);
      } else {
        other(summary, kind, at, data, n);
      }
      at = sectorEnd;
    }
  }

  void finish() {
    for (const Pending& p : pending_) {
      AreaSummary& summary = result_.areas[p.summary];
      if (referenceSeen_ > 0 || oneByte(p.bytes.data(), p.bytes.size())) {
        uniform(summary, p.bytes.size());
      } else {
        other(summary, p.kind, p.offset, p.bytes.data(), p.bytes.size());
      }
    }
    std::stable_sort(result_.ranges.begin(), result_.ranges.end(),
                     [](const NonUniformRange& a, const NonUniformRange& b) { return a.offset < b.offset; });
    if (result_.ranges.size() > options_.rangesKept) result_.ranges.resize(options_.rangesKept);
  }

 private:
  struct Pending {
    size_t summary;  // index into the result's areas, which may still grow
    std::string kind;
    uint64_t offset;
    size_t length;
    std::vector<uint8_t> bytes;
  };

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

  bool matchesReference(const uint8_t* data, uint64_t at, size_t n) const {
    if (reference_.empty()) return false;
    const size_t within = static_cast<size_t>(at % kSector);
    for (size_t half = 0; half < kBlock; half += kSector) {
      if (std::memcmp(data, reference_.data() + half + within, n) == 0) return true;
    }
    return false;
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
    // Kept: the first few by offset. Areas come in ascending order, but the
    // reference block's own sectors are judged last.
    result_.ranges.push_back({kind, at, n, std::vector<uint8_t>(data, data + std::min(options_.previewBytes, n))});
    extending_ = &result_.ranges.back();
    if (result_.ranges.size() > options_.rangesKept * 2) {
      std::stable_sort(result_.ranges.begin(), result_.ranges.end(),
                       [](const NonUniformRange& a, const NonUniformRange& b) { return a.offset < b.offset; });
      result_.ranges.resize(options_.rangesKept);
      extending_ = nullptr;
      for (auto& r : result_.ranges) {
        if (r.offset + r.length == at + n) extending_ = &r;
      }
    }
  }

  AuditResult& result_;
  const AuditOptions& options_;
  std::vector<uint8_t> reference_;
  uint64_t referenceOffset_ = 0;
  uint64_t referenceSeen_ = 0;
  std::vector<Pending> pending_;
  std::optional<uint64_t> lastOther_;
  std::string lastKind_;
  NonUniformRange* extending_ = nullptr;
};

}  // namespace

bool isEmptyMftRecord(const uint8_t* record, size_t length) {
  if (length < kSector || length % kSector != 0 || std::memcmp(record, "FILE", 4) != 0) return false;
  const LeFields header(record, length);
  const uint32_t usaOffset = header.u16(0x04);
  const uint32_t usaCount = header.u16(0x06);  // the sequence number and one entry per sector
  if (usaCount != length / kSector + 1 || usaOffset + usaCount * 2 > length) return false;
  if ((header.u16(0x16) & 0x0001) != 0) return false;  // in use
  std::vector<uint8_t> fixed(record, record + length);
  for (uint32_t i = 1; i < usaCount; ++i) {
    const size_t end = i * kSector - 2;
    if (fixed[end] != record[usaOffset] || fixed[end + 1] != record[usaOffset + 1]) return false;
    fixed[end] = record[usaOffset + 2 * i];
    fixed[end + 1] = record[usaOffset + 2 * i + 1];
  }
  // Before the end marker only a standard information attribute (times and
  // flags, as the volume's reserved records carry) may stand: a name or any
  // data would be a file's, perhaps a deleted one's.
  const LeFields attributes(fixed);
  size_t at = header.u16(0x14);
  for (;;) {
    if (!attributes.holds(at, 8)) return false;
    const uint32_t type = attributes.u32(at);
    if (type == 0xFFFFFFFFu) break;
    const uint32_t size = attributes.u32(at + 4);
    if (type != 0x10 || size < 24 || size % 8 != 0 || at + size > length) return false;
    at += size;
  }
  // Past the end marker nothing is read; it must not hold old bytes either.
  const size_t tail = at + 8;
  return oneByte(fixed.data() + tail, length - tail);
}

AuditResult auditUnusedAreas(const std::vector<UnusedArea>& areas, const std::string& fileSystem,
                             uint64_t volumeBytes, const AuditReader& read, const AuditOptions& options) {
  AuditResult result;
  result.fileSystem = fileSystem;
  result.volumeBytes = volumeBytes;
  result.ranges.reserve(options.rangesKept * 2 + 1);
  Scanner scanner(result, options);

  // The repeated block: the 1 KiB most often found at the start of a free
  // cluster (where a fill file's block starts) and again right after it, as
  // a pass lays its block end to end, among the first few that are not one
  // repeated byte.
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> seen;  // block, first offset
  std::vector<int> counts;
  int candidates = 0;
  for (const UnusedArea& area : areas) {
    if (area.kind != UnusedAreaKind::FreeClusters) continue;
    for (uint64_t at = area.offset; at + 2 * kBlock <= area.offset + area.length && candidates < kReferenceCandidates;
         at += kBlock) {
      std::vector<uint8_t> pair(2 * kBlock);
      std::string error;
      ++candidates;
      if (!read(at, pair.data(), pair.size(), &error) || oneByte(pair.data(), kBlock)) continue;
      if (std::memcmp(pair.data(), pair.data() + kBlock, kBlock) != 0) continue;
      std::vector<uint8_t> block(pair.begin(), pair.begin() + kBlock);
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == block; });
      if (it == seen.end()) {
        seen.emplace_back(std::move(block), at);
        counts.push_back(1);
      } else {
        ++counts[static_cast<size_t>(it - seen.begin())];
      }
    }
    if (candidates >= kReferenceCandidates) break;
  }
  if (!counts.empty()) {
    const size_t best = static_cast<size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    scanner.setReference(seen[best].first, seen[best].second);
  }

  std::vector<uint8_t> buffer(kChunk);
  for (const UnusedArea& area : areas) {
    const std::string kind = unusedAreaKindName(area.kind);
    auto found = std::find_if(result.areas.begin(), result.areas.end(),
                              [&](const AreaSummary& s) { return s.kind == kind; });
    if (found == result.areas.end()) {
      result.areas.push_back({kind, 0, 0, 0, 0});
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
