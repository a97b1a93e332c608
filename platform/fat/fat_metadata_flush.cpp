#include <cerrno>

#include "platform/core/le_fields.h"
#include "platform/fat/fat_file_system.h"
#include "platform/fat/fat_file_system_internal.h"
#include "platform/core/errno_text.h"

namespace nullvane::fat {

bool FatFileSystem::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flushLocked();
}

bool FatFileSystem::flushLocked() {
  bool ok = true;
  for (auto& [key, file] : openFiles_) {
    if (flushWindow(*file) != 0) ok = false;
  }
  return flushMetadata() && syncDevice(true) && ok;
}

bool FatFileSystem::checkpointTable() {
  return table_->heldBytes() <= kMaxHeldTable || flushLocked();
}

bool FatFileSystem::syncDevice(bool includingCleanMark) {
  if (!unsynced_ && !(includingCleanMark && cleanMarkUnsynced_)) return true;
  if (int r = device_->sync(); r != 0) {
    return failErrno("cannot flush " + device_->path() + " to the medium: " + errnoText(-r), -r);
  }
  unsynced_ = false;
  cleanMarkUnsynced_ = false;
  return true;
}

// The medium is consistent between flushes: file data only ever goes to
// clusters that are free on the medium or already belong to that file there,
// and all metadata is written here, between marking the volume dirty and
// clearing the mark again. The clean mark is written once the metadata is
// durable; making the mark itself durable is left to the next sync (a crash
// before it leaves a volume marked dirty, the safe way round).
bool FatFileSystem::flushMetadata() {
  publishOpenFiles();
  if (!modified_) return true;
  // Nothing is written from a table that could not be read whole: its
  // changes may rest on entries it never saw.
  if (table_->readError() != 0) return tableUnreadable();
  table_->freeChain(pendingFree_);
  std::vector<Extent> released = std::move(pendingFree_);
  pendingFree_.clear();
  pendingFreeCount_ = 0;
  // A new directory's clusters go first, before the sync: a crash between
  // them and the entry that links the directory (written after it) must not
  // leave the old volume's entries, which those clusters may still hold, as
  // live files inside the new directory.
  for (auto& [key, dir] : directories_) {
    if (!dir->unwritten || dir->fixedRoot) continue;
    size_t at = 0;
    for (const Extent& e : dir->chain) {
      const size_t n = static_cast<size_t>(e.count) * layout_.clusterBytes;
      if (writeArea(Area::Data, layout_.clusterOffset(e.first), dir->bytes.data() + at, n) != 0) return false;
      at += n;
    }
    dir->unwritten = false;
  }
  // One sync makes both the file data written so far and the dirty mark
  // durable before any metadata that refers to that data is written.
  if (!dirtyAtOpen_ && !writeVolumeState(true)) return false;
  unsynced_ = true;
  if (!syncDevice()) return false;

  const std::vector<uint32_t> sectors = table_->dirtySectors();
  const uint32_t bps = layout_.bytesPerSector;
  for (size_t i = 0; i < sectors.size();) {
    size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1) ++j;
    const uint64_t offset = static_cast<uint64_t>(sectors[i]) * bps;
    const size_t length = (j - i) * bps;
    for (uint64_t at = offset; at < offset + length;) {
      size_t n = static_cast<size_t>(offset + length - at);
      const uint8_t* bytes = table_->span(at, &n);
      if (!bytes) return tableUnreadable();
      for (uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
        if (writeArea(Area::Fat, layout_.fatOffset(copy) + at, bytes, n) != 0) return false;
      }
      at += n;
    }
    i = j;
  }
  for (auto& [key, dir] : directories_) {
    if (!dir->dirty) continue;
    if (dir->fixedRoot) {
      if (writeArea(Area::RootDirectory, layout_.rootDirOffset(), dir->bytes.data(), dir->bytes.size()) != 0) {
        return false;
      }
    } else {
      size_t at = 0;
      for (const Extent& e : dir->chain) {
        const size_t n = static_cast<size_t>(e.count) * layout_.clusterBytes;
        if (writeArea(Area::Data, layout_.clusterOffset(e.first), dir->bytes.data() + at, n) != 0) return false;
        at += n;
      }
    }
  }
  if (!fsInfo_.empty()) {
    storeLe32(fsInfo_.data() + kFsiFreeCount, table_->freeCount());
    storeLe32(fsInfo_.data() + kFsiNextFree, table_->nextFreeHint());
    if (writeArea(Area::FsInfo, static_cast<uint64_t>(layout_.fsInfoSector) * bps, fsInfo_.data(), fsInfo_.size()) !=
        0) {
      return false;
    }
  }
  if (!syncDevice()) return false;
  if (!dirtyAtOpen_) {
    if (!writeVolumeState(false)) return false;
    unsynced_ = false;
    cleanMarkUnsynced_ = true;
  }
  table_->clearDirty();
  for (auto& [key, dir] : directories_) dir->dirty = false;
  modified_ = false;
  // Removed directories still hold the names of what they held; now that no
  // entry on the medium calls them a directory, they go back to zeros, as
  // the rest of a fresh volume's unused directory space is.
  const std::vector<uint8_t> zeros(layout_.clusterBytes, 0);
  for (const Extent& e : released) {
    for (uint32_t c = 0; c < e.count; ++c) {
      if (writeArea(Area::Data, layout_.clusterOffset(e.first + c), zeros.data(), zeros.size()) != 0) return false;
    }
  }
  return true;
}

bool FatFileSystem::tableUnreadable() {
  const int r = table_->readError() != 0 ? table_->readError() : -EIO;
  return failErrno("cannot read the allocation table of " + device_->path() + ": " + errnoText(-r), -r);
}

bool FatFileSystem::writeVolumeState(bool dirty) {
  // FAT12 has neither the clean bit in entry 1 nor, by convention, the mark
  // in the boot sector.
  if (layout_.type == FatType::Fat12) return true;
  if (layout_.stateByteOffset != 0) {
    uint8_t& state = bootSector_[layout_.stateByteOffset];
    state = static_cast<uint8_t>(dirty ? (state | 1) : (state & ~1));
    if (writeArea(Area::BootSector, 0, bootSector_.data(), bootSector_.size()) != 0) return false;
  }
  table_->setCleanBit(!dirty);
  size_t length = layout_.bytesPerSector;
  const uint8_t* first = table_->span(0, &length);
  if (!first || length < layout_.bytesPerSector) return tableUnreadable();
  for (uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
    if (writeArea(Area::Fat, layout_.fatOffset(copy), first, layout_.bytesPerSector) != 0) return false;
  }
  return true;
}

}  // namespace nullvane::fat
