#include "platform/fat/fat_table.h"

#include <algorithm>

#include "platform/core/le_fields.h"

namespace nullvane::fat {

namespace {
constexpr uint32_t kFat32Mask = 0x0FFFFFFF;
constexpr uint32_t kFat16CleanBit = 0x8000;
constexpr uint32_t kFat32CleanBit = 0x08000000;
}  // namespace

FatTable::FatTable(const FatLayout& layout, std::vector<uint8_t> raw)
    : layout_(layout), raw_(std::move(raw)), dirtySectors_(layout.sectorsPerFat, false) {
  switch (layout_.type) {
    case FatType::Fat12: eoc_ = 0xFFF; eocMin_ = 0xFF8; bad_ = 0xFF7; break;
    case FatType::Fat16: eoc_ = 0xFFFF; eocMin_ = 0xFFF8; bad_ = 0xFFF7; break;
    case FatType::Fat32: eoc_ = 0x0FFFFFFF; eocMin_ = 0x0FFFFFF8; bad_ = 0x0FFFFFF7; break;
  }
  free_ = countFree(2, layout_.maxCluster() - 1);
}

uint32_t FatTable::countFree(uint32_t first, uint32_t count) const {
  // A million entries are counted at every open of a large volume: one
  // loop per width, without a switch per entry.
  uint32_t found = 0;
  const uint8_t* bytes = raw_.data();
  switch (layout_.type) {
    case FatType::Fat12:
      for (uint32_t c = first; c < first + count; ++c) found += rawEntry(c) == 0;
      break;
    case FatType::Fat16:
      for (uint32_t c = first; c < first + count; ++c) found += loadLe16(bytes + size_t{c} * 2) == 0;
      break;
    case FatType::Fat32:
      for (uint32_t c = first; c < first + count; ++c) found += (loadLe32(bytes + size_t{c} * 4) & kFat32Mask) == 0;
      break;
  }
  return found;
}

uint32_t FatTable::freeRunLength(uint32_t first, uint32_t limit) const {
  uint32_t length = 0;
  const uint8_t* bytes = raw_.data();
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + limit, uint64_t{layout_.maxCluster()} + 1));
  switch (layout_.type) {
    case FatType::Fat12:
      while (first + length < end && rawEntry(first + length) == 0) ++length;
      break;
    case FatType::Fat16:
      while (first + length < end && loadLe16(bytes + size_t{first + length} * 2) == 0) ++length;
      break;
    case FatType::Fat32:
      while (first + length < end && (loadLe32(bytes + size_t{first + length} * 4) & kFat32Mask) == 0) ++length;
      break;
  }
  return length;
}

uint32_t FatTable::contiguousLinks(uint32_t first, uint32_t limit) const {
  // Entries from `first` on that each link to the cluster after them, up to
  // the last cluster but one (whose successor would be outside the volume).
  const uint8_t* bytes = raw_.data();
  const uint64_t last = layout_.maxCluster();
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + limit, last));
  uint32_t c = first;
  switch (layout_.type) {
    case FatType::Fat12:
      while (c < end && rawEntry(c) == c + 1) ++c;
      break;
    case FatType::Fat16:
      while (c < end && loadLe16(bytes + size_t{c} * 2) == c + 1) ++c;
      break;
    case FatType::Fat32:
      while (c < end && (loadLe32(bytes + size_t{c} * 4) & kFat32Mask) == c + 1) ++c;
      break;
  }
  return c - first;
}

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

void FatTable::setRun(uint32_t first, uint32_t count, bool chain) {
  // Entries first .. first+count-1: each links to the next and the last ends
  // the chain, or all are freed. Callers pass valid clusters.
  if (count == 0) return;
  uint8_t* bytes = raw_.data();
  const auto value = [&](uint32_t c) -> uint32_t {
    if (!chain) return 0;
    return c + 1 == first + count ? eoc_ : c + 1;
  };
  switch (layout_.type) {
    case FatType::Fat12:
      for (uint32_t c = first; c < first + count; ++c) setRawEntry(c, value(c));
      return;
    case FatType::Fat16:
      for (uint32_t c = first; c < first + count; ++c) storeLe16(bytes + size_t{c} * 2, static_cast<uint16_t>(value(c)));
      markBytesDirty(uint64_t{first} * 2, uint64_t{count} * 2);
      return;
    case FatType::Fat32:
      for (uint32_t c = first; c < first + count; ++c) {
        uint8_t* at = bytes + size_t{c} * 4;
        storeLe32(at, (loadLe32(at) & ~kFat32Mask) | value(c));
      }
      markBytesDirty(uint64_t{first} * 4, uint64_t{count} * 4);
      return;
  }
}

uint32_t FatTable::rawEntry(uint32_t cluster) const {
  switch (layout_.type) {
    case FatType::Fat12: {
      const size_t at = cluster + cluster / 2;
      const uint16_t pair = loadLe16(raw_.data() + at);
      return (cluster & 1) ? (pair >> 4) : (pair & 0x0FFF);
    }
    case FatType::Fat16: return loadLe16(raw_.data() + static_cast<size_t>(cluster) * 2);
    case FatType::Fat32: return loadLe32(raw_.data() + static_cast<size_t>(cluster) * 4);
  }
  return 0;
}

uint32_t FatTable::get(uint32_t cluster) const {
  uint32_t v = rawEntry(cluster);
  return layout_.type == FatType::Fat32 ? (v & kFat32Mask) : v;
}

void FatTable::setRawEntry(uint32_t cluster, uint32_t value) {
  switch (layout_.type) {
    case FatType::Fat12: {
      const size_t at = cluster + cluster / 2;
      uint16_t pair = loadLe16(raw_.data() + at);
      if (cluster & 1) {
        pair = static_cast<uint16_t>((pair & 0x000F) | ((value & 0x0FFF) << 4));
      } else {
        pair = static_cast<uint16_t>((pair & 0xF000) | (value & 0x0FFF));
      }
      storeLe16(raw_.data() + at, pair);
      markBytesDirty(at, 2);
      break;
    }
    case FatType::Fat16:
      storeLe16(raw_.data() + static_cast<size_t>(cluster) * 2, static_cast<uint16_t>(value));
      markBytesDirty(static_cast<uint64_t>(cluster) * 2, 2);
      break;
    case FatType::Fat32: {
      uint8_t* p = raw_.data() + static_cast<size_t>(cluster) * 4;
      storeLe32(p, value);
      markBytesDirty(static_cast<uint64_t>(cluster) * 4, 4);
      break;
    }
  }
}

void FatTable::set(uint32_t cluster, uint32_t value) {
  if (!layout_.validCluster(cluster)) return;
  const uint32_t before = get(cluster);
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
  const uint64_t lastSector = (offset + length - 1) / layout_.bytesPerSector;
  for (uint64_t s = firstSector; s <= lastSector && s < dirtySectors_.size(); ++s) {
    markSectorDirty(static_cast<uint32_t>(s));
  }
}

void FatTable::markSectorDirty(uint32_t sector) {
  if (sector < dirtySectors_.size() && !dirtySectors_[sector]) {
    dirtySectors_[sector] = true;
    ++dirtyCount_;
  }
}

std::vector<uint32_t> FatTable::dirtySectors() const {
  std::vector<uint32_t> out;
  out.reserve(dirtyCount_);
  for (uint32_t s = 0; s < dirtySectors_.size(); ++s) {
    if (dirtySectors_[s]) out.push_back(s);
  }
  return out;
}

void FatTable::clearDirty() {
  if (dirtyCount_ == 0) return;
  std::fill(dirtySectors_.begin(), dirtySectors_.end(), false);
  dirtyCount_ = 0;
}

void FatTable::setNextFreeHint(uint32_t hint) {
  hint_ = layout_.validCluster(hint) ? hint : 2;
}

uint32_t FatTable::firstFreeFor(uint32_t after) const {
  if (layout_.validCluster(after) && after + 1 <= layout_.maxCluster() && get(after + 1) == 0) return after + 1;
  // Roving search from the hint, wrapping once: a fresh volume hands out
  // clusters in order, so new chains start where the last one ended.
  const uint32_t span = layout_.clusterCount;
  uint32_t c = layout_.validCluster(hint_) ? hint_ : 2;
  for (uint32_t i = 0; i < span; ++i) {
    if (get(c) == 0) return c;
    c = c == layout_.maxCluster() ? 2 : c + 1;
  }
  return 0;
}

uint32_t FatTable::allocate(uint32_t after) {
  if (free_ == 0) return 0;
  const uint32_t chosen = firstFreeFor(after);
  if (chosen == 0) return 0;
  set(chosen, eoc_);
  if (layout_.validCluster(after)) set(after, chosen);
  hint_ = chosen == layout_.maxCluster() ? 2 : chosen + 1;
  return chosen;
}

Extent FatTable::allocateRun(uint32_t after, uint32_t wanted) {
  if (wanted == 0 || free_ == 0) return {};
  const uint32_t first = firstFreeFor(after);
  if (first == 0) return {};
  const uint32_t count = freeRunLength(first, wanted);
  setRun(first, count, true);
  if (layout_.validCluster(after)) set(after, first);
  free_ -= count;
  hint_ = first + count > layout_.maxCluster() ? 2 : first + count;
  return {first, count};
}

void FatTable::freeChain(const std::vector<Extent>& chain) {
  for (const Extent& e : chain) {
    if (e.count == 0) continue;
    if (!layout_.validCluster(e.first) || !layout_.validCluster(e.first + e.count - 1)) {
      for (uint32_t i = 0; i < e.count; ++i) set(e.first + i, 0);
      continue;
    }
    const uint32_t wereFree = countFree(e.first, e.count);
    setRun(e.first, e.count, false);
    free_ += e.count - wereFree;
  }
}

bool FatTable::walk(uint32_t first, std::vector<Extent>* chain, std::string* error, uint32_t maxClusters) const {
  chain->clear();
  if (first == 0) return true;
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
  return true;
}

void FatTable::setCleanBit(bool clean) {
  if (!hasCleanBit()) return;
  const uint32_t bit = layout_.type == FatType::Fat16 ? kFat16CleanBit : kFat32CleanBit;
  uint32_t v = rawEntry(1);
  v = clean ? (v | bit) : (v & ~bit);
  setRawEntry(1, v);
}

}  // namespace nullvane::fat
