/*
 * Opens a FAT volume, checks and caches its boot sector, allocation table and FSInfo sector, and
 * serves it as a whole: error reports, a check for outside changes, and the listing, wiping and
 * discarding of unused areas. Opening runs from the device through the parsed layout to load(),
 * and a caller gets an object only if every step succeeds. mutex_ is not recursive, so the public
 * entry points take it once and call helpers that expect it held. Failures leave words in
 * lastError_ and, where there is one, a positive errno in lastErrno_.
 */
#include "platform/fat/fat_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/le_fields.h"
#include "platform/fat/fat_file_system_internal.h"
#include "platform/fat/fat_unused_areas.h"
#include "platform/core/errno_text.h"

namespace nullvane::fat {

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
  // Checked before the read, so an image that is too short gets a message of its own instead of a
  // read error.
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
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  std::shared_ptr<FatFileSystem> fs(new FatFileSystem(std::move(device), layout, options));
  if (!fs->load(&why)) {
    if (error) *error = path + " holds no usable FAT volume: " + why;
    return nullptr;
  }
  return fs;
}

FatFileSystem::FatFileSystem(std::unique_ptr<FatDevice> device, const FatLayout& layout, const FatOptions& options)
    : device_(std::move(device)), layout_(layout), options_(options) {
  // Rounds the window down to whole alignment units but never below one: with an alignment of
  // 4096, 10000 becomes 8192 and 100 becomes 4096.
  const size_t a = FatDevice::kDirectAlignment;
  if (options_.writeWindowBytes < a) options_.writeWindowBytes = a;
  options_.writeWindowBytes = options_.writeWindowBytes / a * a;
}

FatFileSystem::~FatFileSystem() {
  std::lock_guard<std::mutex> lock(mutex_);
  // No call can follow this one, so the sync asks for the clean mark too, which the syncs of
  // fileSync() and fileClose() do not.
  if (flushMetadata()) syncDevice(true);
}

bool FatFileSystem::load(std::string* error) {
  auto readFail = [&](const std::string& what, int r) {
    *error = "cannot read its " + what + ": " + errnoText(-r);
    return false;
  };
  // open() parsed only 512 bytes, but a sector may be larger; the whole one is kept because
  // mediumChange() compares all of it.
  bootSector_.resize(layout_.bytesPerSector);
  if (int r = device_->read(0, bootSector_.data(), bootSector_.size()); r != 0) return readFail("boot sector", r);

  const uint64_t fatBytes = layout_.fatBytes();
  const uint64_t active = layout_.fatOffset(layout_.activeFat);
  const FatDevice* device = device_.get();
  // The table reads through a raw device pointer, so the device must outlive it. device_ is
  // declared before table_ and is therefore destroyed after it. The offsets the table passes count
  // from the start of the active copy.
  table_ = std::make_unique<FatTable>(
      layout_, [device, active](uint64_t offset, uint8_t* out, size_t length) {
        return device->read(active + offset, out, length);
      });
  // A constructor cannot return a status, so the table is asked for its read error right after it
  // is built.
  if (const int r = table_->readError(); r != 0) return readFail("allocation table", r);

  // Copies that differ from the one we read get those sectors rewritten at
  // the first flush that changes the volume, so every copy ends identical.
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(fatBytes, 1u << 20));
  // Pieces of at most 1 MiB bound the memory used: a table of 2.5 MiB is compared as 1, 1 and 0.5
  // MiB.
  std::vector<uint8_t> mine(chunk);
  std::vector<uint8_t> other(chunk);
  for (uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
    if (copy == layout_.activeFat) continue;
    for (uint64_t at = 0; at < fatBytes; at += chunk) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, fatBytes - at));
      if (int r = device_->read(active + at, mine.data(), n); r != 0) return readFail("allocation table", r);
      if (int r = device_->read(layout_.fatOffset(copy) + at, other.data(), n); r != 0) {
        return readFail("allocation table copy " + std::to_string(copy + 1), r);
      }
      for (size_t s = 0; s < n; s += layout_.bytesPerSector) {
        if (std::memcmp(mine.data() + s, other.data() + s, std::min<size_t>(layout_.bytesPerSector, n - s)) != 0) {
          // The index counts sectors from the start of a copy, not of the volume: with 512-byte
          // sectors, at = 1048576 and s = 1024 give sector 2050.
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
    // All three signatures must match. Otherwise fsInfo_ stays empty, which the rest of the code
    // takes as a volume without this sector.
    if (loadLe32(info.data() + kFsiLeadSig) == 0x41615252 && loadLe32(info.data() + kFsiStructSig) == 0x61417272 &&
        loadLe32(info.data() + kFsiTrailSig) == 0xAA550000) {
      const uint32_t next = loadLe32(info.data() + kFsiNextFree);
      // The stored value is only a hint for the allocator, so one that names no valid cluster is
      // dropped and the volume still opens.
      if (layout_.validCluster(next)) table_->setNextFreeHint(next);
      fsInfo_ = std::move(info);
    }
  }

  // FAT12 has no clean bit in its table, so dirtyAtOpen_ stays false there. On the other types
  // either mark is enough, the one in the boot sector or the one in the table.
  if (layout_.type != FatType::Fat12) {
    const bool bootDirty = layout_.stateByteOffset != 0 && (bootSector_[layout_.stateByteOffset] & 1) != 0;
    dirtyAtOpen_ = bootDirty || !table_->cleanBit();
  }

  // Read now, so that a volume with an unreadable root fails to open instead of failing at its
  // first use.
  if (!rootDirectory()) {
    *error = "its root directory cannot be read: " + lastError_;
    return false;
  }
  lastError_.clear();
  watch_ = MediumWatch(device_->descriptor(), device_->path());
  // FAT32 keeps a copy of its boot sector in a reserved sector of its own;
  // the volume never writes it, so it must read back as it is now.
  const uint16_t backup = layout_.type == FatType::Fat32 ? loadLe16(bootSector_.data() + kBackupBootSector) : 0;
  // A number outside the reserved sectors would point into areas the volume does write, so it is
  // ignored and the expected bytes stay empty. Backup sector 6 with 512-byte sectors gives offset
  // 3072.
  if (backup != 0 && backup != 0xFFFF && backup < layout_.reservedSectors) {
    backupBootSector_.offset = uint64_t{backup} * layout_.bytesPerSector;
    backupBootSector_.bytes = watch_.readSector(backupBootSector_.offset, layout_.bytesPerSector);
    backupBootSector_.name = "the backup boot sector";
  }
  return true;
}

std::string FatFileSystem::mediumChange(bool contentsToo) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!contentsToo) return watch_.changes({});
  // The comparison uses the cached boot sector, so any change the volume makes to that sector must
  // also go into bootSector_, or its own write would look like someone else's.
  return watch_.changes({ExpectedSector{0, bootSector_, "the boot sector"}, backupBootSector_});
}

// ---------------------------------------------------------------------------
// Errors and bounded writes

bool FatFileSystem::fail(std::string text) const {
  lastError_ = std::move(text);
  // Clears the errno of an earlier failure, which would otherwise be paired with this text in
  // lastFailure().
  lastErrno_ = 0;
  return false;
}

bool FatFileSystem::failErrno(std::string text, int error) const {
  // fail() resets lastErrno_, so the errno has to be stored after it.
  fail(std::move(text));
  lastErrno_ = error;
  return false;
}

bool FatFileSystem::failPath(const std::string& path, const std::string& text) const {
  return fail(quoted(path) + " " + text);
}

bool FatFileSystem::failLostData(const OpenFileState& f) const {
  // OpenFileState::error holds a negative errno, while errnoText() and lastErrno_ take the
  // positive one.
  return failErrno("earlier data of the file could not be written: " + errnoText(-f.error), -f.error);
}

std::string FatFileSystem::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

VolumeFailure FatFileSystem::lastFailure() const {
  // Text and errno are read under one lock, so both belong to the same failure.
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceFailure(lastError_, lastErrno_, device_->path());
}

std::optional<std::vector<UnusedArea>> FatFileSystem::unusedAreasLocked() {
  // Expects mutex_ held. The listing combines the table in memory with reads from the device, so
  // changes still in memory have to go out first.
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

DiscardResult FatFileSystem::discardFreeSpace(const std::vector<ByteRange>& overwritten) {
  // Held until the discard is done, so no file can be given a cluster between its listing as free
  // and its discard.
  std::lock_guard<std::mutex> lock(mutex_);
  // Only what the allocation table marks free now, as the medium has it.
  auto areas = unusedAreasLocked();
  if (!areas) {
    DiscardResult none;
    none.whyNot = lastError_;
    return none;
  }
  return discardFreeClusters(device_->descriptor(), *areas, overwritten);
}

bool FatFileSystem::eraseUnusedAreas(const uint8_t* block, size_t blockSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both refusals come before the flush inside unusedAreasLocked(), so a call turned down here has
  // written nothing.
  if (blockSize == 0) return fail("no pattern to write");
  if (!openFiles_.empty()) return failErrno("files are still open on " + device_->path(), EBUSY);
  auto areas = unusedAreasLocked();
  if (!areas) return false;
  const PatternByPosition pattern(block, blockSize);
  const std::vector<uint8_t> zeros(size_t{64} << 10, 0);  // the empty areas are a few sectors each
  // The FSInfo sector is written back whole from its cached copy: its
  // reserved bytes become zeros there too.
  const uint64_t fsInfoAt = static_cast<uint64_t>(layout_.fsInfoSector) * layout_.bytesPerSector;
  for (const UnusedArea& area : *areas) {
    if (area.kind != UnusedAreaKind::FsInfoReserved || fsInfo_.empty()) continue;
    // The lower bound is tested first because the subtraction below is unsigned and would wrap for
    // an area that starts before the sector.
    if (area.offset >= fsInfoAt && area.offset + area.length <= fsInfoAt + fsInfo_.size()) {
      std::fill_n(fsInfo_.begin() + static_cast<std::ptrdiff_t>(area.offset - fsInfoAt), area.length, 0);
    }
  }
  for (const UnusedArea& area : *areas) {
    // The fill files cover the free clusters; the boot code stays as the
    // format wrote it.
    if (area.kind == UnusedAreaKind::FreeClusters || area.kind == UnusedAreaKind::BootCode) continue;
    // Free directory slots, unused table entries and reserved fields are
    // read as such (a reader that does not stop at the end marker would take
    // a pattern for entries), so they become zeros: empty, as a format
    // leaves them.
    const bool empty = wipedContent(area.kind) == WipedContent::Zeros;
    for (uint64_t done = 0; done < area.length;) {
      // Each write is capped by its source buffer: an area of 150 KiB to be zeroed goes out as 64,
      // 64 and 22 KiB.
      const size_t length = static_cast<size_t>(std::min<uint64_t>(empty ? zeros.size() : pattern.span(), area.length - done));
      // The pattern is picked by position on the device, not within the area, so it runs on
      // unbroken however an area is split into writes.
      const uint8_t* source = empty ? zeros.data() : pattern.at(area.offset + done);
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
        // Offset of the slack within the root: 640 clears from slot 20 on, at 32 bytes a slot. If
        // the cache kept the old bytes, the next write of the root would put them back.
        const uint64_t from = area.offset - layout_.rootDirOffset();
        auto& bytes = it->second->bytes;
        if (from < bytes.size()) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), 0);
      }
    }
  }
  // These writes went straight to the device and not through writeArea(), which sets this flag for
  // the others.
  unsynced_ = true;
  return syncDevice();
}

bool FatFileSystem::directIoActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_->directActive();
}

// Writes only if the whole range lies inside the structure named by `area`; returns 0 or a
// negative errno.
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
      // Without an FSInfo sector the range is empty, so every write with content is refused.
      hi = layout_.fsInfoSector != 0 ? lo + layout_.bytesPerSector : lo;
      what = "FSInfo sector";
      break;
    case Area::Fat:
      lo = layout_.fatOffset(0);
      // The offset of the copy after the last one, so the range spans all copies of the table.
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
  // Comparing with hi - offset avoids offset + length, which could wrap. With hi = 1024 and offset
  // 1000, 24 bytes pass and 25 do not. If the clipping above left hi below lo, every offset fails
  // one of the first two tests.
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
  // Set after a failed write too, as part of it may have reached the device.
  unsynced_ = true;
  return r;
}

}  // namespace nullvane::fat
