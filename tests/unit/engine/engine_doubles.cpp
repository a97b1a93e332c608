/*
 * Simulates a volume in memory, with cluster accounting, injected faults, an event log and a clock
 * that moves only by computed times. FakeVolume::open hands out a FakeVolumeFiles, whose
 * createFile hands out FakeFillFile objects; both merely refer to the one FakeVolume, which must
 * outlive them. Operations take its mutex, while freeClusters, parentExists, setSize, record and
 * contentId rely on the caller holding it. File data is kept as extents with a history of writes,
 * from which readBack rebuilds bytes and expectEachPassSyncedBeforeTheNext checks the order of
 * passes.
 */
#include "tests/unit/engine/engine_doubles.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/patterns.h"

namespace nullvane::test {

namespace {

// "a/b/c" gives "a/b", and a name without a slash gives "", which stands for the root throughout.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rounds up: with clusters of 4096, 4097 bytes take 2 and 0 bytes take none.
uint64_t clustersFor(uint64_t bytes, uint64_t cluster) { return (bytes + cluster - 1) / cluster; }

}  // namespace

// ------------------------------------------------------------------ volume

class FakeFillFile final : public FillFile {
 public:
  FakeFillFile(FakeVolume& volume, std::string path) : volume_(volume), path_(std::move(path)) {}
  // close() clears the open flag even when it is told to fail, so "drop" appears in the events
  // only for a file on which close() was never carried out.
  ~FakeFillFile() override {
    std::lock_guard lock(volume_.mutex_);
    auto it = volume_.files.find(path_);
    if (it != volume_.files.end() && it->second.open) {
      it->second.open = false;
      volume_.events.push_back("drop " + path_);  // destroyed without close()
    }
  }
  int64_t writeAt(uint64_t offset, const void* data, size_t length) override {
    volume_.throwIfAsked("writeAt");
    const int64_t result = volume_.writeAt(path_, offset, static_cast<const uint8_t*>(data), length);
    // Only accepted bytes cost time: 1000000 bytes at 100000000 per second add 10000000 ns. A rate
    // of 0 leaves the clock alone.
    if (volume_.config_.bytesPerSecond > 0 && result > 0) {
      volume_.clockNs_ += static_cast<int64_t>(static_cast<double>(result) * 1e9 / volume_.config_.bytesPerSecond);
    }
    // Called after a refused write too, and with the mutex released, so the hook may use members
    // that lock.
    if (volume_.afterWrite) volume_.afterWrite();
    return result;
  }
  // Sync calls are numbered from 1 across all files of the volume, so failSyncNumber 3 fails the
  // third one whichever file it is for. The simulated time passes even when the sync fails.
  bool sync() override {
    volume_.clockNs_ += volume_.config_.syncTime.count();
    std::lock_guard lock(volume_.mutex_);
    auto* file = state();
    if (!file) return false;
    // A failed sync leaves the count alone: what was written before it is
    // not known to be on the medium.
    if (++volume_.syncCalls == volume_.failSyncNumber) return volume_.failed("cannot flush " + path_);
    // Later writes carry this higher count in their marks, which is how a sync between two passes
    // is seen afterwards.
    ++file->syncs;
    return true;
  }
  int64_t readBack(uint64_t offset, void* data, size_t length) override {
    volume_.throwIfAsked("readBack");
    return volume_.readBack(path_, offset, static_cast<uint8_t*>(data), length);
  }
  bool truncate(uint64_t size) override {
    std::lock_guard lock(volume_.mutex_);
    auto* file = state();
    if (!file) return false;
    // Returns before setSize, so a failed truncate changes neither the size nor the clusters held.
    if (++volume_.truncateCalls == volume_.failTruncateNumber) return volume_.failed("cannot set the size of " + path_);
    volume_.setSize(*file, size);
    return true;
  }
  // Unlike the other calls this does not require the file to be open: the size can be read after
  // close(), and is 0 once the file is deleted.
  uint64_t size() const override {
    std::lock_guard lock(volume_.mutex_);
    auto it = volume_.files.find(path_);
    return it == volume_.files.end() ? 0 : it->second.size;
  }
  bool setAttributes(uint32_t attributes) override {
    std::lock_guard lock(volume_.mutex_);
    auto* file = state();
    if (!file) return false;
    file->attributes = attributes;
    volume_.events.push_back("attrib " + path_ + " " + std::to_string(attributes));
    return true;
  }
  uint32_t clusterSize() const override { return volume_.config_.clusterSize; }
  // A second close() finds no open state and returns false. A close told to fail still ends the
  // use of the file, but adds nothing to `closed` and does not count as a sync.
  bool close() override {
    std::lock_guard lock(volume_.mutex_);
    auto* file = state();
    if (!file) return false;
    file->open = false;
    if (++volume_.closeCalls == volume_.failCloseNumber) {
      volume_.events.push_back("close " + path_);
      return volume_.failed("cannot close " + path_);
    }
    // A successful close counts as one more sync.
    ++file->syncs;
    // A snapshot, so that tests can inspect the size, attributes and write history after the file
    // has been deleted from the volume.
    volume_.closed.push_back({path_, file->size, file->attributes, file->syncs, file->extents});
    volume_.events.push_back("close " + path_);
    return true;
  }

 private:
  // Looked up by path on each call rather than kept as a pointer, since deleting a file erases its
  // map entry. Null for a file that is gone or already closed.
  FakeFileState* state() {
    auto it = volume_.files.find(path_);
    if (it == volume_.files.end() || !it->second.open) return nullptr;
    return &it->second;
  }
  FakeVolume& volume_;
  std::string path_;
};

class FakeVolumeFiles final : public VolumeFiles {
 public:
  explicit FakeVolumeFiles(FakeVolume& volume) : v_(volume) {}

  bool createDirectory(const std::string& path) override {
    std::lock_guard lock(v_.mutex_);
    // Logged before the outcome is known, here and in the operations below that change the volume,
    // so the events list attempts as well as successes.
    v_.events.push_back("mkdir " + path);
    if (v_.failCreateDirectory) return v_.failed("cannot create " + path);
    if (v_.directories.count(path) || v_.files.count(path) || !v_.parentExists(path)) return false;
    v_.directories[path] = kAttrDirectory;
    return true;
  }
  bool setAttributes(const std::string& path, uint32_t attributes) override {
    std::lock_guard lock(v_.mutex_);
    v_.events.push_back("attrib " + path + " " + std::to_string(attributes));
    if (auto d = v_.directories.find(path); d != v_.directories.end()) {
      // A directory keeps its directory bit whatever the caller passes.
      d->second = attributes | kAttrDirectory;
      return true;
    }
    if (auto f = v_.files.find(path); f != v_.files.end()) {
      f->second.attributes = attributes;
      return true;
    }
    return false;
  }
  std::optional<uint32_t> attributes(const std::string& path) override {
    std::lock_guard lock(v_.mutex_);
    if (auto d = v_.directories.find(path); d != v_.directories.end()) return d->second;
    if (auto f = v_.files.find(path); f != v_.files.end()) return f->second.attributes;
    return std::nullopt;
  }
  std::unique_ptr<FillFile> createFile(const std::string& path) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(v_.mutex_);
      // Copied under the lock but run without it, so the hook can add files or directories to the
      // volume just before the creation is attempted.
      hook = v_.onCreateFile;
    }
    if (hook) hook(path);
    v_.throwIfAsked("createFile");
    std::lock_guard lock(v_.mutex_);
    v_.events.push_back("create " + path);
    // An entry may be a full path or a bare file name; the latter fails that name in every
    // directory.
    if (v_.failCreateFile.count(path) || v_.failCreateFile.count(leafOf(path))) {
      v_.failed("cannot create " + path);
      return nullptr;
    }
    if (v_.directories.count(path) || !v_.parentExists(path)) return nullptr;
    // Creating over a closed file replaces it: its clusters are returned before the entry goes, or
    // they would count as used for good. An open file is refused.
    if (auto old = v_.files.find(path); old != v_.files.end()) {
      if (old->second.open) return nullptr;
      v_.usedClusters_ -= old->second.clusters;
      v_.files.erase(old);
    }
    FakeFileState& file = v_.files[path];
    file.open = true;
    return std::make_unique<FakeFillFile>(v_, path);
  }
  // Gives direct children only: listing "a" includes "a/b" but not "a/b/c". An unknown directory
  // gives nullopt, an existing one without entries an empty list.
  std::optional<std::vector<DirEntry>> list(const std::string& directory) override {
    v_.throwIfAsked("list");
    std::lock_guard lock(v_.mutex_);
    if (!directory.empty() && !v_.directories.count(directory)) return std::nullopt;
    std::vector<DirEntry> entries;
    for (const auto& [path, attributes] : v_.directories) {
      if (parentOf(path) == directory) entries.push_back({leafOf(path), attributes | kAttrDirectory, 0});
    }
    for (const auto& [path, file] : v_.files) {
      if (parentOf(path) == directory) entries.push_back({leafOf(path), file.attributes, file.size});
    }
    return entries;
  }
  bool deleteFile(const std::string& path) override {
    v_.throwIfAsked("deleteFile");
    std::lock_guard lock(v_.mutex_);
    v_.events.push_back("delete " + path);
    auto it = v_.files.find(path);
    // An open file cannot be deleted, so it has to be closed or dropped first.
    if (it == v_.files.end() || it->second.undeletable || it->second.open) return false;
    v_.usedClusters_ -= it->second.clusters;
    v_.files.erase(it);
    return true;
  }
  bool removeDirectory(const std::string& path) override {
    std::lock_guard lock(v_.mutex_);
    v_.events.push_back("rmdir " + path);
    if (!v_.directories.count(path)) return false;
    // Only an empty directory goes; one direct child, directory or file, is enough to refuse.
    for (const auto& [p, a] : v_.directories) {
      if (parentOf(p) == path) return false;
    }
    for (const auto& [p, f] : v_.files) {
      if (parentOf(p) == path) return false;
    }
    v_.directories.erase(path);
    return true;
  }
  std::optional<FreeSpace> freeSpace() override {
    v_.throwIfAsked("freeSpace");
    std::lock_guard lock(v_.mutex_);
    ++v_.freeSpaceQueries;
    FreeSpace space;
    // Counted in whole clusters: 10000 available bytes with clusters of 4096 and none used report
    // 8192. The reserve shows up only in totalFree, not in what the caller may use.
    space.availableToCaller = static_cast<int64_t>(v_.freeClusters() * v_.config_.clusterSize);
    space.totalBytes = v_.config_.totalBytes;
    space.totalFree = space.availableToCaller + v_.config_.reserve;
    return space;
  }
  bool flush() override {
    v_.throwIfAsked("flush");
    std::lock_guard lock(v_.mutex_);
    ++v_.flushes;
    v_.events.push_back("flush");
    if (v_.failFlushes) return v_.failed("cannot flush the volume");
    return true;
  }
  bool reachesUnusedAreas() const override {
    std::lock_guard lock(v_.mutex_);
    // An empty list still counts as reaching them; only an unset one means that the volume cannot.
    return v_.unusedAreas.has_value();
  }
  std::optional<std::vector<UnusedArea>> unusedAreas() override {
    std::lock_guard lock(v_.mutex_);
    return v_.unusedAreas;
  }
  bool eraseUnusedAreas(const uint8_t* block, size_t blockSize) override {
    v_.throwIfAsked("eraseUnusedAreas");
    std::lock_guard lock(v_.mutex_);
    v_.events.push_back("erase unused areas");
    if (!v_.unusedAreas) return false;
    // The block is copied before the injected failure is considered, so a failed attempt is
    // recorded as well.
    v_.erasedUnusedAreasWith.emplace_back(block, block + blockSize);
    if (v_.failEraseUnusedAreas) return v_.failed("cannot erase the unused areas");
    return true;
  }
  VolumeFailure lastFailure() const override {
    std::lock_guard lock(v_.mutex_);
    return v_.lastFailure;
  }
  std::string mediumChange(bool contentsToo) override {
    v_.throwIfAsked("mediumChange");
    std::lock_guard lock(v_.mutex_);
    if (contentsToo) ++v_.mediumChecks;
    return v_.mediumChangeText;
  }

 private:
  FakeVolume& v_;
};

// Fires once: the name is cleared before the throw, so a retry of the same operation goes through.
// It takes the mutex itself, so callers run it before they lock.
void FakeVolume::throwIfAsked(const char* operation) {
  {
    std::lock_guard lock(mutex_);
    if (throwIn != operation) return;
    throwIn.clear();
  }
  throw std::runtime_error(std::string(operation) + " threw");
}

FakeVolume::FakeVolume(Config config) : config_(config) {
  // A total left at 0 is derived as available plus reserve plus 1 MiB.
  if (config_.totalBytes == 0) config_.totalBytes = config_.available + config_.reserve + (1 << 20);
  contents_.emplace_back();  // id 0: a write whose bytes do not repeat with the block size
}

std::unique_ptr<VolumeFiles> FakeVolume::open() { return std::make_unique<FakeVolumeFiles>(*this); }

// Sets up a file directly, with no event and no check against the free space. No writes are
// recorded, so its content reads as zeros.
void FakeVolume::addFile(const std::string& path, uint64_t size, bool undeletable) {
  std::lock_guard lock(mutex_);
  FakeFileState& file = files[path];
  file.undeletable = undeletable;
  if (undeletable) file.attributes |= kAttrReadOnly;
  setSize(file, size);
}

void FakeVolume::addDirectory(const std::string& path) {
  std::lock_guard lock(mutex_);
  directories[path] = kAttrDirectory;
}

int64_t FakeVolume::usedBytes() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(usedClusters_ * config_.clusterSize);
}

uint64_t FakeVolume::freeClusters() const {
  const uint64_t capacity = static_cast<uint64_t>(config_.available) / config_.clusterSize;
  // addFile and setSize can push the used count past the capacity; without this test the unsigned
  // difference would wrap to a huge free space.
  return capacity > usedClusters_ ? capacity - usedClusters_ : 0;
}

bool FakeVolume::parentExists(const std::string& path) const {
  const std::string parent = parentOf(path);
  return parent.empty() || directories.count(parent) > 0;
}

// With clusters of 4096, going from 10000 to 5000 bytes drops from 3 clusters to 2, and extents
// are cut at 8192, not at 5000. Growing claims clusters without checking that they are free.
void FakeVolume::setSize(FakeFileState& file, uint64_t size) {
  const uint64_t clusters = clustersFor(size, config_.clusterSize);
  if (clusters < file.clusters) {
    usedClusters_ -= file.clusters - clusters;
    // What lies in the clusters still held stays, as on a real volume.
    const uint64_t keep = clusters * config_.clusterSize;
    for (auto it = file.extents.begin(); it != file.extents.end();) {
      if (it->first >= keep) {
        it = file.extents.erase(it);
        continue;
      }
      if (it->second.end > keep) it->second.end = keep;
      ++it;
    }
  } else {
    usedClusters_ += clusters - file.clusters;
  }
  file.clusters = clusters;
  file.size = size;
}

// Gives equal patterns the same id wherever a write starts, so that passes can be compared by
// number instead of by their bytes.
uint32_t FakeVolume::contentId(uint64_t offset, const uint8_t* data, size_t length) {
  const size_t block = config_.blockSize;
  // Comparing the data with itself shifted by one block holds exactly when it repeats with the
  // block size. Anything else gets id 0.
  if (length >= block && std::memcmp(data + block, data, length - block) != 0) return 0;
  // The block as it lies from a block boundary; a write shorter than a block
  // fills only the positions it covers, the only ones ever looked up.
  std::vector<uint8_t> aligned(block, 0);
  const size_t known = std::min(length, block);
  // With a block of 4 and offset 6, the first byte goes to position 2, the next to 3, then 0 and
  // 1. readBack relies on this when it indexes by position modulo the block.
  for (size_t j = 0; j < known; ++j) aligned[(offset + j) % block] = data[j];
  // The new id is the index the block is about to get in contents_, so both containers must grow
  // together.
  auto [it, inserted] = contentIds_.emplace(aligned, static_cast<uint32_t>(contents_.size()));
  if (inserted) contents_.push_back(std::move(aligned));
  return it->second;
}

// Appends a mark to the history of each byte in [from, to). With A on [0, 8), writing B on [4, 12)
// gives A on [0, 4), A then B on [4, 8), and B on [8, 12).
void FakeVolume::record(FakeFileState& file, uint64_t from, uint64_t to, WriteMark mark) {
  auto& extents = file.extents;
  // Cuts an extent that straddles `at` into two with the same history, so the walk below meets
  // whole extents only. Does nothing at an existing border or in a gap.
  auto split = [&](uint64_t at) {
    auto it = extents.upper_bound(at);
    if (it == extents.begin()) return;
    --it;
    if (it->first < at && it->second.end > at) {
      Extent right{it->second.end, it->second.history};
      it->second.end = at;
      extents.emplace(at, std::move(right));
    }
  };
  split(from);
  split(to);
  // Stretches never written before get a history of their own, gathered here and inserted once the
  // walk over the existing extents is done.
  std::vector<std::pair<uint64_t, Extent>> gaps;
  uint64_t at = from;
  auto it = extents.lower_bound(from);
  while (at < to) {
    if (it != extents.end() && it->first == at) {
      it->second.history.push_back(mark);
      at = it->second.end;
      ++it;
    } else {
      const uint64_t gapEnd = (it != extents.end() && it->first < to) ? it->first : to;
      gaps.push_back({at, Extent{gapEnd, {mark}}});
      at = gapEnd;
    }
  }
  for (auto& gap : gaps) extents.emplace(gap.first, std::move(gap.second));
  // Merge neighbours with the same history around the written range.
  auto first = extents.upper_bound(from);
  // The first step back lands on the extent that starts at `from`, the second on its left
  // neighbour, which may now match it.
  if (first != extents.begin()) --first;
  if (first != extents.begin()) --first;
  for (auto cur = first; cur != extents.end();) {
    auto next = std::next(cur);
    // An extent starting exactly at `to` is still compared, so the right neighbour can join too.
    if (next == extents.end() || next->first > to) break;
    if (cur->second.end == next->first && cur->second.history == next->second.history) {
      // `cur` stays put after a merge, so a run of equal pieces collapses into one and sequential
      // writes do not pile up extents.
      cur->second.end = next->second.end;
      extents.erase(next);
    } else {
      cur = next;
    }
  }
}

// Returns the number of bytes accepted, possibly fewer than asked, or a negative errno. Faults are
// applied before space is counted, so a write that a fault refuses claims no clusters.
int64_t FakeVolume::writeAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  ++writeCalls;
  auto found = files.find(path);
  if (found == files.end() || !found->second.open) return -EBADF;
  FakeFileState& file = found->second;
  for (const WriteFault& fault : faults) {
    if (fault.path != path || offset + length <= fault.from) continue;
    // Limits a fault to writes that begin with a given byte, so a test can fail one pass over a
    // file and let the others through.
    if (fault.firstByte && (length == 0 || data[0] != *fault.firstByte)) continue;
    if (offset >= fault.from) {
      failureReason = failureReasonOfErrno(fault.error);
      failed("cannot write to " + path);
      return -fault.error;
    }
    // A write that reaches into the faulty range is shortened first: with `from` at 10000, 8192
    // bytes at 4096 become 5904, and the next write at 10000 gets the error.
    length = static_cast<size_t>(fault.from - offset);
  }
  const uint64_t cluster = config_.clusterSize;
  uint64_t end = offset + length;
  const uint64_t needed = clustersFor(end, cluster);
  // Overwriting clusters the file already holds needs no free space, so later passes work on a
  // full volume.
  if (needed > file.clusters) {
    const uint64_t extra = needed - file.clusters;
    if (extra > freeClusters()) {
      if (!config_.partialWrites) return -ENOSPC;
      // With clusters of 4096, one held and two free, 16384 bytes at offset 4096 are cut at 12288,
      // so 8192 are accepted. When nothing fits past the offset, the answer is ENOSPC.
      const uint64_t allowedEnd = (file.clusters + freeClusters()) * cluster;
      if (allowedEnd <= offset) return -ENOSPC;
      length = static_cast<size_t>(allowedEnd - offset);
      end = allowedEnd;
    }
    // Counted again because `end` may have been cut above.
    const uint64_t now = clustersFor(end, cluster);
    usedClusters_ += now - file.clusters;
    file.clusters = now;
    peakUsedBytes = std::max(peakUsedBytes, static_cast<int64_t>(usedClusters_ * cluster));
  }
  if (end > file.size) file.size = end;
  ++file.writes;
  // Uses the shortened length and the number of syncs completed before this write.
  if (config_.recordContent) record(file, offset, end, {contentId(offset, data, length), file.syncs});
  return static_cast<int64_t>(length);
}

int64_t FakeVolume::readBack(const std::string& path, uint64_t offset, uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  auto found = files.find(path);
  if (found == files.end() || !found->second.open) return -EBADF;
  const FakeFileState& file = found->second;
  if (!config_.recordContent) return -EIO;  // nothing kept to answer with
  if (offset >= file.size) return 0;
  length = static_cast<size_t>(std::min<uint64_t>(length, file.size - offset));
  // A read that crosses the failing offset returns what lies before it; one that starts there or
  // beyond gets EIO.
  if (failReadFrom && offset + length > *failReadFrom) {
    if (offset >= *failReadFrom) return -EIO;
    length = static_cast<size_t>(*failReadFrom - offset);
  }
  const size_t block = config_.blockSize;
  for (size_t j = 0; j < length; ++j) {
    const uint64_t at = offset + j;
    // upper_bound gives the first extent starting after `at`, so the one before it is the only one
    // that can contain it.
    auto it = file.extents.upper_bound(at);
    uint8_t byte = 0;  // never written: FAT and NTFS read a gap as zeros
    if (it != file.extents.begin()) {
      --it;
      if (at < it->second.end && !it->second.history.empty()) {
        // The last mark is the newest write. Content id 0 has no stored bytes, so such data reads
        // back as zeros.
        const std::vector<uint8_t>& bytes = contents_[it->second.history.back().content];
        byte = bytes.empty() ? 0 : bytes[at % block];
      }
    }
    data[j] = byte;
  }
  readBackBytes += length;
  // Lets a test tell whether the file had been synced before it was read back.
  syncsAtLastReadBack = file.syncs;
  // Can change the bytes handed to the caller but not the recorded content. Unlike afterWrite, it
  // runs with the mutex held.
  if (alterRead) alterRead(path, offset, data, length);
  return static_cast<int64_t>(length);
}

// Each overwrite with different content must carry a higher sync count than the write before it:
// counts 0 then 1 pass, 0 then 0 fail. Neighbouring writes of the same content are exempt.
void expectEachPassSyncedBeforeTheNext(const std::map<uint64_t, Extent>& extents) {
  for (const auto& [start, extent] : extents) {
    // Written as k + 1 < size so that an empty history does not wrap around.
    for (size_t k = 0; k + 1 < extent.history.size(); ++k) {
      const WriteMark& before = extent.history[k];
      const WriteMark& after = extent.history[k + 1];
      if (before.content == after.content) continue;
      EXPECT_LT(before.syncs, after.syncs) << "write " << k + 2 << " at " << start << " covered an unsynced one";
    }
  }
}

DriveType FakeVolumeAccess::driveType(const std::string& root) {
  std::lock_guard lock(mutex_);
  roots.push_back(root);
  return type_;
}

std::unique_ptr<VolumeFiles> FakeVolumeAccess::openFiles(const std::string& root, std::string* error) {
  std::lock_guard lock(mutex_);
  roots.push_back(root);
  // Counted before the injected error, so failed attempts are included. Successful opens all refer
  // to the same volume and see each other's files.
  ++opens;
  if (!openError.empty()) {
    if (error) *error = openError;
    return nullptr;
  }
  return volume_->open();
}

}  // namespace nullvane::test
