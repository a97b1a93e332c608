/*
 * Finds, creates, changes and removes entries in a FAT volume's directory tree, working on whole
 * directories cached in directories_. A path is split and walked from the root by resolveDirectory
 * and findIn; lookup hands back the parent, the leaf name and, if there is one, its record. Edits
 * go to the cached bytes and the cluster table, and set dirty and modified_. createDirectory, list
 * and the other volume operations lock mutex_, which is not recursive; helpers such as lookup and
 * insertEntry take no lock and rely on the caller's. Records hold slot numbers, so use them before
 * the directory changes again.
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/fat/fat_file_system.h"
#include "platform/fat/fat_file_system_internal.h"
#include "platform/fat/fat_names.h"
#include "platform/core/errno_text.h"

namespace nullvane::fat {

// ---------------------------------------------------------------------------
// Directories

FatFileSystem::Directory* FatFileSystem::rootDirectory() {
  // Without a fixed root area the root is a cluster chain like any directory. The fixed one is
  // cached under key 0, which cannot collide with a chain because data clusters start at 2.
  if (!layout_.fixedRoot()) return directory(layout_.rootCluster);
  auto it = directories_.find(0);
  if (it != directories_.end()) return it->second.get();
  auto dir = std::make_unique<Directory>();
  dir->key = 0;
  dir->fixedRoot = true;
  dir->bytes.resize(layout_.rootDirBytes());
  if (int r = device_->read(layout_.rootDirOffset(), dir->bytes.data(), dir->bytes.size()); r != 0) {
    fail(std::string("cannot read the root directory: ") + errnoText(-r));
    return nullptr;
  }
  // The map owns the Directory through a unique_ptr, so this pointer survives the adding of others
  // and ends only when its entry is erased.
  Directory* raw = dir.get();
  directories_[0] = std::move(dir);
  return raw;
}

// The cached copy wins over the device, since it may hold changes not yet written. Otherwise the
// extents of the chain are read back to back, so slot n lies at byte n * 32 even when the chain is
// fragmented. A directory enters the cache only after every read succeeded.
FatFileSystem::Directory* FatFileSystem::directory(uint32_t firstCluster) {
  auto it = directories_.find(firstCluster);
  if (it != directories_.end()) return it->second.get();
  if (!layout_.validCluster(firstCluster)) {
    fail("a directory entry points to cluster " + std::to_string(firstCluster) + ", outside the volume's clusters 2.." +
         std::to_string(layout_.maxCluster()));
    return nullptr;
  }
  auto dir = std::make_unique<Directory>();
  dir->key = firstCluster;
  const uint32_t slotsPerCluster = layout_.clusterBytes / kEntrySize;
  // The walk's limit follows from the slot limit: a 512-byte cluster holds 16 slots, so a chain
  // may have kMaxDirectorySlots / 16 clusters, rounded up.
  const uint32_t maxClusters = static_cast<uint32_t>(ceilDiv(kMaxDirectorySlots, slotsPerCluster));
  std::string why;
  if (!table_->walk(firstCluster, &dir->chain, &why, maxClusters)) {
    fail("the directory at cluster " + std::to_string(firstCluster) + " is damaged: " + why);
    return nullptr;
  }
  uint64_t total = 0;
  for (const Extent& e : dir->chain) total += static_cast<uint64_t>(e.count) * layout_.clusterBytes;
  dir->bytes.resize(total);
  uint64_t at = 0;
  for (const Extent& e : dir->chain) {
    const size_t n = static_cast<size_t>(e.count) * layout_.clusterBytes;
    if (int r = device_->read(layout_.clusterOffset(e.first), dir->bytes.data() + at, n); r != 0) {
      fail("cannot read the directory at cluster " + std::to_string(firstCluster) + ": " + errnoText(-r));
      return nullptr;
    }
    at += n;
  }
  Directory* raw = dir.get();
  directories_[firstCluster] = std::move(dir);
  return raw;
}

// Parses the cached bytes afresh on each call, so there is no index to keep in step with edits. An
// entry matches by its displayed name or by its short name, both folded; the first match in slot
// order wins. nullopt means absent, not failed.
std::optional<DirRecord> FatFileSystem::findIn(Directory& dir, const std::string& name) {
  const std::u32string key = foldName(name);
  if (key.empty()) return std::nullopt;
  ParsedDirectory parsed = parseDirectory(dir.bytes.data(), dir.slotCount(), layout_.type == FatType::Fat32);
  for (DirRecord& r : parsed.records) {
    if (foldName(r.name) == key || foldName(shortNameToText(r.shortName, 0)) == key) return std::move(r);
  }
  return std::nullopt;
}

// Walks the first `count` components: lookup passes all but the last, list passes all of them.
// Errors name the prefix that failed, so a missing b in "a/b/c" is reported as "a/b".
FatFileSystem::Directory* FatFileSystem::resolveDirectory(const std::vector<std::string>& parts, size_t count,
                                                         const std::string& path) {
  Directory* dir = rootDirectory();
  for (size_t i = 0; dir && i < count; ++i) {
    std::optional<DirRecord> r = findIn(*dir, parts[i]);
    std::string sofar;
    for (size_t k = 0; k <= i; ++k) sofar += (k ? "/" : "") + parts[k];
    if (!r) {
      failPath(sofar, "does not exist");
      return nullptr;
    }
    if (!r->isDirectory()) {
      failPath(sofar, "is not a directory");
      return nullptr;
    }
    Directory* next = directory(r->firstCluster);
    if (!next) {
      failPath(path, "cannot be reached: " + lastError_);
      return nullptr;
    }
    dir = next;
  }
  return dir;
}

// A missing leaf is still success, with `record` empty: createDirectory needs exactly that, while
// the others turn it into an error. False means a bad path, an unreachable parent, or the root
// where a leaf is wanted.
bool FatFileSystem::lookup(const std::string& path, Lookup* out, bool wantLeaf) {
  std::vector<std::string> parts;
  if (!splitVolumePath(path, &parts)) return failPath(path, "is not a valid path (components separated by '/', no empty ones)");
  if (parts.empty()) {
    if (wantLeaf) return fail("the root directory has no entry of its own");
    out->parent = rootDirectory();
    return out->parent != nullptr;
  }
  out->parent = resolveDirectory(parts, parts.size() - 1, path);
  if (!out->parent) return false;
  out->leaf = parts.back();
  out->record = findIn(*out->parent, out->leaf);
  return true;
}

// Appends whole clusters, so 2 extra slots at 16 per cluster add 16. Existing slots keep their
// numbers, but the bytes may move in memory, so pointers into them must not be kept across this
// call. The directory must have a chain; the fixed root has none and insertEntry turns it away
// first.
bool FatFileSystem::growDirectory(Directory& dir, uint32_t extraSlots) {
  const uint32_t slotsPerCluster = layout_.clusterBytes / kEntrySize;
  const uint32_t clusters = static_cast<uint32_t>(ceilDiv(extraSlots, slotsPerCluster));
  if (static_cast<uint64_t>(dir.slotCount()) + static_cast<uint64_t>(clusters) * slotsPerCluster > kMaxDirectorySlots) {
    return fail("the directory already holds the most entries FAT allows");
  }
  const uint32_t oldLast = dir.chain.back().first + dir.chain.back().count - 1;
  std::vector<uint32_t> added;
  uint32_t last = oldLast;
  for (uint32_t i = 0; i < clusters; ++i) {
    const uint32_t c = table_->allocate(last);
    if (c == 0) {
      // Undoes a partial growth: the clusters obtained so far become free and the old last one
      // ends the chain again. dir.chain and dir.bytes have not been touched yet, so they still
      // agree with the table.
      for (uint32_t a : added) table_->set(a, 0);
      table_->set(oldLast, table_->endOfChain());
      return failErrno("the volume is full", ENOSPC);
    }
    added.push_back(c);
    last = c;
  }
  for (uint32_t c : added) {
    Extent& back = dir.chain.back();
    // A cluster right behind the last extent extends it: {10, 3} followed by 13 becomes {10, 4},
    // while 20 would start a new extent {20, 1}.
    if (back.first + back.count == c) {
      ++back.count;
    } else {
      dir.chain.push_back({c, 1});
    }
  }
  // The zero fill matters: a first byte of 0 is the end marker, so the new slots read as free.
  dir.bytes.resize(dir.bytes.size() + static_cast<size_t>(clusters) * layout_.clusterBytes, 0);
  dir.dirty = true;
  modified_ = true;
  return true;
}

// Picks a short name no other record here uses, builds the slots, and puts them into the first
// free run long enough, growing the directory if there is none. `shortSlot` receives the slot of
// the short entry and is set only on success.
bool FatFileSystem::insertEntry(Directory& dir, const std::string& name, uint8_t attributes, uint32_t firstCluster,
                                uint32_t* shortSlot) {
  std::u16string units;
  std::string why;
  if (!validateLongName(name, &units, &why)) return failPath(name, "cannot be used as a name: " + why);
  ParsedDirectory parsed = parseDirectory(dir.bytes.data(), dir.slotCount(), layout_.type == FatType::Fat32);
  std::set<ShortName> taken;
  for (const DirRecord& r : parsed.records) taken.insert(r.shortName);

  ShortName shortName{};
  uint8_t caseFlags = 0;
  std::u16string longName;
  std::optional<PlainShortName> plain = plainShortName(name);
  // A name that fits a short entry as it is takes a single slot, because longName stays empty. If
  // those bytes are taken, or the name does not fit, it gets an alias plus long-name slots.
  if (plain && taken.count(plain->bytes) == 0) {
    shortName = plain->bytes;
    caseFlags = plain->caseFlags;
  } else {
    std::u32string cps;
    decodeUtf8(name, &cps);
    std::optional<ShortName> alias =
        makeShortAlias(cps, [&taken](const ShortName& n) { return taken.count(n) != 0; });
    if (!alias) return failPath(name, "needs a short name, and every numbered alias is taken");
    shortName = *alias;
    longName = units;
  }
  const std::vector<RawEntry> slots =
      buildEntry(longName, shortName, caseFlags, attributes, firstCluster, 0, fatTimestamp(std::time(nullptr)));
  const uint32_t need = static_cast<uint32_t>(slots.size());

  // Slots must be consecutive, so a used slot resets the run. When the loop ends without a fit,
  // `run` still counts the free slots at the very end, which growth can extend.
  uint32_t run = 0;
  uint32_t start = 0;
  bool found = false;
  for (uint32_t i = 0; i < dir.slotCount(); ++i) {
    const bool isFree = i >= parsed.endSlot || dir.bytes[static_cast<size_t>(i) * kEntrySize] == kEntryFree;
    if (!isFree) {
      run = 0;
      continue;
    }
    if (run == 0) start = i;
    if (++run == need) {
      found = true;
      break;
    }
  }
  if (!found) {
    if (dir.fixedRoot) return fail("the root directory is full");
    const uint32_t before = dir.slotCount();
    if (!growDirectory(dir, need - run)) return false;
    // The entry starts in that free tail. With 32 slots, the last 2 free and 5 needed, the
    // directory grows for 3 more, start is 30 and the short entry lands in slot 34.
    start = before - run;
  }
  // Slots past the end marker count as free whatever they hold; clear them
  // so the marker can move without bringing stale entries back.
  if (start + need > parsed.endSlot && parsed.endSlot < dir.slotCount()) {
    std::memset(dir.bytes.data() + static_cast<size_t>(parsed.endSlot) * kEntrySize, 0,
                dir.bytes.size() - static_cast<size_t>(parsed.endSlot) * kEntrySize);
  }
  for (uint32_t k = 0; k < need; ++k) std::memcpy(entryAt(dir, start + k), slots[k].data(), kEntrySize);
  dir.dirty = true;
  modified_ = true;
  *shortSlot = start + need - 1;
  return true;
}

// Covers the long-name slots as well as the short entry, whose range comes from the record. Only
// the first byte of each changes and no slot moves, so the numbers held for other entries, such as
// the keys of openFiles_, stay right.
void FatFileSystem::markSlotsFree(Directory& dir, const DirRecord& record) {
  for (uint32_t s = record.firstSlot; s <= record.shortSlot; ++s) entryAt(dir, s)[0] = kEntryFree;
  dir.dirty = true;
  modified_ = true;
}

// An open file is known by its directory's key and the slot of its short entry; nullptr means it
// is not open.
OpenFileState* FatFileSystem::openFileAt(uint32_t dirKey, uint32_t slot) const {
  auto it = openFiles_.find({dirKey, slot});
  return it == openFiles_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Volume operations

bool FatFileSystem::createDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Lookup lk;
  if (!lookup(path, &lk, true)) return false;
  if (lk.record) return failPath(path, "already exists");
  std::string why;
  // Checked before anything is allocated, so a bad name leaves nothing to undo. The pending
  // clusters are released next, while the new cluster is not yet part of any chain.
  if (!validateLongName(lk.leaf, nullptr, &why)) return failPath(lk.leaf, "cannot be used as a name: " + why);
  releasePendingFor(1 + entryClusters());
  const uint32_t cluster = table_->allocate(0);
  if (cluster == 0) return failErrno("the volume is full", ENOSPC);
  modified_ = true;

  auto dir = std::make_unique<Directory>();
  dir->key = cluster;
  dir->chain.push_back({cluster, 1});
  // After "." and ".." the rest stays zero, so slot 2 is the end marker of the new directory.
  dir->bytes.assign(layout_.clusterBytes, 0);
  dir->dirty = true;
  const FatTimestamp now = fatTimestamp(std::time(nullptr));
  ShortName dot;
  dot.fill(' ');
  dot[0] = '.';
  ShortName dotdot = dot;
  dotdot[1] = '.';
  // ".." of a directory in the root holds 0, on FAT32 as well.
  const uint32_t parentCluster = (lk.parent->fixedRoot || lk.parent->key == layout_.rootCluster) ? 0 : lk.parent->key;
  std::memcpy(dir->bytes.data(), buildEntry({}, dot, 0, kAttrDir, cluster, 0, now).back().data(), kEntrySize);
  std::memcpy(dir->bytes.data() + kEntrySize, buildEntry({}, dotdot, 0, kAttrDir, parentCluster, 0, now).back().data(),
              kEntrySize);

  dir->unwritten = true;  // the flush writes it before the entry that links it
  uint32_t slot = 0;
  // The new directory joins directories_ only once its entry exists. If that fails, its cluster
  // goes back and the local copy is dropped.
  if (!insertEntry(*lk.parent, lk.leaf, kAttrDir, cluster, &slot)) {
    table_->set(cluster, 0);
    return false;
  }
  directories_[cluster] = std::move(dir);
  return true;
}

bool FatFileSystem::setAttributes(const std::string& path, uint32_t attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Lookup lk;
  if (!lookup(path, &lk, true)) return false;
  if (!lk.record) return failPath(path, "does not exist");
  setEntryAttributes(*lk.parent, lk.record->shortSlot, attributes);
  return true;
}

// The directory bit is kept from the entry itself, so a caller can neither turn a file into a
// directory nor the reverse.
void FatFileSystem::setEntryAttributes(Directory& dir, uint32_t slot, uint32_t attributes) {
  uint8_t* e = entryAt(dir, slot);
  e[kEntAttr] = static_cast<uint8_t>((attributes & kFileAttributeMask) | (e[kEntAttr] & kAttrDir));
  dir.dirty = true;
  modified_ = true;
}

std::optional<uint32_t> FatFileSystem::attributes(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> parts;
  if (!splitVolumePath(path, &parts)) {
    failPath(path, "is not a valid path");
    return std::nullopt;
  }
  // The root has no entry, and lookup with wantLeaf refuses it, so it is answered here.
  if (parts.empty()) return kAttrDirectory;
  Lookup lk;
  if (!lookup(path, &lk, true)) return std::nullopt;
  if (!lk.record) {
    failPath(path, "does not exist");
    return std::nullopt;
  }
  return lk.record->attributes & kVisibleAttributeMask;
}

std::optional<std::vector<DirEntry>> FatFileSystem::list(const std::string& directoryPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> parts;
  if (!splitVolumePath(directoryPath, &parts)) {
    failPath(directoryPath, "is not a valid path");
    return std::nullopt;
  }
  Directory* dir = resolveDirectory(parts, parts.size(), directoryPath);
  if (!dir) return std::nullopt;
  // Must come before the parse, which copies the sizes into the records.
  publishOpenFiles();  // sizes of files still being written, as of now
  ParsedDirectory parsed = parseDirectory(dir->bytes.data(), dir->slotCount(), layout_.type == FatType::Fat32);
  std::vector<DirEntry> out;
  out.reserve(parsed.records.size());
  for (DirRecord& r : parsed.records) {
    DirEntry e;
    e.name = std::move(r.name);
    e.attributes = r.attributes & kVisibleAttributeMask;
    e.size = r.isDirectory() ? 0 : r.size;
    out.push_back(std::move(e));
  }
  return out;
}

bool FatFileSystem::deleteFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Lookup lk;
  if (!lookup(path, &lk, true)) return false;
  if (!lk.record) return failPath(path, "does not exist");
  // All refusals happen in this call, before any cluster is freed, so a failed delete leaves the
  // entry in place.
  if (!releaseFileClusters(lk, path, false)) return false;
  markSlotsFree(*lk.parent, *lk.record);
  return true;
}

// Frees a file's clusters but leaves its entry to the caller, who must then free or rewrite it.
// `replacing` changes only the wording of errors. An empty chain frees nothing and does not mark
// the volume modified.
bool FatFileSystem::releaseFileClusters(const Lookup& lk, const std::string& path, bool replacing) {
  const DirRecord& r = *lk.record;
  if (r.isDirectory()) return failPath(path, "is a directory");
  if (r.attributes & kAttrReadOnly) {
    return failPath(path, replacing ? "is read-only and cannot be replaced" : "is read-only and cannot be deleted");
  }
  if (openFileAt(lk.parent->key, r.shortSlot)) return failPath(path, "is open");
  std::vector<Extent> chain;
  std::string why;
  if (!table_->walk(r.firstCluster, &chain, &why)) {
    return failPath(path, (replacing ? "cannot be replaced, it is damaged: " : "is damaged: ") + why);
  }
  table_->freeChain(chain);
  if (!chain.empty()) modified_ = true;
  return true;
}

bool FatFileSystem::removeDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Lookup lk;
  if (!lookup(path, &lk, true)) return false;
  if (!lk.record) return failPath(path, "does not exist");
  const DirRecord& r = *lk.record;
  if (!r.isDirectory()) return failPath(path, "is not a directory");
  if (r.attributes & kAttrReadOnly) return failPath(path, "is read-only and cannot be removed");
  Directory* dir = directory(r.firstCluster);
  if (!dir) return failPath(path, "cannot be read: " + lastError_);
  // Such an entry would hand the clusters of the parent or the root to pendingFree_, although they
  // are still in use.
  if (dir == lk.parent || dir->fixedRoot || dir->key == layout_.rootCluster) {
    return failPath(path, "is damaged: it points back at a directory above it");
  }
  if (!parseDirectory(dir->bytes.data(), dir->slotCount(), layout_.type == FatType::Fat32).records.empty()) {
    return failPath(path, "is not empty");
  }
  // File data goes to the medium before the metadata does; were these
  // clusters handed out at once, the medium could meet file data in what it
  // still calls a directory. They wait for the next flush.
  for (const Extent& e : dir->chain) {
    pendingFree_.push_back(e);
    pendingFreeCount_ += e.count;
  }
  markSlotsFree(*lk.parent, r);
  // directory() asks the cache first, so a copy left here would be served for whatever directory
  // later starts at this cluster. `dir` is dead from here on.
  directories_.erase(r.firstCluster);
  return true;
}

// The most clusters one new entry can add to a directory: 20 long-name
// slots and the short one.
uint32_t FatFileSystem::entryClusters() const {
  const uint32_t slotsPerCluster = layout_.clusterBytes / kEntrySize;
  // Rounds up: 512-byte clusters hold 16 slots, so 21 slots need (21 + 15) / 16 = 2 clusters; with
  // 4096-byte clusters it is 1.
  return (21 + slotsPerCluster - 1) / slotsPerCluster;
}

// Called before an allocation of `clusters`, while every chain and entry in
// memory is still consistent, so the flush it may do writes a sound state.
void FatFileSystem::releasePendingFor(uint64_t clusters) {
  // Flushes only when clusters are waiting and the table alone cannot meet the request.
  if (pendingFreeCount_ != 0 && table_->freeCount() < clusters) flushMetadata();
}

FreeSpace FatFileSystem::freeSpace() {
  std::lock_guard<std::mutex> lock(mutex_);
  FreeSpace f;
  // Widened before multiplying: 2,000,000 clusters of 32768 bytes are 65,536,000,000 bytes, too
  // many for 32 bits.
  f.totalBytes = static_cast<int64_t>(static_cast<uint64_t>(layout_.clusterCount) * layout_.clusterBytes);
  // Pending clusters count as free, since releasePendingFor can flush for them when space runs
  // short.
  f.totalFree = static_cast<int64_t>(static_cast<uint64_t>(table_->freeCount() + pendingFreeCount_) *
                                     layout_.clusterBytes);
  f.availableToCaller = f.totalFree;
  return f;
}

}  // namespace nullvane::fat
