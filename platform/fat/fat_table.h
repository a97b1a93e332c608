#pragma once
// The allocation table of a volume. One copy is read on demand, in blocks
// kept in a bounded cache, so memory does not grow with the volume (a 2 TiB
// FAT32 volume has a table of hundreds of megabytes). Changes stay in memory
// until the volume flushes: a changed block is held until then, and the
// sectors changes touch are marked so the volume writes them to every copy,
// so all copies stay identical.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fat/fat_layout.h"

namespace nullvane::fat {

// A run of physically consecutive clusters of one chain.
struct Extent {
  uint32_t first = 0;   // first cluster number
  uint32_t count = 0;   // number of clusters
};

// Reads `length` bytes at `offset` within one copy of the table; 0 or a
// negative errno.
using FatTableRead = std::function<int(uint64_t offset, uint8_t* out, size_t length)>;

// How much of a table is held at a time. FAT12 and FAT16 tables (at most
// 128 KiB) are always held whole.
struct FatTableCache {
  size_t blockBytes = 64 << 10;   // a multiple of the sector size
  uint32_t cleanBlocks = 64;      // unchanged blocks kept for reuse
};

class FatTable {
 public:
  // A table whose copy is all in `raw`.
  FatTable(const FatLayout& layout, std::vector<uint8_t> raw);
  // A table read through `read`; check readError() afterwards: the free
  // clusters are counted at once.
  FatTable(const FatLayout& layout, FatTableRead read, FatTableCache cache = {});

  // The first failed read of the table (a negative errno), 0 when none. A
  // table that could not be read hands out no clusters and changes nothing.
  int readError() const { return readError_; }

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

  // A copy of the whole table's bytes (small tables: tests).
  std::vector<uint8_t> raw() const;
  // The table's bytes from `offset` on, contiguous for `*length` bytes
  // (shortened to the end of the block that holds them); nullptr when they
  // cannot be read.
  const uint8_t* span(uint64_t offset, size_t* length) const;
  // Sector indexes (within one copy) changed since the last clearDirty.
  std::vector<uint32_t> dirtySectors() const;
  void markSectorDirty(uint32_t sector);
  // The copy on the medium now holds every change: changed blocks become
  // ordinary cached ones.
  void clearDirty();
  bool dirty() const { return dirtyCount_ != 0; }
  // Memory the changed blocks hold until the next flush.
  uint64_t heldBytes() const { return uint64_t{changedBlocks_} * blockBytes_; }
  // Memory all cached blocks hold.
  uint64_t cachedBytes() const;

 private:
  struct Block {
    std::vector<uint8_t> bytes;
    uint64_t used = 0;
    bool changed = false;
  };
  // The entries the block holding `cluster` has, [lo, hi), and its bytes,
  // starting with entry `lo` (FAT12: with entry 0). nullptr when unreadable.
  uint8_t* entries(uint32_t cluster, uint32_t* lo, uint32_t* hi, bool change) const;
  Block* block(uint32_t index, bool change) const;
  void evictOne() const;

  uint32_t rawEntry(uint32_t cluster) const;
  void setRawEntry(uint32_t cluster, uint32_t value);
  void markBytesDirty(uint64_t offset, uint64_t length);
  // The cluster `allocate` and `allocateRun` take next; 0 when none is free.
  uint32_t firstFreeFor(uint32_t after) const;
  // The first free cluster in [from, end), 0 when none.
  uint32_t nextFree(uint32_t from, uint32_t end) const;
  uint32_t countFree(uint32_t first, uint32_t count) const;
  // How many of the clusters from `first` on are free, at most `limit`.
  uint32_t freeRunLength(uint32_t first, uint32_t limit) const;
  // How many entries from `first` on link each to the next cluster, at most
  // `limit`.
  uint32_t contiguousLinks(uint32_t first, uint32_t limit) const;
  // Chains `count` clusters from `first` in order, or frees them.
  void setRun(uint32_t first, uint32_t count, bool chain);

  FatLayout layout_;
  FatTableRead read_;
  uint64_t blockBytes_ = 0;
  uint32_t cleanLimit_ = 0;
  mutable std::unordered_map<uint32_t, Block> blocks_;
  mutable uint64_t clock_ = 0;
  mutable uint32_t cleanCount_ = 0;
  mutable uint32_t changedBlocks_ = 0;
  mutable int readError_ = 0;
  std::vector<bool> dirtySectors_;
  uint32_t dirtyCount_ = 0;
  uint32_t eoc_ = 0;
  uint32_t eocMin_ = 0;
  uint32_t bad_ = 0;
  uint32_t free_ = 0;
  uint32_t hint_ = 2;
};

}  // namespace nullvane::fat
