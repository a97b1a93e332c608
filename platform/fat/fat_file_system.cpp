#include "platform/fat/fat_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/fat/fat_bytes.h"
#include "platform/fat/fat_names.h"
#include "platform/fat/fat_unused_areas.h"
#include "platform/core/errno_text.h"

namespace nullvane::fat {

namespace {

// FSInfo sector fields.
constexpr size_t kFsiLeadSig = 0;      // 0x41615252
constexpr size_t kFsiStructSig = 484;  // 0x61417272
constexpr size_t kFsiFreeCount = 488;
constexpr size_t kFsiNextFree = 492;
constexpr size_t kFsiTrailSig = 508;   // 0xAA550000

// FAT caps a directory at 65536 entries (2 MiB).
constexpr uint32_t kMaxDirectorySlots = 65536;

constexpr uint8_t kFileAttributeMask = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr uint8_t kVisibleAttributeMask = kFileAttributeMask | kAttrDirectory;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

bool splitPath(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts->push_back(std::move(part));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

struct OpenFileState {
  uint32_t dirKey = 0;
  bool touched = false;  // written or resized since its entry's time was last set
  uint32_t slot = 0;
  uint32_t firstCluster = 0;
  std::vector<Extent> extents;
  std::vector<uint32_t> extentStart;  // file cluster index at which each extent begins
  uint32_t clusters = 0;
  uint64_t size = 0;
  std::unique_ptr<uint8_t, AlignedFree> window;
  uint64_t windowBase = 0;
  uint64_t validStart = 0;
  uint64_t validEnd = 0;
  bool windowActive = false;
  int error = 0;  // a device error that lost buffered data; every later call reports it
  bool closed = false;
};

namespace {

class FatFillFile final : public FillFile {
 public:
  FatFillFile(std::shared_ptr<FatFileSystem> fs, std::unique_ptr<OpenFileState> state)
      : fs_(std::move(fs)), state_(std::move(state)) {}
  ~FatFillFile() override {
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
// Opening

std::shared_ptr<FatFileSystem> FatFileSystem::open(const std::string& path, const FatOptions& options,
                                                   std::string* error) {
  std::string why;
  auto device = FatDevice::open(path, options.directIo, &why);
  if (!device) {
    if (error) *error = why;
    return nullptr;
  }
  uint8_t first[512];
  if (device->size() < sizeof first) {
    if (error) *error = path + " holds no FAT volume: it is too small to hold a boot sector (" +
                        std::to_string(device->size()) + " bytes)";
    return nullptr;
  }
  if (int r = device->read(0, first, sizeof first); r != 0) {
    if (error) *error = "cannot read the boot sector of " + path + ": " + errnoText(-r);
    return nullptr;
  }
  FatLayout layout;
  if (!parseBootSector(first, sizeof first, device->size(), &layout, &why)) {
    if (error) *error = path + " holds no usable FAT volume: " + why;
    return nullptr;
  }
  std::shared_ptr<FatFileSystem> fs(new FatFileSystem(std::move(device), layout, options));
  if (!fs->load(&why)) {
    if (error) *error = path + " holds no usable FAT volume: " + why;
    return nullptr;
  }
  return fs;
}

FatFileSystem::FatFileSystem(std::unique_ptr<FatDevice> device, const FatLayout& layout, const FatOptions& options)
    : device_(std::move(device)), layout_(layout), options_(options) {
  const size_t a = FatDevice::kDirectAlignment;
  if (options_.writeWindowBytes < a) options_.writeWindowBytes = a;
  options_.writeWindowBytes = options_.writeWindowBytes / a * a;
}

FatFileSystem::~FatFileSystem() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (flushMetadata()) syncDevice(true);
}

bool FatFileSystem::load(std::string* error) {
  auto readFail = [&](const std::string& what, int r) {
    *error = "cannot read its " + what + ": " + errnoText(-r);
    return false;
  };
  bootSector_.resize(layout_.bytesPerSector);
  if (int r = device_->read(0, bootSector_.data(), bootSector_.size()); r != 0) return readFail("boot sector", r);

  const uint64_t fatBytes = layout_.fatBytes();
  std::vector<uint8_t> raw(fatBytes);
  if (int r = device_->read(layout_.fatOffset(layout_.activeFat), raw.data(), raw.size()); r != 0) {
    return readFail("allocation table", r);
  }
  table_ = std::make_unique<FatTable>(layout_, std::move(raw));

  // Copies that differ from the one we read get those sectors rewritten at
  // the first flush that changes the volume, so every copy ends identical.
  std::vector<uint8_t> other(std::min<uint64_t>(fatBytes, 1u << 20));
  for (uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
    if (copy == layout_.activeFat) continue;
    for (uint64_t at = 0; at < fatBytes; at += other.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(other.size(), fatBytes - at));
      if (int r = device_->read(layout_.fatOffset(copy) + at, other.data(), n); r != 0) {
        return readFail("allocation table copy " + std::to_string(copy + 1), r);
      }
      const uint8_t* mine = table_->raw().data() + at;
      for (size_t s = 0; s < n; s += layout_.bytesPerSector) {
        if (std::memcmp(mine + s, other.data() + s, std::min<size_t>(layout_.bytesPerSector, n - s)) != 0) {
          table_->markSectorDirty(static_cast<uint32_t>((at + s) / layout_.bytesPerSector));
        }
      }
    }
  }

  if (layout_.fsInfoSector != 0) {
    std::vector<uint8_t> info(layout_.bytesPerSector);
    if (int r = device_->read(static_cast<uint64_t>(layout_.fsInfoSector) * layout_.bytesPerSector, info.data(),
                              info.size());
        r != 0) {
      return readFail("FSInfo sector", r);
    }
    if (loadLe32(info.data() + kFsiLeadSig) == 0x41615252 && loadLe32(info.data() + kFsiStructSig) == 0x61417272 &&
        loadLe32(info.data() + kFsiTrailSig) == 0xAA550000) {
      const uint32_t next = loadLe32(info.data() + kFsiNextFree);
      if (layout_.validCluster(next)) table_->setNextFreeHint(next);
      fsInfo_ = std::move(info);
    }
  }

  if (layout_.type != FatType::Fat12) {
    const bool bootDirty = layout_.stateByteOffset != 0 && (bootSector_[layout_.stateByteOffset] & 1) != 0;
    dirtyAtOpen_ = bootDirty || !table_->cleanBit();
  }

  if (!rootDirectory()) {
    *error = "its root directory cannot be read: " + lastError_;
    return false;
  }
  lastError_.clear();
  return true;
}

// ---------------------------------------------------------------------------
// Errors and bounded writes

bool FatFileSystem::fail(std::string text) const {
  lastError_ = std::move(text);
  lastErrno_ = 0;
  return false;
}

bool FatFileSystem::failErrno(std::string text, int error) const {
  fail(std::move(text));
  lastErrno_ = error;
  return false;
}

bool FatFileSystem::failPath(const std::string& path, const std::string& text) const {
  return fail(quoted(path) + " " + text);
}

std::string FatFileSystem::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

VolumeFailure FatFileSystem::lastFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastError_.empty()) return {};
  FailureReason reason = lastErrno_ != 0 ? failureReasonOfErrno(lastErrno_) : FailureReason::Other;
  if (reason == FailureReason::IoError && hostOfDeviceIsFull(device_->path())) reason = FailureReason::HostFull;
  return {reason, lastError_};
}

std::optional<std::vector<UnusedArea>> FatFileSystem::unusedAreasLocked() {
  if (!flushLocked()) return std::nullopt;
  const DeviceRead read = [this](uint64_t offset, void* buffer, size_t length) {
    return device_->read(offset, buffer, length);
  };
  std::string why;
  auto areas = listFatUnusedAreas(layout_, *table_, device_->size(), read, &why);
  if (!areas) fail("cannot read the allocation of " + device_->path() + ": " + why);
  return areas;
}

std::optional<std::vector<UnusedArea>> FatFileSystem::unusedAreas() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unusedAreasLocked();
}

bool FatFileSystem::eraseUnusedAreas(const uint8_t* block, size_t blockSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (blockSize == 0) return fail("no pattern to write");
  if (!openFiles_.empty()) return failErrno("files are still open on " + device_->path(), EBUSY);
  auto areas = unusedAreasLocked();
  if (!areas) return false;
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<uint8_t> pattern(kChunk / blockSize * blockSize + blockSize);
  for (size_t at = 0; at < pattern.size(); ++at) pattern[at] = block[at % blockSize];
  const std::vector<uint8_t> zeros(kChunk, 0);
  const size_t patternBytes = pattern.size() - blockSize;
  for (const UnusedArea& area : *areas) {
    if (area.kind == UnusedAreaKind::FreeClusters) continue;
    // Free directory slots and unused table entries are read as such (a
    // reader that does not stop at the end marker would take a pattern for
    // entries), so they become zeros: empty, as a format leaves them.
    const bool empty = area.kind == UnusedAreaKind::RootSlack || area.kind == UnusedAreaKind::FatTail;
    for (uint64_t done = 0; done < area.length;) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(empty ? zeros.size() : patternBytes, area.length - done));
      // Laid by the position on the device (as a fill file's clusters are),
      // so a reader can check any sector of an area by where it is.
      const uint8_t* source = empty ? zeros.data() : pattern.data() + (area.offset + done) % blockSize;
      if (int r = device_->write(area.offset + done, source, length); r != 0) {
        return failErrno(std::string("cannot write the ") + unusedAreaKindName(area.kind) + " of " + device_->path() +
                             ": " + errnoText(-r),
                         -r);
      }
      done += length;
    }
    if (area.kind == UnusedAreaKind::RootSlack && layout_.fixedRoot()) {
      // Keep the cached root as the medium now has it.
      if (auto it = directories_.find(0); it != directories_.end()) {
        const uint64_t from = area.offset - layout_.rootDirOffset();
        auto& bytes = it->second->bytes;
        if (from < bytes.size()) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), 0);
      }
    }
  }
  unsynced_ = true;
  return syncDevice();
}

bool FatFileSystem::directIoActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_->directActive();
}

int FatFileSystem::writeArea(Area area, uint64_t offset, const uint8_t* data, size_t length) {
  uint64_t lo = 0;
  uint64_t hi = 0;
  const char* what = "";
  switch (area) {
    case Area::BootSector:
      lo = 0;
      hi = layout_.bytesPerSector;
      what = "boot sector";
      break;
    case Area::FsInfo:
      lo = static_cast<uint64_t>(layout_.fsInfoSector) * layout_.bytesPerSector;
      hi = layout_.fsInfoSector != 0 ? lo + layout_.bytesPerSector : lo;
      what = "FSInfo sector";
      break;
    case Area::Fat:
      lo = layout_.fatOffset(0);
      hi = layout_.fatOffset(layout_.fatCount);
      what = "allocation tables";
      break;
    case Area::RootDirectory:
      lo = layout_.rootDirOffset();
      hi = layout_.dataOffset();
      what = "root directory";
      break;
    case Area::Data:
      lo = layout_.dataOffset();
      hi = layout_.dataEnd();
      what = "data area";
      break;
  }
  hi = std::min(hi, layout_.volumeBytes());
  if (offset < lo || offset > hi || length > hi - offset) {
    // Never reached by a sound volume; a guard against our own faults and
    // hostile structures alike.
    lastError_ = "refused to write " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                 ", outside the volume's " + what;
    return -EIO;
  }
  const int r = area == Area::Data ? device_->writeData(offset, data, length) : device_->write(offset, data, length);
  if (r != 0) {
    lastError_ = std::string("cannot write to ") + device_->path() + ": " + errnoText(-r);
    lastErrno_ = -r;
  }
  unsynced_ = true;
  return r;
}

// ---------------------------------------------------------------------------
// Directories

FatFileSystem::Directory* FatFileSystem::rootDirectory() {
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
  Directory* raw = dir.get();
  directories_[0] = std::move(dir);
  return raw;
}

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

std::optional<DirRecord> FatFileSystem::findIn(Directory& dir, const std::string& name) {
  const std::u32string key = foldName(name);
  if (key.empty()) return std::nullopt;
  ParsedDirectory parsed = parseDirectory(dir.bytes.data(), dir.slotCount(), layout_.type == FatType::Fat32);
  for (DirRecord& r : parsed.records) {
    if (foldName(r.name) == key || foldName(shortNameToText(r.shortName, 0)) == key) return std::move(r);
  }
  return std::nullopt;
}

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

bool FatFileSystem::lookup(const std::string& path, Lookup* out, bool wantLeaf) {
  std::vector<std::string> parts;
  if (!splitPath(path, &parts)) return failPath(path, "is not a valid path (components separated by '/', no empty ones)");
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
      for (uint32_t a : added) table_->set(a, 0);
      table_->set(oldLast, table_->endOfChain());
      return failErrno("the volume is full", ENOSPC);
    }
    added.push_back(c);
    last = c;
  }
  for (uint32_t c : added) {
    Extent& back = dir.chain.back();
    if (back.first + back.count == c) {
      ++back.count;
    } else {
      dir.chain.push_back({c, 1});
    }
  }
  dir.bytes.resize(dir.bytes.size() + static_cast<size_t>(clusters) * layout_.clusterBytes, 0);
  dir.dirty = true;
  modified_ = true;
  return true;
}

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

void FatFileSystem::markSlotsFree(Directory& dir, const DirRecord& record) {
  for (uint32_t s = record.firstSlot; s <= record.shortSlot; ++s) entryAt(dir, s)[0] = kEntryFree;
  dir.dirty = true;
  modified_ = true;
}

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
  if (!validateLongName(lk.leaf, nullptr, &why)) return failPath(lk.leaf, "cannot be used as a name: " + why);
  releasePendingFor(1 + entryClusters());
  const uint32_t cluster = table_->allocate(0);
  if (cluster == 0) return failErrno("the volume is full", ENOSPC);
  modified_ = true;

  auto dir = std::make_unique<Directory>();
  dir->key = cluster;
  dir->chain.push_back({cluster, 1});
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

  uint32_t slot = 0;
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
  uint8_t* e = entryAt(*lk.parent, lk.record->shortSlot);
  e[kEntAttr] = static_cast<uint8_t>((attributes & kFileAttributeMask) | (e[kEntAttr] & kAttrDir));
  lk.parent->dirty = true;
  modified_ = true;
  return true;
}

std::optional<uint32_t> FatFileSystem::attributes(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> parts;
  if (!splitPath(path, &parts)) {
    failPath(path, "is not a valid path");
    return std::nullopt;
  }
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
  if (!splitPath(directoryPath, &parts)) {
    failPath(directoryPath, "is not a valid path");
    return std::nullopt;
  }
  Directory* dir = resolveDirectory(parts, parts.size(), directoryPath);
  if (!dir) return std::nullopt;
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
  const DirRecord& r = *lk.record;
  if (r.isDirectory()) return failPath(path, "is a directory");
  if (r.attributes & kAttrReadOnly) return failPath(path, "is read-only and cannot be deleted");
  if (openFileAt(lk.parent->key, r.shortSlot)) return failPath(path, "is open");
  std::vector<Extent> chain;
  std::string why;
  if (!table_->walk(r.firstCluster, &chain, &why)) return failPath(path, "is damaged: " + why);
  table_->freeChain(chain);
  if (!chain.empty()) modified_ = true;
  markSlotsFree(*lk.parent, r);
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
  directories_.erase(r.firstCluster);
  return true;
}

// The most clusters one new entry can add to a directory: 20 long-name
// slots and the short one.
uint32_t FatFileSystem::entryClusters() const {
  const uint32_t slotsPerCluster = layout_.clusterBytes / kEntrySize;
  return (21 + slotsPerCluster - 1) / slotsPerCluster;
}

// Called before an allocation of `clusters`, while every chain and entry in
// memory is still consistent, so the flush it may do writes a sound state.
void FatFileSystem::releasePendingFor(uint64_t clusters) {
  if (pendingFreeCount_ != 0 && table_->freeCount() < clusters) flushMetadata();
}

FreeSpace FatFileSystem::freeSpace() {
  std::lock_guard<std::mutex> lock(mutex_);
  FreeSpace f;
  f.totalBytes = static_cast<int64_t>(static_cast<uint64_t>(layout_.clusterCount) * layout_.clusterBytes);
  f.totalFree = static_cast<int64_t>(static_cast<uint64_t>(table_->freeCount() + pendingFreeCount_) *
                                     layout_.clusterBytes);
  f.availableToCaller = f.totalFree;
  return f;
}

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
  table_->freeChain(pendingFree_);
  std::vector<Extent> released = std::move(pendingFree_);
  pendingFree_.clear();
  pendingFreeCount_ = 0;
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
    for (uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
      if (writeArea(Area::Fat, layout_.fatOffset(copy) + offset, table_->raw().data() + offset, length) != 0) {
        return false;
      }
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
  for (uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
    if (writeArea(Area::Fat, layout_.fatOffset(copy), table_->raw().data(), layout_.bytesPerSector) != 0) return false;
  }
  return true;
}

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
    if (r.isDirectory()) {
      failPath(path, "is a directory");
      return nullptr;
    }
    if (r.attributes & kAttrReadOnly) {
      failPath(path, "is read-only and cannot be replaced");
      return nullptr;
    }
    if (openFileAt(lk.parent->key, r.shortSlot)) {
      failPath(path, "is open");
      return nullptr;
    }
    std::vector<Extent> chain;
    std::string why;
    if (!table_->walk(r.firstCluster, &chain, &why)) {
      failPath(path, "cannot be replaced, it is damaged: " + why);
      return nullptr;
    }
    table_->freeChain(chain);
    uint8_t* e = entryAt(*lk.parent, r.shortSlot);
    e[kEntAttr] = kAttrArchive;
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
  openFiles_[{state->dirKey, state->slot}] = state.get();
  return std::make_unique<FatFillFile>(self, std::move(state));
}

bool FatFileSystem::growFile(OpenFileState& f, uint32_t clusters) {
  if (clusters > f.clusters) releasePendingFor(clusters - f.clusters);
  while (f.clusters < clusters) {
    const uint32_t last = f.extents.empty() ? 0 : f.extents.back().first + f.extents.back().count - 1;
    const uint32_t c = table_->allocate(last);
    if (c == 0) return false;
    modified_ = true;
    if (f.clusters == 0) f.firstCluster = c;
    if (!f.extents.empty() && last + 1 == c) {
      ++f.extents.back().count;
    } else {
      f.extents.push_back({c, 1});
      f.extentStart.push_back(f.clusters);
    }
    ++f.clusters;
  }
  return true;
}

void FatFileSystem::shrinkFile(OpenFileState& f, uint32_t clusters) {
  if (clusters >= f.clusters) return;
  while (f.clusters > clusters) {
    Extent& back = f.extents.back();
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
  const bool changed = entryCluster(e, true) != f.firstCluster || loadLe32(e + kEntSize) != f.size;
  if (!changed && !touchTime) return;
  setEntryCluster(e, f.firstCluster);
  storeLe32(e + kEntSize, static_cast<uint32_t>(f.size));
  if (touchTime) setEntryWriteTime(e, fatTimestamp(std::time(nullptr)));
  dir.dirty = true;
  modified_ = true;
}

int FatFileSystem::windowWrite(OpenFileState& f, uint64_t offset, const uint8_t* data, size_t length) {
  const uint64_t capacity = options_.writeWindowBytes;
  while (length > 0) {
    // The window takes a write that starts inside it and touches or overlaps
    // what it already holds, so one contiguous range is ever pending.
    bool fits = f.windowActive && offset >= f.windowBase && offset < f.windowBase + capacity &&
                offset <= f.validEnd;
    if (fits) {
      const uint64_t piece = std::min<uint64_t>(length, f.windowBase + capacity - offset);
      fits = offset + piece >= f.validStart;
    }
    if (!fits) {
      if (int r = flushWindow(f); r != 0) return r;
      if (!f.window && !(data && length >= capacity)) {
        // Allocated on first use: a file that is never written costs nothing.
        void* memory = std::aligned_alloc(FatDevice::kDirectAlignment, options_.writeWindowBytes);
        if (!memory) {
          lastError_ = "not enough memory for a write buffer";
          return -ENOMEM;
        }
        f.window.reset(static_cast<uint8_t*>(memory));
      }
      if (data && length >= capacity) {
        // A write of a window or more goes out from the caller's memory:
        // copying it first would only cost time.
        const size_t whole = static_cast<size_t>(length / capacity * capacity);
        if (int r = writeFileRange(f, offset, data, whole); r != 0) return r;
        offset += whole;
        data += whole;
        length -= whole;
        continue;
      }
      f.windowBase = offset / FatDevice::kDirectAlignment * FatDevice::kDirectAlignment;
      f.validStart = f.validEnd = offset;
      f.windowActive = true;
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, f.windowBase + capacity - offset));
    uint8_t* to = f.window.get() + (offset - f.windowBase);
    if (data) {
      std::memcpy(to, data, piece);
      data += piece;
    } else {
      std::memset(to, 0, piece);
    }
    f.validStart = std::min(f.validStart, offset);
    f.validEnd = std::max(f.validEnd, offset + piece);
    offset += piece;
    length -= piece;
  }
  return 0;
}

int FatFileSystem::flushWindow(OpenFileState& f) {
  if (!f.windowActive) return 0;
  f.windowActive = false;
  return writeFileRange(f, f.validStart, f.window.get() + (f.validStart - f.windowBase),
                        static_cast<size_t>(f.validEnd - f.validStart));
}

int FatFileSystem::writeFileRange(OpenFileState& f, uint64_t offset, const uint8_t* data, size_t length) {
  const uint64_t cs = layout_.clusterBytes;
  const uint64_t end = offset + length;
  uint64_t at = offset;
  while (at < end) {
    const uint32_t index = static_cast<uint32_t>(at / cs);
    const auto it = std::upper_bound(f.extentStart.begin(), f.extentStart.end(), index);
    if (it == f.extentStart.begin() || index >= f.clusters) {
      lastError_ = "internal error: file data beyond the file's clusters";
      f.error = -EIO;
      return f.error;
    }
    const size_t k = static_cast<size_t>(it - f.extentStart.begin()) - 1;
    const Extent& e = f.extents[k];
    const uint32_t within = index - f.extentStart[k];
    const uint64_t physical = layout_.clusterOffset(e.first + within) + at % cs;
    const uint64_t run = static_cast<uint64_t>(e.count - within) * cs - at % cs;
    const size_t n = static_cast<size_t>(std::min(run, end - at));
    if (int r = writeArea(Area::Data, physical, data + (at - offset), n); r != 0) {
      f.error = r;
      return r;
    }
    at += n;
  }
  return 0;
}

int64_t FatFileSystem::fileWrite(OpenFileState& f, uint64_t offset, const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return -EBADF;
  if (f.error != 0) return f.error;
  if (length == 0) return 0;
  if (!data) return -EINVAL;
  if (offset >= kMaxFileSize) return -EFBIG;
  const uint64_t cs = layout_.clusterBytes;
  uint64_t end = offset + std::min<uint64_t>(length, kMaxFileSize - offset);
  const uint32_t before = f.clusters;
  if (end > static_cast<uint64_t>(f.clusters) * cs) {
    growFile(f, static_cast<uint32_t>(ceilDiv(end, cs)));
    const uint64_t capacity = static_cast<uint64_t>(f.clusters) * cs;
    if (capacity <= offset) {
      shrinkFile(f, before);
      return -ENOSPC;
    }
    end = std::min(end, capacity);
  }
  if (offset > f.size) {
    // FAT has no holes: the gap reads as zeros, so it is written as zeros.
    if (int r = windowWrite(f, f.size, nullptr, static_cast<size_t>(offset - f.size)); r != 0) {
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
  return static_cast<int64_t>(end - offset);
}

bool FatFileSystem::fileSync(OpenFileState& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return fail("the file is closed");
  if (f.error != 0) return failErrno("earlier data of the file could not be written: " + errnoText(-f.error), -f.error);
  if (flushWindow(f) != 0) return false;
  publish(f, true);
  return flushMetadata() && syncDevice();
}

int64_t FatFileSystem::fileReadBack(OpenFileState& f, uint64_t offset, void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return -EBADF;
  if (f.error != 0) return f.error;
  if (offset >= f.size || length == 0) return 0;
  // Bytes still gathered in the window have not reached the device; a read
  // past it would compare the medium's old contents.
  if (int r = flushWindow(f); r != 0) return r;
  const uint64_t cs = layout_.clusterBytes;
  const uint64_t end = offset + std::min<uint64_t>(length, f.size - offset);
  auto* out = static_cast<uint8_t*>(data);
  uint64_t at = offset;
  while (at < end) {
    const uint32_t index = static_cast<uint32_t>(at / cs);
    const auto it = std::upper_bound(f.extentStart.begin(), f.extentStart.end(), index);
    if (it == f.extentStart.begin() || index >= f.clusters) return -EIO;
    const size_t k = static_cast<size_t>(it - f.extentStart.begin()) - 1;
    const Extent& e = f.extents[k];
    const uint32_t within = index - f.extentStart[k];
    const uint64_t physical = layout_.clusterOffset(e.first + within) + at % cs;
    const uint64_t run = static_cast<uint64_t>(e.count - within) * cs - at % cs;
    const size_t n = static_cast<size_t>(std::min(run, end - at));
    if (int r = device_->readFromMedium(physical, out + (at - offset), n); r != 0) {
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
  const uint64_t end = offset + std::min<uint64_t>(length, f.size > offset ? f.size - offset : 0);
  std::vector<MediumExtent> extents;
  for (uint64_t at = offset; at < end;) {
    const uint32_t index = static_cast<uint32_t>(at / cs);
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
  if (f.error != 0) return failErrno("earlier data of the file could not be written: " + errnoText(-f.error), -f.error);
  if (size > kMaxFileSize) return fail("FAT files end at 4 GiB - 1 bytes");
  if (flushWindow(f) != 0) return false;
  const uint64_t cs = layout_.clusterBytes;
  const uint32_t needed = static_cast<uint32_t>(ceilDiv(size, cs));
  if (size < f.size) {
    shrinkFile(f, needed);
    f.size = size;
  } else if (size > f.size) {
    const uint32_t before = f.clusters;
    if (!growFile(f, needed)) {
      shrinkFile(f, before);
      return failErrno("the volume is full", ENOSPC);
    }
    if (int r = windowWrite(f, f.size, nullptr, static_cast<size_t>(size - f.size)); r != 0) {
      shrinkFile(f, before);
      return false;
    }
    f.size = size;
  }
  f.touched = true;
  publish(f, true);
  return true;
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
  uint8_t* e = entryAt(*it->second, f.slot);
  e[kEntAttr] = static_cast<uint8_t>(attributes & kFileAttributeMask);
  it->second->dirty = true;
  modified_ = true;
  return true;
}

bool FatFileSystem::fileClose(OpenFileState& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.closed) return fail("the file is already closed");
  bool ok = f.error == 0;
  if (ok && flushWindow(f) != 0) ok = false;
  publish(f, true);
  if (!flushMetadata() || !syncDevice()) ok = false;
  openFiles_.erase({f.dirKey, f.slot});
  f.closed = true;
  f.window.reset();
  if (f.error != 0 && ok) {
    failErrno("earlier data of the file could not be written: " + errnoText(-f.error), -f.error);
  }
  return ok && f.error == 0;
}

}  // namespace nullvane::fat
