#pragma once
// The allocation table of a volume, held in memory as the raw bytes of one
// copy. Changes mark the sectors they touch; the volume writes those sectors
// to every copy when it flushes, so all copies stay identical.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fat/fat_layout.h"

namespace nullvane::fat {

// A run of physically consecutive clusters of one chain.
struct Extent {
  uint32_t first = 0;   // first cluster number
  uint32_t count = 0;   // number of clusters
};

class FatTable {
 public:
  FatTable(const FatLayout& layout, std::vector<uint8_t> raw);

  // The entry of cluster `cluster` (0 .. maxCluster), without reserved high bits.
  uint32_t get(uint32_t cluster) const;
  // Sets an entry of a data cluster; FAT32's four high bits are kept as found.
  void set(uint32_t cluster, uint32_t value);

  uint32_t endOfChain() const { return eoc_; }
  bool isEndOfChain(uint32_t value) const { return value >= eocMin_; }
  uint32_t freeCount() const { return free_; }

  // Allocates one free cluster, preferring `after` + 1 so chains stay
  // contiguous, else the next free one from the roving hint. Marks it end of
  // chain and links `after` to it when `after` is a valid cluster.
  // Returns 0 when the volume is full.
  uint32_t allocate(uint32_t after);
  // Allocates up to `wanted` clusters in one physical run, chained in order,
  // the last marked end of chain: from `after` + 1 when that is free, else
  // from the next free cluster the roving hint finds; links `after` to the
  // run's first cluster when `after` is valid. Returns the run, or a count
  // of 0 when the volume is full. Files that grow by many clusters at a time
  // take them this way, not one by one.
  Extent allocateRun(uint32_t after, uint32_t wanted);
  // Frees a whole chain that `chain` describes (as `walk` returned it).
  void freeChain(const std::vector<Extent>& chain);
  // Follows the chain from `first`. Fails with a reason on a link outside
  // the volume, a free or bad cluster inside the chain, or a loop;
  // `maxClusters` bounds the walk (0: the volume's cluster count).
  bool walk(uint32_t first, std::vector<Extent>* chain, std::string* error, uint32_t maxClusters = 0) const;

  // The free clusters, in runs, in order.
  std::vector<Extent> freeRuns() const;

  // The allocation hint, written to FSInfo.
  uint32_t nextFreeHint() const { return hint_; }
  void setNextFreeHint(uint32_t hint);

  // The volume's clean-shutdown bit in entry 1 (FAT16/32; FAT12 has none).
  bool hasCleanBit() const { return layout_.type != FatType::Fat12; }
  bool cleanBit() const;
  void setCleanBit(bool clean);

  const std::vector<uint8_t>& raw() const { return raw_; }
  // Sector indexes (within one copy) changed since the last clearDirty.
  std::vector<uint32_t> dirtySectors() const;
  void markSectorDirty(uint32_t sector);
  void clearDirty();
  bool dirty() const { return dirtyCount_ != 0; }

 private:
  uint32_t rawEntry(uint32_t cluster) const;
  void setRawEntry(uint32_t cluster, uint32_t value);
  void markBytesDirty(uint64_t offset, uint64_t length);
  // The cluster `allocate` and `allocateRun` take next; 0 when none is free.
  uint32_t firstFreeFor(uint32_t after) const;
  uint32_t countFree(uint32_t first, uint32_t count) const;
  // How many of the clusters from `first` on are free, at most `limit`.
  uint32_t freeRunLength(uint32_t first, uint32_t limit) const;
  // How many entries from `first` on link each to the next cluster, at most
  // `limit`.
  uint32_t contiguousLinks(uint32_t first, uint32_t limit) const;
  // Chains `count` clusters from `first` in order, or frees them.
  void setRun(uint32_t first, uint32_t count, bool chain);

  FatLayout layout_;
  std::vector<uint8_t> raw_;
  std::vector<bool> dirtySectors_;
  uint32_t dirtyCount_ = 0;
  uint32_t eoc_ = 0;
  uint32_t eocMin_ = 0;
  uint32_t bad_ = 0;
  uint32_t free_ = 0;
  uint32_t hint_ = 2;
};

}  // namespace nullvane::fat
