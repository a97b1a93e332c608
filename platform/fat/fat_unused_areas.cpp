/*
 * Works out which byte ranges of a FAT volume hold nothing in use, and separately lists the names
 * in one folder of its root directory. The entry points that take a path first open the device
 * read-only, parse its boot sector and build the allocation table from the active copy. The
 * listing then passes one vector through a helper per region, each appending absolute byte ranges.
 * A helper that fails sets the error text and returns false, and the whole listing ends in nullopt
 * rather than in a partial result.
 */
#include "platform/fat/fat_unused_areas.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/ascii_case.h"
#include "platform/core/device_broker.h"
#include "platform/core/device_size.h"
#include "platform/core/errno_text.h"
#include "platform/core/le_fields.h"
#include "platform/core/positioned_io.h"
#include "platform/core/unique_fd.h"
#include "platform/fat/fat_dirent.h"

namespace nullvane::fat {

namespace {

// Size of one directory slot in bytes; byte sizes are divided by it to get the slot counts
// parseDirectory takes.
constexpr size_t kEntry = 32;
constexpr size_t kBackupBootSector = 50;  // FAT32 BPB: sector number of the backup boot sector
// Boot code: after the extended BPB, up to the signature 55 AA at 510.
constexpr uint64_t kFat1216BootCode = 0x3E;
constexpr uint64_t kFat32BootCode = 0x5A;
constexpr uint64_t kBootSignature = 0x1FE;
// FSInfo: lead signature, 480 reserved bytes, structure signature, free
// count, next free, 12 reserved bytes, trail signature.
constexpr uint64_t kFsInfoReserved1 = 4;
constexpr uint64_t kFsInfoReserved1End = 484;
constexpr uint64_t kFsInfoReserved2 = 496;
constexpr uint64_t kFsInfoReserved2End = 508;

// Takes a half-open range [from, to) and stores it as offset and length. An empty or inverted
// range is dropped, and callers rely on that instead of testing for a region of zero length
// themselves.
void add(std::vector<UnusedArea>& areas, uint64_t from, uint64_t to, UnusedAreaKind kind) {
  if (to > from) areas.push_back({from, to - from, kind});
}

}  // namespace

size_t directoryEntriesEnd(const uint8_t* bytes, size_t size) {
  // Only whole slots are examined. With the marker in slot 3, at offset 96, the result is 128, so
  // the marker's own 32 bytes stay outside the free part.
  for (size_t at = 0; at + kEntry <= size; at += kEntry) {
    if (bytes[at] == 0x00) return at + kEntry;
  }
  return size;
}

namespace {

// Takes the negative errno of a failed read and always returns false, so a bool helper can return
// its result directly; callers returning an optional call it and then return nullopt.
bool failRead(std::string* error, const char* what, int r) {
  if (error) *error = std::string("cannot read the ") + what + ": " + errnoText(-r);
  return false;
}

// Reserved sectors: only the boot sector, FSInfo and the backup boot sector
// with the FSInfo copy after it hold anything.
bool addReservedSlack(const FatLayout& layout, const DeviceRead& read, std::vector<UnusedArea>& areas,
                      std::string* error) {
  const uint64_t sector = layout.bytesPerSector;
  // One flag per reserved sector; whatever is still false at the end is reported as slack.
  std::vector<bool> live(layout.reservedSectors, false);
  if (!live.empty()) live[0] = true;
  if (layout.type == FatType::Fat32) {
    std::vector<uint8_t> boot(sector);
    if (int r = read(0, boot.data(), boot.size()); r != 0) return failRead(error, "boot sector", r);
    const uint32_t backup = loadLe16(boot.data() + kBackupBootSector);
    // These sector numbers come from the medium and may point past the reserved region, so they
    // are checked against the vector's size before they index it.
    auto keep = [&](uint64_t s) {
      if (s < live.size()) live[s] = true;
    };
    if (layout.fsInfoSector != 0) keep(layout.fsInfoSector);
    // Both 0 and 0xFFFF count as no backup. With FSInfo in sector 1 and the backup in sector 6,
    // sectors 0, 1, 6 and 7 are live; of 32 reserved sectors, 2 to 5 and 8 to 31 become slack.
    if (backup != 0 && backup != 0xFFFF) {
      keep(backup);
      if (layout.fsInfoSector != 0) keep(uint64_t{backup} + layout.fsInfoSector);
    }
  }
  for (uint64_t s = 0; s < live.size(); ++s) {
    if (!live[s]) add(areas, s * sector, (s + 1) * sector, UnusedAreaKind::ReservedSlack);
  }
  return true;
}

// Inside the live reserved sectors: the boot code of the boot sector (and
// of its FAT32 backup), and the reserved bytes of FSInfo and its copy. What
// lies past the first 512 bytes of a larger sector belongs to neither
// structure and goes with them.
void addBootCodeAndFsInfo(const FatLayout& layout, const uint8_t* boot, std::vector<UnusedArea>& areas) {
  const uint64_t sector = layout.bytesPerSector;
  const bool fat32 = layout.type == FatType::Fat32;
  const uint64_t codeStart = fat32 ? kFat32BootCode : kFat1216BootCode;
  // The range stops before the two signature bytes and resumes after them. With 512-byte sectors
  // the second range runs from 512 to 512 and is dropped; with 4096-byte sectors it covers bytes
  // 512 to 4095.
  auto bootCode = [&](uint64_t s) {
    if (s >= layout.reservedSectors) return;
    add(areas, s * sector + codeStart, s * sector + kBootSignature, UnusedAreaKind::BootCode);
    add(areas, s * sector + kBootSignature + 2, (s + 1) * sector, UnusedAreaKind::BootCode);
  };
  auto fsInfo = [&](uint64_t s) {
    // Sector 0 is the boot sector, so an FSInfo number of 0 means there is none. Without this test
    // the ranges below would cover boot sector fields.
    if (s == 0 || s >= layout.reservedSectors) return;
    add(areas, s * sector + kFsInfoReserved1, s * sector + kFsInfoReserved1End, UnusedAreaKind::FsInfoReserved);
    add(areas, s * sector + kFsInfoReserved2, s * sector + kFsInfoReserved2End, UnusedAreaKind::FsInfoReserved);
    add(areas, s * sector + 512, (s + 1) * sector, UnusedAreaKind::FsInfoReserved);
  };
  bootCode(0);
  // The backup and FSInfo fields are read only for FAT32; on FAT12/16 the bytes at those places
  // have other meanings.
  if (!fat32) return;
  const uint32_t backup = loadLe16(boot + kBackupBootSector);
  fsInfo(layout.fsInfoSector);
  if (backup != 0 && backup != 0xFFFF) {
    bootCode(backup);
    if (layout.fsInfoSector != 0) fsInfo(uint64_t{backup} + layout.fsInfoSector);
  }
}

// Each table past the entry of the last cluster.
void addFatTails(const FatLayout& layout, std::vector<UnusedArea>& areas) {
  const uint64_t entryBits = layout.type == FatType::Fat12 ? 12 : layout.type == FatType::Fat16 ? 16 : 32;
  // Entries are numbered from 0, hence the + 1, and the bit count is rounded up to whole bytes.
  // For FAT12 with a highest cluster of 2848, 2849 entries take 34188 bits, or 4274 bytes; in a
  // table of 4608 bytes the last 334 are the tail.
  const uint64_t usedFatBytes = ((uint64_t{layout.maxCluster()} + 1) * entryBits + 7) / 8;
  for (uint32_t copy = 0; copy < layout.fatCount; ++copy) {
    // The clamp keeps the start inside this copy of the table, so a table with no room to spare
    // gives an empty range.
    add(areas, layout.fatOffset(copy) + std::min(usedFatBytes, layout.fatBytes()), layout.fatOffset(copy) + layout.fatBytes(),
        UnusedAreaKind::FatTail);
  }
}

// The root directory past its end marker.
bool addRootSlack(const FatLayout& layout, const FatTable& table, const DeviceRead& read,
                  std::vector<UnusedArea>& areas, std::string* error) {
  const uint64_t sector = layout.bytesPerSector;
  // The root is either a fixed region before the data area or, on FAT32, an ordinary cluster chain
  // whose pieces may lie apart on the medium.
  if (layout.fixedRoot()) {
    const uint64_t regionBytes = uint64_t{layout.rootDirSectors} * sector;
    std::vector<uint8_t> root(regionBytes);
    if (int r = read(layout.rootDirOffset(), root.data(), root.size()); r != 0) return failRead(error, "root directory", r);
    add(areas, layout.rootDirOffset() + directoryEntriesEnd(root.data(), root.size()), layout.dataOffset(),
        UnusedAreaKind::RootSlack);
  } else {
    std::vector<Extent> chain;
    std::string why;
    if (!table.walk(layout.rootCluster, &chain, &why)) {
      if (error) *error = "the root directory's clusters cannot be followed: " + why;
      return false;
    }
    // The pieces are joined in chain order, because the end marker has to be searched for across
    // the directory as a whole.
    std::vector<uint8_t> bytes;
    for (const Extent& e : chain) {
      const size_t at = bytes.size();
      bytes.resize(at + uint64_t{e.count} * layout.clusterBytes);
      if (int r = read(layout.clusterOffset(e.first), bytes.data() + at, bytes.size() - at); r != 0)
        return failRead(error, "root directory", r);
    }
    uint64_t end = directoryEntriesEnd(bytes.data(), bytes.size());
    uint64_t skipped = 0;
    // Maps the end offset in the joined bytes back to the medium; skipped is where the current run
    // starts in them. With two separate 4096-byte runs and an end at 4192, the first run adds
    // nothing and the second adds its bytes from 96 on.
    for (const Extent& e : chain) {
      const uint64_t length = uint64_t{e.count} * layout.clusterBytes;
      const uint64_t from = std::max(end, skipped);
      if (from < skipped + length) {
        add(areas, layout.clusterOffset(e.first) + (from - skipped), layout.clusterOffset(e.first) + length,
            UnusedAreaKind::RootSlack);
      }
      skipped += length;
    }
  }
  return true;
}

// Free clusters, in runs.
void addFreeClusters(const FatLayout& layout, const FatTable& table, std::vector<UnusedArea>& areas) {
  for (const Extent& run : table.freeRuns()) {
    // The end is the offset of the cluster after the run, so the range covers the run's last
    // cluster completely.
    add(areas, layout.clusterOffset(run.first), layout.clusterOffset(run.first + run.count), UnusedAreaKind::FreeClusters);
  }
}

}  // namespace

std::optional<std::vector<UnusedArea>> listFatUnusedAreas(const FatLayout& layout, const FatTable& table,
                                                          uint64_t deviceBytes, const DeviceRead& read,
                                                          std::string* error) {
  std::vector<UnusedArea> areas;
  if (!addReservedSlack(layout, read, areas, error)) return std::nullopt;
  std::vector<uint8_t> boot(layout.bytesPerSector);
  // The whole first sector is read here, at the volume's own sector size, to find the FAT32 backup
  // sector number.
  if (int r = read(0, boot.data(), boot.size()); r != 0) {
    failRead(error, "boot sector", r);
    return std::nullopt;
  }
  addBootCodeAndFsInfo(layout, boot.data(), areas);
  addFatTails(layout, areas);
  if (!addRootSlack(layout, table, read, areas, error)) return std::nullopt;
  addFreeClusters(layout, table, areas);
  // The table is read on demand and freeRuns has no way to report a failure, so the error is
  // checked after the runs are collected. Otherwise a failed read could pass for a shorter list of
  // free clusters.
  if (const int r = table.readError(); r != 0) {
    failRead(error, "allocation table", r);
    return std::nullopt;
  }
  // Sectors past the last whole cluster, and past the file system.
  add(areas, layout.dataEnd(), std::max(layout.dataEnd(), deviceBytes), UnusedAreaKind::VolumeTail);
  // Up to here the areas stand in the order they were collected, not by offset: slack in sector 2
  // comes before the boot code of sector 0.
  normaliseUnusedAreas(areas);
  return areas;
}

namespace {

// A FAT device or image opened read-only, with its layout and table.
struct OpenedFat {
  // Owns the descriptor. The read function and the table hold only its number, so neither may be
  // used once this object is gone.
  UniqueFd fd;
  uint64_t size = 0;
  FatLayout layout;
  std::optional<FatTable> table;
  DeviceRead read;
};

// Fills the fields of out step by step, so after a false return some may be set and the table may
// be missing.
bool openFatReadOnly(const std::string& devicePath, OpenedFat* out, std::string* error) {
  // A device the user may not open is read through the job's held
  // descriptor or the broker, as root reads it.
  out->fd.reset(openVolumeDevice(devicePath, O_RDONLY | O_CLOEXEC));
  if (!out->fd) {
    // Saved at once, since later calls may overwrite errno before the message is built.
    const int err = errno;
    if (error) {
      const auto refused = lastBrokerFailure();
      *error = refused ? refused->message : "cannot open " + devicePath + ": " + errnoText(err);
    }
    return false;
  }
  const int fd = out->fd.get();
  // The volume's tail is listed up to the end of the device: without its
  // size that end is unknown, and guessing it would leave sectors out.
  const auto deviceBytes = deviceSize(fd);
  if (!deviceBytes) {
    if (error) *error = "cannot read the size of " + devicePath + ": " + errnoText(errno);
    return false;
  }
  const uint64_t size = *deviceBytes;
  out->size = size;
  out->read = [fd](uint64_t offset, void* buffer, size_t length) {
    size_t got = 0;
    if (const int r = preadAll(fd, offset, buffer, length, &got); r != 0) return r;
    // A read that ends early without an error becomes -EIO, so callers never take a partly filled
    // buffer for data.
    return got == length ? 0 : -EIO;
  };
  uint8_t first[512];
  if (int r = out->read(0, first, sizeof first); r != 0) {
    if (error) *error = "cannot read the boot sector of " + devicePath + ": " + errnoText(-r);
    return false;
  }
  std::string why;
  if (!parseBootSector(first, sizeof first, size, &out->layout, &why)) {
    if (error) *error = devicePath + " holds no usable FAT volume: " + why;
    return false;
  }
  // The table asks for offsets within one copy; adding the start of the active copy turns them
  // into device offsets.
  const uint64_t active = out->layout.fatOffset(out->layout.activeFat);
  out->table.emplace(out->layout, [read = out->read, active](uint64_t offset, uint8_t* bytes, size_t length) {
    return read(active + offset, bytes, length);
  });
  // The constructor has already counted the free clusters, so a read failure met during that count
  // shows here.
  if (const int r = out->table->readError(); r != 0) {
    if (error) *error = "cannot read the allocation table of " + devicePath + ": " + errnoText(-r);
    return false;
  }
  return true;
}

// The bytes of the directory that starts at `cluster` (0: the root).
std::optional<std::vector<uint8_t>> readDirectory(const OpenedFat& fat, uint32_t cluster, std::string* error) {
  const FatLayout& layout = fat.layout;
  std::vector<uint8_t> bytes;
  // Only FAT12/16 have the fixed region. On FAT32 a cluster of 0 falls through and is replaced by
  // the root's first cluster.
  if (cluster == 0 && layout.fixedRoot()) {
    bytes.resize(uint64_t{layout.rootDirSectors} * layout.bytesPerSector);
    if (int r = fat.read(layout.rootDirOffset(), bytes.data(), bytes.size()); r != 0) {
      failRead(error, "root directory", r);
      return std::nullopt;
    }
    return bytes;
  }
  std::vector<Extent> chain;
  std::string why;
  if (!fat.table->walk(cluster == 0 ? layout.rootCluster : cluster, &chain, &why)) {
    if (error) *error = "a directory's clusters cannot be followed: " + why;
    return std::nullopt;
  }
  for (const Extent& e : chain) {
    const size_t at = bytes.size();
    bytes.resize(at + uint64_t{e.count} * layout.clusterBytes);
    if (int r = fat.read(layout.clusterOffset(e.first), bytes.data() + at, bytes.size() - at); r != 0) {
      failRead(error, "directory", r);
      return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace

std::optional<std::vector<std::string>> listFatRootFolder(const std::string& devicePath, const std::string& name,
                                                          bool* present, std::string* error) {
  *present = false;
  OpenedFat fat;
  if (!openFatReadOnly(devicePath, &fat, error)) return std::nullopt;
  const bool fat32 = fat.layout.type == FatType::Fat32;
  auto root = readDirectory(fat, 0, error);
  if (!root) return std::nullopt;
  const ParsedDirectory parsed = parseDirectory(root->data(), root->size() / kEntry, fat32);
  for (const DirRecord& record : parsed.records) {
    // Names are compared without regard to ASCII case, and a plain file of the same name is passed
    // over. The first matching folder decides the result.
    if (!record.isDirectory() || asciiLower(record.name) != asciiLower(name)) continue;
    *present = true;
    std::vector<std::string> names;
    // Data clusters start at 2, so a lower number means the folder has no contents to read.
    // Passing 0 on would list the root instead.
    if (record.firstCluster < 2) return names;
    auto bytes = readDirectory(fat, record.firstCluster, error);
    if (!bytes) return std::nullopt;
    for (const DirRecord& entry : parseDirectory(bytes->data(), bytes->size() / kEntry, fat32).records) {
      names.push_back(entry.name);
    }
    return names;
  }
  // No such folder is not an error: the list is empty and present stays false, which tells it
  // apart from an empty folder.
  return std::vector<std::string>{};
}

std::optional<std::vector<UnusedArea>> listFatUnusedAreas(const std::string& devicePath, std::string* error) {
  OpenedFat fat;
  if (!openFatReadOnly(devicePath, &fat, error)) return std::nullopt;
  // The result holds only offsets, lengths and kinds, so it stays usable after the device is
  // closed on return.
  return listFatUnusedAreas(fat.layout, *fat.table, fat.size, fat.read, error);
}

}  // namespace nullvane::fat
