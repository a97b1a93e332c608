/*
 * Reads and edits a FAT allocation table through a cache of blocks, and finds, links, frees and
 * follows clusters in it. Lookups and edits reach the bytes through block(), which loads on
 * demand, evicts unchanged blocks and holds changed ones until clearDirty(). Edits also mark
 * sectors; the flush lists them with dirtySectors(), fetches their bytes with span(), writes them
 * to the table copies and calls clearDirty() last. The first failed read stays in readError_: from
 * then on no further block is loaded and no new edit begins, though cached blocks can still be
 * read.
 */
#include "platform/fat/fat_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/core/errno_text.h"
#include "platform/core/le_fields.h"

namespace nullvane::fat {

namespace {
// The value of a FAT32 entry is its low 28 bits. The top four are reserved, and set() and setRun()
// keep them as they find them.
constexpr uint32_t kFat32Mask = 0x0FFFFFFF;
// Both clean bits live in entry 1 and are set while the volume is clean, the reverse of bit 0 in
// the boot sector's flags byte.
constexpr uint32_t kFat16CleanBit = 0x8000;
constexpr uint32_t kFat32CleanBit = 0x08000000;
}  // namespace

// Serves a table already in memory through the same reader as one on a device; copies of the
// reader share one buffer.
FatTable::FatTable(const FatLayout& layout, std::vector<uint8_t> raw)
    : FatTable(layout, [bytes = std::make_shared<const std::vector<uint8_t>>(std::move(raw))](
                           uint64_t offset, uint8_t* out, size_t length) {
        // Written as two comparisons because offset + length could wrap; the subtraction is
        // reached only when offset lies within the buffer.
        if (offset > bytes->size() || length > bytes->size() - offset) return -EIO;
        std::memcpy(out, bytes->data() + offset, length);
        return 0;
      }) {}

FatTable::FatTable(const FatLayout& layout, FatTableRead read, FatTableCache cache)
    : layout_(layout), read_(std::move(read)), dirtySectors_(layout.sectorsPerFat, false) {
  // eoc_ is the value written to end a chain, while FAT treats everything from eocMin_ up as an
  // end.
  switch (layout_.type) {
    case FatType::Fat12: eoc_ = 0xFFF; eocMin_ = 0xFF8; bad_ = 0xFF7; break;
    case FatType::Fat16: eoc_ = 0xFFFF; eocMin_ = 0xFFF8; bad_ = 0xFFF7; break;
    case FatType::Fat32: eoc_ = 0x0FFFFFFF; eocMin_ = 0x0FFFFFF8; bad_ = 0x0FFFFFF7; break;
  }
  // FAT12 entries straddle byte boundaries; its table and FAT16's are small
  // enough to hold whole, in one block.
  const uint64_t whole = std::max<uint64_t>(layout_.fatBytes(), 1);
  const uint64_t unit = std::max<uint64_t>(layout_.bytesPerSector, 4);
  // Blocks are whole sectors, so neither a sector nor a FAT32 entry is split between two. With
  // 512-byte sectors a wish for 1300 bytes becomes 1024, and one for 300 becomes 512.
  const uint64_t wanted = std::max<uint64_t>(cache.blockBytes / unit * unit, unit);
  blockBytes_ = layout_.type == FatType::Fat32 ? std::min(wanted, whole) : whole;
  cleanLimit_ = std::max<uint32_t>(cache.cleanBlocks, 1);
  // Comes last because it reads through the block size and cache limit set above. If a read fails
  // here, construction still completes, with readError_ set and only the clusters counted so far
  // in free_.
  free_ = countFree(2, layout_.maxCluster() - 1);
}

// Gives null past the table's end, or when the block is not cached and a read has failed now or
// earlier. The pointer holds only until the block is evicted, so it must not be kept across a call
// that may load another.
FatTable::Block* FatTable::block(uint32_t index, bool change) const {
  auto it = blocks_.find(index);
  if (it == blocks_.end()) {
    if (readError_ != 0) return nullptr;
    const uint64_t offset = uint64_t{index} * blockBytes_;
    if (offset >= layout_.fatBytes()) return nullptr;
    // Only unchanged blocks count toward the limit; changed ones can exceed it until the flush is
    // done.
    if (cleanCount_ >= cleanLimit_) evictOne();
    Block fresh;
    fresh.bytes.resize(static_cast<size_t>(std::min<uint64_t>(blockBytes_, layout_.fatBytes() - offset)));
    if (const int r = read_(offset, fresh.bytes.data(), fresh.bytes.size()); r != 0) {
      // The error is kept as a negative errno, and the partly filled block is discarded without
      // entering the cache.
      readError_ = r < 0 ? r : -EIO;
      return nullptr;
    }
    it = blocks_.emplace(index, std::move(fresh)).first;
    ++cleanCount_;
  }
  Block& b = it->second;
  b.used = ++clock_;
  // A block counts as clean or as changed, never both, so only its first change moves it between
  // the counters.
  if (change && !b.changed) {
    b.changed = true;
    --cleanCount_;
    ++changedBlocks_;
  }
  return &b;
}

void FatTable::evictOne() const {
  // The unchanged block used longest ago; changed ones wait for the flush.
  auto oldest = blocks_.end();
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (!it->second.changed && (oldest == blocks_.end() || it->second.used < oldest->second.used)) oldest = it;
  }
  if (oldest == blocks_.end()) return;
  blocks_.erase(oldest);
  --cleanCount_;
}

// Finds the block with this cluster's entry and the entry numbers it covers, from lo up to but not
// including hi. With 4096-byte FAT32 blocks, cluster 3000 is in block 2, which covers 2048 to
// 3071. A table that ends early can give a hi at or below the cluster, so callers test for that.
uint8_t* FatTable::entries(uint32_t cluster, uint32_t* lo, uint32_t* hi, bool change) const {
  if (change && readError_ != 0) return nullptr;
  if (layout_.type != FatType::Fat32) {
    // Block 0 is the whole table here. FAT12 packs two entries into three bytes, so 4608 bytes
    // hold 3072 entries.
    Block* b = block(0, change);
    if (!b) return nullptr;
    *lo = 0;
    *hi = layout_.type == FatType::Fat16 ? static_cast<uint32_t>(b->bytes.size() / 2)
                                         : static_cast<uint32_t>((b->bytes.size() * 2) / 3);
    return b->bytes.data();
  }
  const uint32_t perBlock = static_cast<uint32_t>(blockBytes_ / 4);
  const uint32_t index = cluster / perBlock;
  Block* b = block(index, change);
  if (!b) return nullptr;
  *lo = index * perBlock;
  *hi = *lo + static_cast<uint32_t>(b->bytes.size() / 4);
  return b->bytes.data();
}

uint64_t FatTable::cachedBytes() const {
  uint64_t total = 0;
  for (const auto& [index, b] : blocks_) total += b.bytes.size();
  return total;
}

namespace {

// Entry `c` of a block that holds entries from `lo` on (FAT12: from 0).
inline uint32_t entryIn(FatType type, const uint8_t* bytes, uint32_t lo, uint32_t c) {
  switch (type) {
    case FatType::Fat12: {
      // Entries are one and a half bytes long, so entry 3 starts at byte 4. If the two bytes there
      // read as 0x3412, an even entry is 0x412 and an odd one 0x341.
      const uint16_t pair = loadLe16(bytes + c + c / 2);
      return (c & 1) ? (pair >> 4) : (pair & 0x0FFF);
    }
    case FatType::Fat16: return loadLe16(bytes + size_t{c - lo} * 2);
    // The reserved top bits are still included; get() and the scanning loops mask them off.
    case FatType::Fat32: return loadLe32(bytes + size_t{c - lo} * 4);
  }
  return 0;
}

}  // namespace

uint32_t FatTable::countFree(uint32_t first, uint32_t count) const {
  // Every entry is counted at every open of a large volume: one tight loop
  // per block.
  uint32_t found = 0;
  const uint64_t end = uint64_t{first} + count;
  for (uint32_t c = first; c < end;) {
    uint32_t lo = 0, hi = 0;
    const uint8_t* bytes = entries(c, &lo, &hi, false);
    // Without the hi test, a table that ends before c would keep this loop going forever. The
    // count is then partial, so a caller that needs it exact must look at readError_.
    if (!bytes || hi <= c) return found;
    const uint32_t stop = static_cast<uint32_t>(std::min<uint64_t>(end, hi));
    if (layout_.type == FatType::Fat32) {
      for (; c < stop; ++c) found += (loadLe32(bytes + size_t{c - lo} * 4) & kFat32Mask) == 0;
    } else {
      for (; c < stop; ++c) found += entryIn(layout_.type, bytes, lo, c) == 0;
    }
  }
  return found;
}

uint32_t FatTable::freeRunLength(uint32_t first, uint32_t limit) const {
  // Added in 64 bits so that a large limit cannot wrap before it is cut to the last cluster.
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + limit, uint64_t{layout_.maxCluster()} + 1));
  uint32_t c = first;
  while (c < end) {
    uint32_t lo = 0, hi = 0;
    const uint8_t* bytes = entries(c, &lo, &hi, false);
    if (!bytes || hi <= c) break;  // unreadable: nothing there counts as free
    const uint32_t stop = std::min(end, hi);
    const uint32_t from = c;
    if (layout_.type == FatType::Fat32) {
      while (c < stop && (loadLe32(bytes + size_t{c - lo} * 4) & kFat32Mask) == 0) ++c;
    } else {
      while (c < stop && entryIn(layout_.type, bytes, lo, c) == 0) ++c;
    }
    // Stopping short of the block's end means a used entry was met; otherwise the run may go on in
    // the next block.
    if (c < stop || c == from) break;
  }
  return c - first;
}

// For a chain 5, 6, 7 that ends at 7, starting at 5 gives 2: entries 5 and 6 link onward, and
// first + 2 is the cluster whose entry the caller must still examine.
uint32_t FatTable::contiguousLinks(uint32_t first, uint32_t limit) const {
  // Entries from `first` on that each link to the cluster after them, up to
  // the last cluster but one (whose successor would be outside the volume).
  const uint64_t last = layout_.maxCluster();
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + limit, last));
  uint32_t c = first;
  while (c < end) {
    uint32_t lo = 0, hi = 0;
    const uint8_t* bytes = entries(c, &lo, &hi, false);
    if (!bytes || hi <= c) break;
    const uint32_t stop = std::min(end, hi);
    if (layout_.type == FatType::Fat32) {
      while (c < stop && (loadLe32(bytes + size_t{c - lo} * 4) & kFat32Mask) == c + 1) ++c;
    } else {
      while (c < stop && entryIn(layout_.type, bytes, lo, c) == c + 1) ++c;
    }
    if (c < stop) break;
  }
  return c - first;
}

// Runs come out in ascending order. After a failed read the loop still ends, because an unreadable
// cluster gives a run of 0 and is stepped over.
std::vector<Extent> FatTable::freeRuns() const {
  std::vector<Extent> runs;
  const uint32_t last = layout_.maxCluster();
  for (uint32_t c = 2; c <= last;) {
    const uint32_t free = freeRunLength(c, last - c + 1);
    if (free != 0) {
      runs.push_back({c, free});
      c += free;
    } else {
      ++c;
    }
  }
  return runs;
}

// Old values are overwritten unseen and free_ is left alone, so callers adjust the count
// themselves.
void FatTable::setRun(uint32_t first, uint32_t count, bool chain) {
  // Entries first .. first+count-1: each links to the next and the last ends
  // the chain, or all are freed. Callers pass valid clusters.
  if (count == 0) return;
  const auto value = [&](uint32_t c) -> uint32_t {
    if (!chain) return 0;
    return c + 1 == first + count ? eoc_ : c + 1;
  };
  // FAT12 neighbours share a byte, so each entry needs the read-modify-write in setRawEntry();
  // wider entries are filled in place.
  if (layout_.type == FatType::Fat12) {
    for (uint32_t c = first; c < first + count; ++c) setRawEntry(c, value(c));
    return;
  }
  const uint32_t width = layout_.type == FatType::Fat16 ? 2 : 4;
  const uint64_t end = uint64_t{first} + count;
  for (uint32_t c = first; c < end;) {
    uint32_t lo = 0, hi = 0;
    uint8_t* bytes = entries(c, &lo, &hi, true);
    if (!bytes || hi <= c) return;
    const uint32_t stop = static_cast<uint32_t>(std::min<uint64_t>(end, hi));
    const uint32_t from = c;
    if (layout_.type == FatType::Fat16) {
      for (; c < stop; ++c) storeLe16(bytes + size_t{c - lo} * 2, static_cast<uint16_t>(value(c)));
    } else {
      for (; c < stop; ++c) {
        uint8_t* at = bytes + size_t{c - lo} * 4;
        storeLe32(at, (loadLe32(at) & ~kFat32Mask) | value(c));
      }
    }
    // Marked block by block, so that what was changed is recorded even if a later block cannot be
    // loaded.
    markBytesDirty(uint64_t{from} * width, uint64_t{stop - from} * width);
  }
}

uint32_t FatTable::rawEntry(uint32_t cluster) const {
  uint32_t lo = 0, hi = 0;
  const uint8_t* bytes = entries(cluster, &lo, &hi, false);
  // An entry that cannot be read is no free cluster and no link: bad.
  if (!bytes || cluster >= hi) return bad_;
  return entryIn(layout_.type, bytes, lo, cluster);
}

uint32_t FatTable::get(uint32_t cluster) const {
  uint32_t v = rawEntry(cluster);
  return layout_.type == FatType::Fat32 ? (v & kFat32Mask) : v;
}

// Stores the value without checking the cluster or updating free_, and on FAT32 the caller
// supplies the reserved bits. setCleanBit() needs this for entry 1, which set() refuses.
void FatTable::setRawEntry(uint32_t cluster, uint32_t value) {
  uint32_t lo = 0, hi = 0;
  uint8_t* bytes = entries(cluster, &lo, &hi, true);
  if (!bytes || cluster >= hi) return;
  switch (layout_.type) {
    case FatType::Fat12: {
      const size_t at = cluster + cluster / 2;
      uint16_t pair = loadLe16(bytes + at);
      // The four bits that belong to the neighbour are kept: storing 0xABC into the pair 0x3412
      // gives 0xABC2 for an odd entry and 0x3ABC for an even one.
      if (cluster & 1) {
        pair = static_cast<uint16_t>((pair & 0x000F) | ((value & 0x0FFF) << 4));
      } else {
        pair = static_cast<uint16_t>((pair & 0xF000) | (value & 0x0FFF));
      }
      storeLe16(bytes + at, pair);
      // The two bytes may lie in different sectors: entry 341 starts at byte 511, so with 512-byte
      // sectors both 0 and 1 are marked.
      markBytesDirty(at, 2);
      break;
    }
    case FatType::Fat16:
      storeLe16(bytes + size_t{cluster - lo} * 2, static_cast<uint16_t>(value));
      markBytesDirty(static_cast<uint64_t>(cluster) * 2, 2);
      break;
    case FatType::Fat32:
      storeLe32(bytes + size_t{cluster - lo} * 4, value);
      markBytesDirty(static_cast<uint64_t>(cluster) * 4, 4);
      break;
  }
}

// Keeps free_ right by comparing the entry before and after, so changing one link to another, or
// freeing a free cluster, leaves the count alone.
void FatTable::set(uint32_t cluster, uint32_t value) {
  if (!layout_.validCluster(cluster) || readError_ != 0) return;
  const uint32_t before = get(cluster);
  // A failed get() returns the bad mark, not the real entry, and before would then be wrong.
  if (readError_ != 0) return;
  if (layout_.type == FatType::Fat32) {
    value = (rawEntry(cluster) & ~kFat32Mask) | (value & kFat32Mask);
  }
  setRawEntry(cluster, value);
  const uint32_t after = get(cluster);
  if (before == 0 && after != 0) --free_;
  if (before != 0 && after == 0) ++free_;
}

void FatTable::markBytesDirty(uint64_t offset, uint64_t length) {
  const uint64_t firstSector = offset / layout_.bytesPerSector;
  // The length must be at least 1, since the last byte touched is offset + length - 1.
  const uint64_t lastSector = (offset + length - 1) / layout_.bytesPerSector;
  for (uint64_t s = firstSector; s <= lastSector && s < dirtySectors_.size(); ++s) {
    markSectorDirty(static_cast<uint32_t>(s));
  }
}

void FatTable::markSectorDirty(uint32_t sector) {
  // A sector marked without a change (a copy that differs) is read back
  // from the copy we read when it is written out.
  if (sector < dirtySectors_.size() && !dirtySectors_[sector]) {
    dirtySectors_[sector] = true;
    ++dirtyCount_;
  }
}

// The ascending order matters: flushMetadata joins neighbouring numbers into one range.
std::vector<uint32_t> FatTable::dirtySectors() const {
  std::vector<uint32_t> out;
  out.reserve(dirtyCount_);
  for (uint32_t s = 0; s < dirtySectors_.size(); ++s) {
    if (dirtySectors_[s]) out.push_back(s);
  }
  return out;
}

// Call this only once the marked sectors are on the medium: it makes changed blocks evictable, and
// an evicted block is read from there again.
void FatTable::clearDirty() {
  if (dirtyCount_ != 0) {
    std::fill(dirtySectors_.begin(), dirtySectors_.end(), false);
    dirtyCount_ = 0;
  }
  for (auto& [index, b] : blocks_) {
    if (!b.changed) continue;
    b.changed = false;
    ++cleanCount_;
  }
  changedBlocks_ = 0;
  while (cleanCount_ > cleanLimit_) evictOne();
}

// length carries the wish in and comes back cut to what the block still holds, so callers loop.
// With 4096-byte blocks, offset 5000 and a wish for 10000 give 3192 bytes. The pointer is good
// only until another block is loaded.
const uint8_t* FatTable::span(uint64_t offset, size_t* length) const {
  if (offset >= layout_.fatBytes()) return nullptr;
  const auto index = static_cast<uint32_t>(offset / blockBytes_);
  const Block* b = block(index, false);
  if (!b) return nullptr;
  const size_t within = static_cast<size_t>(offset - uint64_t{index} * blockBytes_);
  *length = std::min(*length, b->bytes.size() - within);
  return b->bytes.data() + within;
}

// The result is shorter than the table when a block cannot be read.
std::vector<uint8_t> FatTable::raw() const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(layout_.fatBytes()));
  for (uint64_t at = 0; at < layout_.fatBytes();) {
    size_t n = static_cast<size_t>(layout_.fatBytes() - at);
    const uint8_t* bytes = span(at, &n);
    if (!bytes) break;
    out.insert(out.end(), bytes, bytes + n);
    at += n;
  }
  return out;
}

void FatTable::setNextFreeHint(uint32_t hint) {
  hint_ = layout_.validCluster(hint) ? hint : 2;
}

// Cluster numbers start at 2, so 0 can stand for no result: either nothing in the range is free or
// the table could not be read.
uint32_t FatTable::nextFree(uint32_t from, uint32_t end) const {
  for (uint32_t c = from; c < end;) {
    uint32_t lo = 0, hi = 0;
    const uint8_t* bytes = entries(c, &lo, &hi, false);
    if (!bytes || hi <= c) return 0;
    const uint32_t stop = std::min(end, hi);
    if (layout_.type == FatType::Fat32) {
      for (; c < stop; ++c) {
        if ((loadLe32(bytes + size_t{c - lo} * 4) & kFat32Mask) == 0) return c;
      }
    } else {
      for (; c < stop; ++c) {
        if (entryIn(layout_.type, bytes, lo, c) == 0) return c;
      }
    }
  }
  return 0;
}

uint32_t FatTable::firstFreeFor(uint32_t after) const {
  if (readError_ != 0) return 0;
  // Taking the cluster right behind the chain's tail keeps the file in one piece.
  if (layout_.validCluster(after) && after + 1 <= layout_.maxCluster() && get(after + 1) == 0) return after + 1;
  // Roving search from the hint, wrapping once: a fresh volume hands out
  // clusters in order, so new chains start where the last one ended.
  const uint32_t start = layout_.validCluster(hint_) ? hint_ : 2;
  if (const uint32_t c = nextFree(start, layout_.maxCluster() + 1); c != 0) return c;
  // The second part of the wrap covers 2 up to start - 1, the clusters the first search left out.
  return nextFree(2, start);
}

// A valid after is the tail to extend; any other number, such as 0, starts a new chain.
uint32_t FatTable::allocate(uint32_t after) {
  if (free_ == 0) return 0;
  const uint32_t chosen = firstFreeFor(after);
  if (chosen == 0) return 0;
  set(chosen, eoc_);
  if (readError_ != 0) return 0;
  // The new cluster already ends the chain when the tail is linked to it, so the tail never points
  // at a free entry. set() has adjusted free_ too.
  if (layout_.validCluster(after)) set(after, chosen);
  hint_ = chosen == layout_.maxCluster() ? 2 : chosen + 1;
  return chosen;
}

// Takes a single free run and may return fewer clusters than wanted: asking for 10 where only 4
// lie together gives 4.
Extent FatTable::allocateRun(uint32_t after, uint32_t wanted) {
  if (wanted == 0 || free_ == 0) return {};
  const uint32_t first = firstFreeFor(after);
  if (first == 0) return {};
  const uint32_t count = freeRunLength(first, wanted);
  // Every block of the run is read before any entry changes: a table that
  // cannot be read changes nothing.
  if (count == 0 || readError_ != 0) return {};
  setRun(first, count, true);
  if (readError_ != 0) return {};
  if (layout_.validCluster(after)) set(after, first);
  // setRun() does not count, and every cluster of the run was free, so the whole length comes off
  // here.
  free_ -= count;
  hint_ = first + count > layout_.maxCluster() ? 2 : first + count;
  return {first, count};
}

void FatTable::freeChain(const std::vector<Extent>& chain) {
  for (const Extent& e : chain) {
    if (e.count == 0) continue;
    // An extent that reaches outside the volume goes cluster by cluster, because set() ignores
    // invalid numbers while setRun() expects valid ones.
    if (!layout_.validCluster(e.first) || !layout_.validCluster(e.first + e.count - 1)) {
      for (uint32_t i = 0; i < e.count; ++i) set(e.first + i, 0);
      continue;
    }
    // Clusters that were already free must not be added again: 8 clusters with 3 free among them
    // add 5. A failed read makes this count partial, so nothing is freed after one.
    const uint32_t wereFree = countFree(e.first, e.count);
    if (readError_ != 0) return;
    setRun(e.first, e.count, false);
    free_ += e.count - wereFree;
  }
}

// Gathers the chain in file order as extents: clusters 5, 6, 7, 20 become {5, 3} and {20, 1}. A
// first cluster of 0 is an empty chain and succeeds; on failure chain holds what was gathered so
// far.
bool FatTable::walk(uint32_t first, std::vector<Extent>* chain, std::string* error, uint32_t maxClusters) const {
  chain->clear();
  if (first == 0) return true;
  // A chain without a loop cannot have more clusters than the volume, so passing this limit
  // exposes a loop without recording the clusters visited.
  const uint32_t limit = maxClusters != 0 ? maxClusters : layout_.clusterCount;
  uint32_t c = first;
  uint32_t steps = 0;
  for (;;) {
    if (!layout_.validCluster(c)) {
      if (error) {
        *error = "its allocation chain leads to cluster " + std::to_string(c) + ", outside the volume's clusters 2.." +
                 std::to_string(layout_.maxCluster());
      }
      return false;
    }
    if (++steps > limit) {
      if (error) {
        *error = maxClusters != 0 && maxClusters < layout_.clusterCount
                     ? "its allocation chain is longer than " + std::to_string(maxClusters) + " clusters"
                     : "its allocation chain runs in a loop";
      }
      return false;
    }
    if (!chain->empty() && chain->back().first + chain->back().count == c) {
      ++chain->back().count;
    } else {
      chain->push_back({c, 1});
    }
    // A file's chain is mostly runs of clusters that each link to the next:
    // those are taken in one tight loop.
    const uint32_t run = contiguousLinks(c, limit - steps);
    chain->back().count += run;
    steps += run;
    c += run;
    const uint32_t next = get(c);
    if (isEndOfChain(next)) return true;
    // An unreadable entry comes back as the bad mark, so this test must precede the one for bad
    // clusters or a read failure would be reported as one.
    if (readError_ != 0) {
      if (error) *error = "its allocation chain cannot be read at cluster " + std::to_string(c) + ": " + errnoText(-readError_);
      return false;
    }
    if (next == 0 || next == bad_) {
      if (error) {
        *error = "its allocation chain reaches cluster " + std::to_string(c) + " whose entry is " +
                 (next == bad_ ? std::string("marked bad") : "free") + " instead of a link";
      }
      return false;
    }
    c = next;
  }
}

bool FatTable::cleanBit() const {
  if (layout_.type == FatType::Fat16) return (rawEntry(1) & kFat16CleanBit) != 0;
  if (layout_.type == FatType::Fat32) return (rawEntry(1) & kFat32CleanBit) != 0;
  // FAT12 has no such bit and is reported as clean.
  return true;
}

void FatTable::setCleanBit(bool clean) {
  if (!hasCleanBit()) return;
  const uint32_t bit = layout_.type == FatType::Fat16 ? kFat16CleanBit : kFat32CleanBit;
  // Starting from the raw entry keeps its other bits, including FAT32's reserved ones.
  uint32_t v = rawEntry(1);
  v = clean ? (v | bit) : (v & ~bit);
  setRawEntry(1, v);
}

}  // namespace nullvane::fat
