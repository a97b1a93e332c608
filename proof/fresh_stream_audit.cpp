#include "proof/fresh_stream_audit.h"

#include <algorithm>
#include <array>

namespace nullvane {

namespace {

constexpr size_t kBlock = 4096;

// 4096 bytes drawn at random hold every byte value about 16 times: the
// chi-square of the counts against that, with 255 degrees of freedom, lies
// near 255 and passes 480 about once in 10^15 blocks, where a byte value
// repeated, text or a short pattern lands in the thousands.
bool bytesLookRandom(const std::array<uint32_t, 256>& counts, size_t total) {
  const double expected = static_cast<double>(total) / 256;
  double chi = 0;
  for (uint32_t c : counts) chi += (c - expected) * (c - expected) / expected;
  return chi < 480.0;
}

bool blockLooksRandom(const uint8_t* bytes) {
  std::array<uint32_t, 256> counts{};
  for (size_t i = 0; i < kBlock; ++i) ++counts[bytes[i]];
  return bytesLookRandom(counts, kBlock);
}

// A block whose sectors are the stream or zeros: with clusters smaller than
// a block, the cluster of the wipe's own folder, zeroed when the folder goes,
// shares a block with the stream around it. The statistic does not depend
// on how many bytes it counts, as long as each value is expected a few times.
bool blockIsStreamAndZeros(const uint8_t* bytes) {
  constexpr size_t kSector = 512;
  std::array<uint32_t, 256> counts{};
  size_t counted = 0;
  for (size_t at = 0; at < kBlock; at += kSector) {
    const uint8_t* sector = bytes + at;
    if (std::all_of(sector, sector + kSector, [](uint8_t b) { return b == 0; })) continue;
    for (size_t i = 0; i < kSector; ++i) ++counts[sector[i]];
    counted += kSector;
  }
  return counted >= 1024 && bytesLookRandom(counts, counted);
}

// The parts of [offset, offset + length) that no range of `discarded` covers.
std::vector<ByteRange> uncovered(uint64_t offset, uint64_t length, const std::vector<ByteRange>& discarded) {
  std::vector<ByteRange> sorted = discarded;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> out;
  uint64_t at = offset;
  const uint64_t end = offset + length;
  for (const ByteRange& d : sorted) {
    if (d.end() <= at || d.offset >= end) continue;
    if (d.offset > at) out.push_back({at, d.offset - at});
    at = std::max(at, d.end());
  }
  if (at < end) out.push_back({at, end - at});
  return out;
}

}  // namespace

std::vector<UnusedArea> withoutDiscarded(const std::vector<UnusedArea>& areas, const std::vector<ByteRange>& discarded) {
  std::vector<UnusedArea> out;
  for (const UnusedArea& area : areas) {
    if (area.kind != UnusedAreaKind::FreeClusters) {
      out.push_back(area);
      continue;
    }
    for (const ByteRange& piece : uncovered(area.offset, area.length, discarded)) {
      out.push_back({piece.offset, piece.length, area.kind});
    }
  }
  return out;
}

FreshStreamFindings checkFreeClusters(const std::vector<UnusedArea>& areas, const AuditReader& read,
                                      const std::vector<ByteRange>& discarded, bool expectStream) {
  FreshStreamFindings found;
  // Every random-looking block is kept by its first 16 bytes, which two
  // blocks of a stream share with a chance of 2^-128: 16 bytes per 4 KiB
  // read, sorted once at the end to find blocks read twice.
  std::vector<std::array<uint8_t, 16>> keys;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (const UnusedArea& area : areas) {
    if (area.kind != UnusedAreaKind::FreeClusters) continue;
    const std::vector<ByteRange> pieces = uncovered(area.offset, area.length, discarded);
    uint64_t judged = 0;
    for (const ByteRange& piece : pieces) judged += piece.length;
    found.discardedBytes += area.length - judged;
    if (!expectStream) continue;
    for (const ByteRange& piece : pieces) {
      for (uint64_t at = piece.offset; at + kBlock <= piece.end();) {
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), (piece.end() - at) / kBlock * kBlock));
        if (!read(at, buffer.data(), length, &found.error)) {
          found.readFailed = true;
          return found;
        }
        for (size_t b = 0; b < length; b += kBlock) {
          ++found.blocks;
          const uint8_t* block = buffer.data() + b;
          if (std::all_of(block, block + kBlock, [](uint8_t byte) { return byte == 0; })) {
            ++found.zeroBlocks;
            continue;
          }
          if (!blockLooksRandom(block)) {
            if (blockIsStreamAndZeros(block)) {
              ++found.zeroBlocks;
            } else {
              ++found.notRandomBlocks;
            }
            continue;
          }
          std::array<uint8_t, 16> key;
          std::copy(block, block + key.size(), key.begin());
          keys.push_back(key);
        }
        at += length;
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] == keys[i - 1]) ++found.repeatedBlocks;
  }
  found.randomBlocks = keys.size() - found.repeatedBlocks;
  return found;
}

}  // namespace nullvane
