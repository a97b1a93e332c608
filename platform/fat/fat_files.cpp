/*
 * Carries the files open on a volume, from creation through buffered writes, read-back and
 * resizing to the close. A FatFillFile forwards its calls to the file system, where they run under
 * the volume's lock. A write first reserves clusters in the table in memory and then passes its
 * bytes to the file's window; publish() later copies size and first cluster into the cached
 * directory entry. Sync and close write the window out before the metadata, so the entry they
 * publish describes data already handed to the device. Once a device error has lost buffered data,
 * later writes, reads, syncs and resizes of that file fail.
 */
#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/core/le_fields.h"
#include "platform/fat/fat_file_system.h"
#include "platform/fat/fat_file_system_internal.h"
#include "platform/fat/fat_names.h"
#include "platform/core/errno_text.h"

namespace nullvane::fat {

namespace {

// The shared pointer keeps the volume alive as long as one of its files is. The state is owned
// here, while openFiles_ holds only a raw pointer to it, which fileClose() must remove before the
// state goes.
class FatFillFile final : public FillFile {
 public:
  FatFillFile(std::shared_ptr<FatFileSystem> fs, std::unique_ptr<OpenFileState> state)
      : fs_(std::move(fs)), state_(std::move(state)) {}
  ~FatFillFile() override {
    // Covers a caller that never closed the file. After an explicit close this is skipped, as a
    // second fileClose() would only report a failure.
    if (!state_->closed) fs_->fileClose(*state_);
  }
  int64_t writeAt(uint64_t offset, const void* data, size_t length) override {
    return fs_->fileWrite(*state_, offset, data, length);
  }
  bool sync() override { return fs_->fileSync(*state_); }
  int64_t readBack(uint64_t offset, void* data, size_t length) override {
    return fs_->fileReadBack(*state_, offset, data, length);
  }
  std::string mediumPath() const override { return fs_->devicePath(); }
  std::optional<std::vector<MediumExtent>> mediumExtents(uint64_t offset, uint64_t length) override {
    return fs_->fileMediumExtents(*state_, offset, length);
  }
  bool truncate(uint64_t size) override { return fs_->fileTruncate(*state_, size); }
  uint64_t size() const override { return fs_->fileSize(*state_); }
  bool setAttributes(uint32_t attributes) override { return fs_->fileSetAttributes(*state_, attributes); }
  uint32_t clusterSize() const override { return fs_->layout().clusterBytes; }
  bool close() override { return fs_->fileClose(*state_); }

 private:
  std::shared_ptr<FatFileSystem> fs_;
  std::unique_ptr<OpenFileState> state_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Files

std::unique_ptr<FillFile> FatFileSystem::createFile(const std::shared_ptr<FatFileSystem>& self,
                                                    const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Lookup lk;
  if (!lookup(path, &lk, true)) return nullptr;
  auto state = std::make_unique<OpenFileState>();
  if (lk.record) {
    const DirRecord& r = *lk.record;
    // An existing file is replaced in place: its clusters are freed, its entry is emptied and its
    // name slots stay as they are.
    if (!releaseFileClusters(lk, path, true)) return nullptr;
    uint8_t* e = entryAt(*lk.parent, r.shortSlot);
    e[kEntAttr] = kAttrArchive;
    // First cluster 0 with size 0 is how FAT records an empty file. The old number would leave the
    // entry pointing at clusters just freed.
    setEntryCluster(e, 0);
    storeLe32(e + kEntSize, 0);
    setEntryWriteTime(e, fatTimestamp(std::time(nullptr)));
    lk.parent->dirty = true;
    modified_ = true;
    state->slot = r.shortSlot;
  } else {
    releasePendingFor(entryClusters());
    if (!insertEntry(*lk.parent, lk.leaf, kAttrArchive, 0, &state->slot)) return nullptr;
  }
  state->dirKey = lk.parent->key;
  // Directory key and slot identify an open file, and publishOpenFiles() walks this map to bring
  // the entries up to date.
  openFiles_[{state->dirKey, state->slot}] = state.get();
  return std::make_unique<FatFillFile>(self, std::move(state));
}

// Extends the file to `clusters` clusters, run by run. When space ends early it returns false but
// keeps what it got: fileWrite() uses that part, fileTruncate() gives it back.
bool FatFileSystem::growFile(OpenFileState& f, uint32_t clusters) {
  if (clusters > f.clusters) releasePendingFor(clusters - f.clusters);
  while (f.clusters < clusters) {
    // The allocator gets the file's last cluster to continue from, or 0 for a file that has none
    // yet.
    const uint32_t last = f.extents.empty() ? 0 : f.extents.back().first + f.extents.back().count - 1;
    const Extent run = table_->allocateRun(last, clusters - f.clusters);
    if (run.count == 0) return false;
    modified_ = true;
    if (f.clusters == 0) f.firstCluster = run.first;
    // A run that follows directly is merged: an extent of 5 clusters from 10 ends at 14, so 3 more
    // from 15 make it 8 long. A run from 40 would become a new extent with extentStart 5.
    if (!f.extents.empty() && last + 1 == run.first) {
      f.extents.back().count += run.count;
    } else {
      f.extents.push_back(run);
      f.extentStart.push_back(f.clusters);
    }
    f.clusters += run.count;
  }
  return true;
}

void FatFileSystem::shrinkFile(OpenFileState& f, uint32_t clusters) {
  // Nothing to do when the file is no longer than asked, so callers may pass the old count after a
  // growth that got nothing.
  if (clusters >= f.clusters) return;
  while (f.clusters > clusters) {
    Extent& back = f.extents.back();
    // Clusters go from the tail: shrinking extents of 5 and 3 clusters to 4 drops the second
    // extent whole, then one cluster of the first.
    const uint32_t drop = std::min(back.count, f.clusters - clusters);
    for (uint32_t i = 0; i < drop; ++i) table_->set(back.first + back.count - 1 - i, 0);
    back.count -= drop;
    f.clusters -= drop;
    if (back.count == 0) {
      f.extents.pop_back();
      f.extentStart.pop_back();
    }
  }
  if (f.clusters == 0) {
    f.firstCluster = 0;
  } else {
    // The last cluster kept still links to one just freed, so it becomes the new end of the chain.
    table_->set(f.extents.back().first + f.extents.back().count - 1, table_->endOfChain());
  }
  modified_ = true;
}

void FatFileSystem::publishOpenFiles() {
  for (auto& [key, file] : openFiles_) publish(*file, false);
}

// Writes an open file's size and first cluster into its entry (in memory);
// with `touchTime`, also its modification time when it was written to.
void FatFileSystem::publish(OpenFileState& f, bool touchTime) {
  touchTime = touchTime && f.touched;
  if (touchTime) f.touched = false;
  auto it = directories_.find(f.dirKey);
  if (it == directories_.end()) return;
  Directory& dir = *it->second;
  uint8_t* e = entryAt(dir, f.slot);
  // An entry that already agrees is left alone, so that publishing all open files does not dirty
  // directories for nothing.
  const bool changed = entryCluster(e, true) != f.firstCluster || loadLe32(e + kEntSize) != f.size;
  if (!changed && !touchTime) return;
  setEntryCluster(e, f.firstCluster);
  // The cast loses nothing, since fileWrite() and fileTruncate() keep sizes within kMaxFileSize.
  storeLe32(e + kEntSize, static_cast<uint32_t>(f.size));
  if (touchTime) setEntryWriteTime(e, fatTimestamp(std::time(nullptr)));
  dir.dirty = true;
  modified_ = true;
}

// Returns the number of bytes taken, which may be less than `length` at the size limit or on a
// full volume, or a negative errno.
int64_t FatFileSystem::fileWrite(OpenFileState& f, uint64_t offset, const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return -EBADF;
  if (f.error != 0) return f.error;
  if (length == 0) return 0;
  if (!data) return -EINVAL;
  if (offset >= kMaxFileSize) return -EFBIG;
  const uint64_t cs = layout_.clusterBytes;
  // The length is cut to the room left below the limit before it is added, so the sum cannot
  // overflow.
  uint64_t end = offset + std::min<uint64_t>(length, kMaxFileSize - offset);
  const uint32_t before = f.clusters;
  if (end > static_cast<uint64_t>(f.clusters) * cs) {
    // The result is not needed, as the capacity below shows how far the growth got. With 4096-byte
    // clusters and two of them free, writing 10000 bytes to an empty file takes 8192.
    growFile(f, static_cast<uint32_t>(ceilDiv(end, cs)));
    const uint64_t capacity = static_cast<uint64_t>(f.clusters) * cs;
    // Not even the first byte fits, so clusters gained on the way are returned.
    if (capacity <= offset) {
      shrinkFile(f, before);
      return -ENOSPC;
    }
    end = std::min(end, capacity);
  }
  if (offset > f.size) {
    // FAT has no holes: the gap reads as zeros, so it is written as zeros.
    if (int r = windowWrite(f, f.size, nullptr, static_cast<size_t>(offset - f.size)); r != 0) {
      // The size has not moved yet, so this drops the clusters reserved beyond it: a size of 5000
      // keeps 2 clusters of 4096 bytes.
      shrinkFile(f, static_cast<uint32_t>(ceilDiv(f.size, cs)));
      return r;
    }
  }
  if (int r = windowWrite(f, offset, static_cast<const uint8_t*>(data), static_cast<size_t>(end - offset)); r != 0) {
    shrinkFile(f, static_cast<uint32_t>(ceilDiv(f.size, cs)));
    return r;
  }
  if (end > f.size) f.size = end;
  f.touched = true;
  if (!checkpointTable()) return lastErrno_ != 0 ? -lastErrno_ : -EIO;
  return static_cast<int64_t>(end - offset);
}

bool FatFileSystem::fileSync(OpenFileState& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return fail("the file is closed");
  if (f.error != 0) return failLostData(f);
  // The order matters: data first, then the entry that describes it, then the metadata, and the
  // device sync last so that it covers them all.
  if (flushWindow(f) != 0) return false;
  publish(f, true);
  return flushMetadata() && syncDevice();
}

int64_t FatFileSystem::fileReadBack(OpenFileState& f, uint64_t offset, void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return -EBADF;
  if (f.error != 0) return f.error;
  // Reading at or past the end returns 0, not an error.
  if (offset >= f.size || length == 0) return 0;
  // Bytes still gathered in the window have not reached the device; a read
  // past it would compare the medium's old contents.
  if (int r = flushWindow(f); r != 0) return r;
  const uint64_t end = offset + std::min<uint64_t>(length, f.size - offset);
  auto* out = static_cast<uint8_t*>(data);
  uint64_t at = offset;
  while (at < end) {
    uint64_t physical = 0;
    uint64_t run = 0;
    // Each pass reads within one run of adjacent clusters, so a fragmented file takes several
    // device reads.
    if (!fileRunAt(layout_, f, at, &physical, &run)) return -EIO;
    const size_t n = static_cast<size_t>(std::min(run, end - at));
    if (int r = device_->readFromMedium(physical, out + (at - offset), n); r != 0) {
      // Bytes read before the error still count: a failure after 8192 good bytes returns 8192, and
      // the errno is returned only if nothing was read.
      return at > offset ? static_cast<int64_t>(at - offset) : r;
    }
    at += n;
  }
  return static_cast<int64_t>(end - offset);
}

const std::string& FatFileSystem::devicePath() const { return device_->path(); }

std::optional<std::vector<MediumExtent>> FatFileSystem::fileMediumExtents(OpenFileState& f, uint64_t offset,
                                                                          uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed || f.error != 0) return std::nullopt;
  // Bytes still gathered in the window are not the device's yet.
  if (flushWindow(f) != 0) return std::nullopt;
  const uint64_t cs = layout_.clusterBytes;
  // An offset past the end gives an empty list; nullopt is kept for failures.
  const uint64_t end = offset + std::min<uint64_t>(length, f.size > offset ? f.size - offset : 0);
  std::vector<MediumExtent> extents;
  for (uint64_t at = offset; at < end;) {
    const uint32_t index = static_cast<uint32_t>(at / cs);
    // Finds the first extent that starts after the cluster, so the one before it holds the
    // cluster. With extentStart {0, 5} and 4096-byte clusters, byte 24676 is cluster 6, hence k =
    // 1, within = 1 and 100 bytes into that cluster.
    const auto it = std::upper_bound(f.extentStart.begin(), f.extentStart.end(), index);
    if (it == f.extentStart.begin() || index >= f.clusters) return std::nullopt;
    const size_t k = static_cast<size_t>(it - f.extentStart.begin()) - 1;
    const Extent& e = f.extents[k];
    const uint32_t within = index - f.extentStart[k];
    const uint64_t physical = layout_.clusterOffset(e.first + within) + at % cs;
    const uint64_t n = std::min(static_cast<uint64_t>(e.count - within) * cs - at % cs, end - at);
    extents.push_back({at, physical, n});
    at += n;
  }
  return extents;
}

bool FatFileSystem::fileTruncate(OpenFileState& f, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return fail("the file is closed");
  if (f.error != 0) return failLostData(f);
  if (size > kMaxFileSize) return fail("FAT files end at 4 GiB - 1 bytes");
  // Done before the chain changes, or the window could still hold bytes for clusters that
  // shrinkFile() gives back.
  if (flushWindow(f) != 0) return false;
  const uint64_t cs = layout_.clusterBytes;
  const uint32_t needed = static_cast<uint32_t>(ceilDiv(size, cs));
  if (size < f.size) {
    shrinkFile(f, needed);
    f.size = size;
  } else if (size > f.size) {
    const uint32_t before = f.clusters;
    // Unlike a write, a resize is all or nothing, so a partial growth is undone.
    if (!growFile(f, needed)) {
      shrinkFile(f, before);
      return failErrno("the volume is full", ENOSPC);
    }
    // Null data stands for zeros, so the added range does not show what its clusters held before.
    // The size rises only once this has succeeded.
    if (int r = windowWrite(f, f.size, nullptr, static_cast<size_t>(size - f.size)); r != 0) {
      shrinkFile(f, before);
      return false;
    }
    f.size = size;
  }
  f.touched = true;
  publish(f, true);
  return checkpointTable();
}

uint64_t FatFileSystem::fileSize(const OpenFileState& f) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return f.size;
}

bool FatFileSystem::fileSetAttributes(OpenFileState& f, uint32_t attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return fail("the file is closed");
  auto it = directories_.find(f.dirKey);
  if (it == directories_.end()) return fail("the file's directory is gone");
  setEntryAttributes(*it->second, f.slot, attributes);
  return true;
}

bool FatFileSystem::fileClose(OpenFileState& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return fail("the file is already closed");
  // A failure is remembered but does not stop the close: the entry is still published, and the
  // file is unregistered and marked closed.
  bool ok = f.error == 0;
  if (ok && flushWindow(f) != 0) ok = false;
  publish(f, true);
  if (!flushMetadata() || !syncDevice()) ok = false;
  // The map's raw pointer must go now, as publishOpenFiles() would otherwise follow it after the
  // state has been destroyed.
  openFiles_.erase({f.dirKey, f.slot});
  f.closed = true;
  f.window.reset();
  if (f.error != 0 && ok) failLostData(f);
  return ok && f.error == 0;
}

}  // namespace nullvane::fat
