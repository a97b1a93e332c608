#include "proof/volume_audit.h"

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

  void setReference(const std::vector<uint8_t>& block, uint64_t offset) {
    reference_ = block;
    referenceOffset_ = offset;
  }

  void scan(const UnusedArea& area, AreaSummary& summary, const uint8_t* bytes, uint64_t offset, size_t length) {
    uint64_t at = offset;
    const uint64_t end = offset + length;
    while (at < end) {
      const uint64_t sectorEnd = std::min(end, (at / kSector + 1) * kSector);
      const size_t n = static_cast<size_t>(sectorEnd - at);
      const uint8_t* data = bytes + (at - offset);
      const bool own = !reference_.empty() && at >= referenceOffset_ && at < referenceOffset_ + kBlock;
      if (own) {
        pending_.push_back({&summary, area.kind, at, n, std::vector<uint8_t>(data, data + n)});
      } else if (oneByte(data, n)) {
        uniform(summary, n);
      } else if (matchesReference(data, at, n)) {
        ++referenceSeen_;
        uniform(summary, n);
      } else {
        other(summary, area.kind, at, data, n);
      }
      at = sectorEnd;
    }
  }

  void finish() {
    for (const Pending& p : pending_) {
      if (referenceSeen_ > 0 || oneByte(p.bytes.data(), p.bytes.size())) {
        uniform(*p.summary, p.bytes.size());
      } else {
        other(*p.summary, p.kind, p.offset, p.bytes.data(), p.bytes.size());
      }
    }
    std::stable_sort(result_.ranges.begin(), result_.ranges.end(),
                     [](const NonUniformRange& a, const NonUniformRange& b) { return a.offset < b.offset; });
    if (result_.ranges.size() > options_.rangesKept) result_.ranges.resize(options_.rangesKept);
  }

 private:
  struct Pending {
    AreaSummary* summary;
    std::string kind;
    uint64_t offset;
    size_t length;
    std::vector<uint8_t> bytes;
  };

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

AuditResult auditUnusedAreas(const UnusedAreas& areas, const AuditReader& read, const AuditOptions& options) {
  AuditResult result;
  result.fileSystem = areas.fileSystem;
  result.volumeBytes = areas.volumeBytes;
  result.ranges.reserve(options.rangesKept * 2 + 1);
  Scanner scanner(result, options);

  // The repeated block: the 1 KiB most often found at the start of a free
  // cluster (where a fill file's block starts), among the first few that are
  // not one repeated byte.
  const uint64_t cluster = std::max<uint64_t>(areas.clusterBytes, kSector);
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> seen;  // block, first offset
  std::vector<int> counts;
  int candidates = 0;
  for (const UnusedArea& area : areas.areas) {
    if (area.kind != "free clusters") continue;
    for (uint64_t at = area.offset; at + kBlock <= area.offset + area.length && candidates < kReferenceCandidates;
         at += std::max<uint64_t>(cluster, kBlock)) {
      std::vector<uint8_t> block(kBlock);
      std::string error;
      ++candidates;
      if (!read(at, block.data(), block.size(), &error) || oneByte(block.data(), block.size())) continue;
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
  for (const UnusedArea& area : areas.areas) {
    auto found = std::find_if(result.areas.begin(), result.areas.end(),
                              [&](const AreaSummary& s) { return s.kind == area.kind; });
    if (found == result.areas.end()) {
      result.areas.push_back({area.kind, 0, 0, 0, 0});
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
      scanner.scan(area, *found, buffer.data(), at, n);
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
