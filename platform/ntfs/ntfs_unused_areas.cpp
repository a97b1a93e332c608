#include "platform/ntfs/ntfs_unused_areas.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/core/device_size.h"
#include "platform/core/le_fields.h"
#include "platform/core/unique_fd.h"
#include "platform/ntfs/device_io.h"
#include "platform/ntfs/ntfs_log.h"
// Last: it defines macros that must not reach the standard headers.
#include "platform/ntfs/ntfs_volume_internal.h"
#include "platform/core/device_broker.h"
#include "platform/core/errno_text.h"

extern "C" {
#include <ntfs-3g/dir.h>
#include <ntfs-3g/mft.h>
}

namespace nullvane::ntfs {

namespace {

constexpr uint64_t kMftRecordIndexStart = 0;

// A byte range of an attribute's stream, cut along its runlist into the
// device ranges behind it; holes (sparse parts) have no clusters and are left out.
void addStreamRange(std::vector<UnusedArea>& areas, ntfs_attr* na, uint64_t from, uint64_t to, UnusedAreaKind kind,
                    uint64_t clusterSize) {
  forEachDeviceRange(na->rl, clusterSize, from, to,
                     [&](uint64_t device, uint64_t length) { areas.push_back({device, length, kind}); });
}

bool readBitmap(ntfs_attr* na, std::vector<uint8_t>* bits) {
  const s64 size = na->data_size;
  bits->assign(static_cast<size_t>(std::max<s64>(size, 0)), 0);
  if (size <= 0) return true;
  return ntfs_attr_pread(na, 0, size, bits->data()) == size;
}

bool bitSet(const std::vector<uint8_t>& bits, uint64_t index) {
  return index / 8 < bits.size() && (bits[index / 8] & (1u << (index % 8))) != 0;
}

// The unused blocks of the index allocation `name` of `ni`.
void addUnusedIndexBlocks(std::vector<UnusedArea>& areas, ntfs_inode* ni, ntfs_attr* allocation, uint64_t clusterSize) {
  s64 rootSize = 0;
  auto* root = static_cast<INDEX_ROOT*>(
      ntfs_attr_readall(ni, AT_INDEX_ROOT, allocation->name, allocation->name_len, &rootSize));
  if (root == nullptr) return;
  const uint64_t blockSize = le32_to_cpu(root->index_block_size);
  free(root);
  ntfs_attr* bitmapAttr = ntfs_attr_open(ni, AT_BITMAP, allocation->name, allocation->name_len);
  if (bitmapAttr == nullptr || blockSize == 0) {
    if (bitmapAttr) ntfs_attr_close(bitmapAttr);
    return;
  }
  std::vector<uint8_t> bits;
  const bool read = readBitmap(bitmapAttr, &bits);
  ntfs_attr_close(bitmapAttr);
  if (!read) return;
  const uint64_t blocks = static_cast<uint64_t>(allocation->initialized_size) / blockSize;
  for (uint64_t b = 0; b < blocks; ++b) {
    if (!bitSet(bits, b)) addStreamRange(areas, allocation, b * blockSize, (b + 1) * blockSize,
                                         UnusedAreaKind::MetadataTail, clusterSize);
  }
}

// Every non-resident attribute of the in-use base record `mft`: its
// allocation past the initialised size, and for an index allocation the
// blocks that its bitmap marks unused.
bool addAttributeTails(std::vector<UnusedArea>& areas, ntfs_volume* vol, uint64_t mft, std::string* error) {
  ntfs_inode* ni = ntfs_inode_open(vol, static_cast<MFT_REF>(mft));
  if (ni == nullptr) {
    *error = "cannot open record " + std::to_string(mft) + " of $MFT: " + errnoText(libraryErrno());
    return false;
  }
  ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
  if (ctx == nullptr) {
    ntfs_inode_close(ni);
    *error = "there is not enough memory";
    return false;
  }
  std::vector<std::pair<ATTR_TYPES, std::vector<ntfschar>>> streams;
  while (ntfs_attrs_walk(ctx) == 0) {
    const ATTR_RECORD* a = ctx->attr;
    if (!a->non_resident || sle64_to_cpu(a->lowest_vcn) != 0) continue;
    const auto* name = reinterpret_cast<const ntfschar*>(reinterpret_cast<const uint8_t*>(a) + le16_to_cpu(a->name_offset));
    streams.emplace_back(a->type, std::vector<ntfschar>(name, name + a->name_length));
  }
  ntfs_attr_put_search_ctx(ctx);
  const uint64_t clusterSize = vol->cluster_size;
  bool ok = true;
  for (auto& [type, name] : streams) {
    // $MFT's own data is accounted record by record.
    if (mft == FILE_MFT && type == AT_DATA && name.empty()) continue;
    ntfs_attr* na = ntfs_attr_open(ni, type, name.empty() ? AT_UNNAMED : name.data(), static_cast<u32>(name.size()));
    if (na == nullptr || ntfs_attr_map_whole_runlist(na) != 0) {
      *error = "cannot read an attribute of record " + std::to_string(mft) + " of $MFT: " + errnoText(libraryErrno());
      if (na) ntfs_attr_close(na);
      ok = false;
      break;
    }
    addStreamRange(areas, na, static_cast<uint64_t>(std::max<s64>(na->initialized_size, 0)),
                   static_cast<uint64_t>(std::max<s64>(na->allocated_size, 0)), UnusedAreaKind::MetadataTail, clusterSize);
    if (type == AT_INDEX_ALLOCATION) addUnusedIndexBlocks(areas, ni, na, clusterSize);
    ntfs_attr_close(na);
  }
  ntfs_inode_close(ni);
  return ok;
}

// Where the attributes of `record` (fixups undone) end: the offset just
// past the 8 bytes of the end marker; 0 when the record is malformed.
uint32_t attributesEnd(const MFT_RECORD* record, uint32_t recordSize) {
  const LeFields fields(reinterpret_cast<const uint8_t*>(record), recordSize);
  uint32_t at = le16_to_cpu(record->attrs_offset);
  while (fields.holds(at, 8)) {
    const uint32_t type = fields.u32(at);
    if (type == 0xFFFFFFFFu) return at + 8;
    const uint32_t length = fields.u32(at + 4);
    if (length < 24 || length % 8 != 0) return 0;
    at += length;
  }
  return 0;
}

struct MftState {
  std::vector<uint8_t> bitmap;
  uint64_t recordSize = 0;
  uint64_t initialisedRecords = 0;
};

bool readMftState(ntfs_volume* vol, MftState* state, std::string* error) {
  if (!readBitmap(vol->mftbmp_na, &state->bitmap)) {
    *error = "cannot read the bitmap of $MFT: " + std::string(errnoText(libraryErrno()));
    return false;
  }
  if (ntfs_attr_map_whole_runlist(vol->mft_na) != 0) {
    *error = "cannot read the runlist of $MFT: " + std::string(errnoText(libraryErrno()));
    return false;
  }
  state->recordSize = vol->mft_record_size;
  state->initialisedRecords = static_cast<uint64_t>(vol->mft_na->initialized_size) / state->recordSize;
  return true;
}

// Whether record `mft` is a base record in use (extension records belong to
// their base record and are walked with it).
bool isBaseRecordInUse(ntfs_volume* vol, uint64_t mft) {
  MFT_RECORD* record = nullptr;
  if (ntfs_file_record_read(vol, static_cast<MFT_REF>(mft), &record, nullptr) != 0) {
    free(record);
    return false;
  }
  const bool base = (record->flags & MFT_RECORD_IN_USE) != 0 && MREF_LE(record->base_mft_record) == 0;
  free(record);
  return base;
}

std::optional<uint64_t> sizeOfDevice(const std::string& path, std::string* error) {
  // Through the held descriptor or the broker, as the volume itself is read.
  const UniqueFd file(openVolumeDevice(path, O_RDONLY | O_CLOEXEC));
  std::optional<uint64_t> size;
  if (file) size = deviceSize(file.get());
  if (!size) *error = "cannot read the size of " + path + ": " + errnoText(errno);
  return size;
}

// Every in-use record of $MFT past its end marker, without the last two
// bytes of each sector, which hold the update sequence number on the medium.
bool addRecordSlack(std::vector<UnusedArea>& areas, ntfs_volume* vol, const MftState& mft, std::string* error) {
  const uint64_t clusterSize = vol->cluster_size;
  for (uint64_t r = 0; r < mft.initialisedRecords; ++r) {
    if (!bitSet(mft.bitmap, r)) continue;
    MFT_RECORD* record = nullptr;
    if (ntfs_file_record_read(vol, static_cast<MFT_REF>(r), &record, nullptr) != 0) {
      free(record);
      *error = "cannot read record " + std::to_string(r) + " of $MFT: " + errnoText(libraryErrno());
      return false;
    }
    const bool inUse = (record->flags & MFT_RECORD_IN_USE) != 0;
    const uint32_t end = inUse ? attributesEnd(record, static_cast<uint32_t>(mft.recordSize)) : 0;
    free(record);
    if (end == 0) continue;
    const uint64_t base = r * mft.recordSize;
    for (uint64_t sector = end / NTFS_BLOCK_SIZE * NTFS_BLOCK_SIZE; sector < mft.recordSize; sector += NTFS_BLOCK_SIZE) {
      const uint64_t from = std::max<uint64_t>(sector, end);
      const uint64_t to = sector + NTFS_BLOCK_SIZE - 2;
      if (from < to) addStreamRange(areas, vol->mft_na, base + from, base + to, UnusedAreaKind::MftRecordSlack, clusterSize);
    }
  }
  return true;
}

// The boot code of the boot sector at `at` (from the end of the BPB to the
// signature).
void addBootCode(std::vector<UnusedArea>& areas, uint64_t at) {
  constexpr uint64_t kCodeStart = 0x54;
  constexpr uint64_t kSignature = 0x1FE;
  areas.push_back({at + kCodeStart, kSignature - kCodeStart, UnusedAreaKind::BootCode});
}

}  // namespace

namespace {

// An extension record (or one the bitmap holds that is not in use) has no
// inode of its own to go through; with every file closed, nothing of the
// library holds a copy of it either.
int clearExtensionRecordSlack(ntfs_volume* vol, uint64_t mft) {
  MFT_RECORD* record = nullptr;
  errno = 0;
  if (ntfs_file_record_read(vol, static_cast<MFT_REF>(mft), &record, nullptr) != 0) {
    free(record);
    return libraryErrno() != 0 ? libraryErrno() : EIO;
  }
  const uint32_t size = vol->mft_record_size;
  const uint32_t end = (record->flags & MFT_RECORD_IN_USE) != 0 ? attributesEnd(record, size) : 0;
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  int result = 0;
  if (end != 0 && std::any_of(bytes + end, bytes + size, [](uint8_t b) { return b != 0; })) {
    std::fill(bytes + end, bytes + size, 0);
    errno = 0;
    if (ntfs_mft_record_write(vol, static_cast<MFT_REF>(mft), record) != 0)
      result = libraryErrno() != 0 ? libraryErrno() : EIO;
  }
  free(record);
  return result;
}

}  // namespace

int clearRecordSlack(ntfs_volume* vol, uint64_t mft) {
  // The volume keeps its own copy of these records open and writes it back
  // as it is; a second copy must not be written beside it. The format leaves
  // zeros past their end.
  for (const ntfs_inode* held : {vol->mft_ni, vol->mftmirr_ni, vol->lcnbmp_ni, vol->vol_ni, vol->secure_ni}) {
    if (held != nullptr && held->mft_no == mft) return 0;
  }
  errno = 0;
  ntfs_inode* ni = ntfs_inode_open(vol, static_cast<MFT_REF>(mft));
  if (ni == nullptr) return libraryErrno() != 0 ? libraryErrno() : EIO;
  const uint32_t size = vol->mft_record_size;
  const uint32_t end = attributesEnd(ni->mrec, size);
  auto* bytes = reinterpret_cast<uint8_t*>(ni->mrec);
  if (end != 0 && std::any_of(bytes + end, bytes + size, [](uint8_t b) { return b != 0; })) {
    std::fill(bytes + end, bytes + size, 0);
    ntfs_inode_mark_dirty(ni);
  }
  errno = 0;
  if (ntfs_inode_close(ni) != 0) return libraryErrno() != 0 ? libraryErrno() : EIO;
  return 0;
}

std::optional<std::vector<UnusedArea>> listNtfsUnusedAreas(ntfs_volume* vol, uint64_t deviceBytes, std::string* error) {
  std::string scratch;
  std::string& message = error != nullptr ? *error : scratch;
  // The volume's tail runs to the end of the device; an unknown end is an
  // error here rather than a tail of no length.
  if (deviceBytes == 0) {
    message = "the size of the device under the volume is unknown";
    return std::nullopt;
  }
  std::vector<UnusedArea> areas;
  const uint64_t clusterSize = vol->cluster_size;
  const uint64_t clusters = static_cast<uint64_t>(vol->nr_clusters);

  // Free clusters.
  std::vector<uint8_t> lcnBitmap;
  if (!readBitmap(vol->lcnbmp_na, &lcnBitmap)) {
    message = "cannot read $Bitmap: " + std::string(errnoText(libraryErrno()));
    return std::nullopt;
  }
  uint64_t runStart = 0;
  bool inRun = false;
  for (uint64_t lcn = 0; lcn <= clusters; ++lcn) {
    const bool isFree = lcn < clusters && !bitSet(lcnBitmap, lcn);
    if (isFree && !inRun) {
      runStart = lcn;
      inRun = true;
    } else if (!isFree && inRun) {
      areas.push_back({runStart * clusterSize, (lcn - runStart) * clusterSize, UnusedAreaKind::FreeClusters});
      inRun = false;
    }
  }

  // $MFT: records not in use, then what lies past the initialised size.
  MftState mft;
  if (!readMftState(vol, &mft, &message)) return std::nullopt;
  for (uint64_t r = kMftRecordIndexStart; r < mft.initialisedRecords; ++r) {
    if (!bitSet(mft.bitmap, r)) {
      addStreamRange(areas, vol->mft_na, r * mft.recordSize, (r + 1) * mft.recordSize, UnusedAreaKind::UnusedMftRecord,
                     clusterSize);
    }
  }
  addStreamRange(areas, vol->mft_na, static_cast<uint64_t>(vol->mft_na->initialized_size),
                 static_cast<uint64_t>(vol->mft_na->allocated_size), UnusedAreaKind::MftTail, clusterSize);

  // Tails of every file's non-resident attributes.
  for (uint64_t r = 0; r < mft.initialisedRecords; ++r) {
    if (!bitSet(mft.bitmap, r) || !isBaseRecordInUse(vol, r)) continue;
    if (!addAttributeTails(areas, vol, r, &message)) return std::nullopt;
  }
  if (!addRecordSlack(areas, vol, mft, &message)) return std::nullopt;

  // Sectors outside every cluster, except the backup boot sector, which
  // lies at the sector count of the boot sector.
  uint8_t boot[512];
  if (ntfs_pread(vol->dev, 0, sizeof boot, boot) != static_cast<s64>(sizeof boot)) {
    message = "cannot read the boot sector: " + std::string(errnoText(libraryErrno()));
    return std::nullopt;
  }
  // Offset 0x28, 8 bytes: the number of sectors of the volume. It comes from
  // the disk, so it is checked before it becomes an offset: a count of 0 or
  // one whose backup sector would lie past the last byte a 64-bit offset can
  // name is a damaged boot sector, not a volume to erase the tail of.
  const uint64_t sectors = LeFields(boot, sizeof boot).u64(0x28);
  const uint64_t sector = vol->sector_size;
  if (sector == 0 || sectors == 0 || sectors > UINT64_MAX / sector - 1) {
    message = "the boot sector gives an impossible number of sectors (" + std::to_string(sectors) + ")";
    return std::nullopt;
  }
  const uint64_t backup = sectors * sector;
  const uint64_t end = std::max(deviceBytes, backup + sector);
  const uint64_t clustersEnd = clusters * clusterSize;
  // The boot code, and $Boot's sectors 1 to 15, which go on with it.
  addBootCode(areas, 0);
  areas.push_back({sector, std::max<uint64_t>(8192, sector) - sector, UnusedAreaKind::BootCode});
  addBootCode(areas, backup);
  if (backup >= clustersEnd) {
    areas.push_back({clustersEnd, backup - clustersEnd, UnusedAreaKind::VolumeTail});
    areas.push_back({backup + sector, end - (backup + sector), UnusedAreaKind::VolumeTail});
  } else {
    areas.push_back({clustersEnd, end - clustersEnd, UnusedAreaKind::VolumeTail});
  }
  for (UnusedArea& area : areas) {
    if (area.offset >= deviceBytes) area.length = 0;
    else area.length = std::min(area.length, deviceBytes - area.offset);
  }
  normaliseUnusedAreas(areas);
  return areas;
}

namespace {

// The volume on a device or image that nothing holds open, read-only.
ntfs_volume* mountReadOnly(const std::string& devicePath, std::string* error) {
  installQuietLog();
  errno = 0;
  // Through our own device operations: read-only they take no lock and no
  // exclusive claim, reach a device the user may not open through udisks2,
  // and leave the device's block size as it was.
  ntfs_device* device = ntfs_device_alloc(devicePath.c_str(), 0, exclusiveDeviceOperations(), nullptr);
  ntfs_volume* vol = device != nullptr ? ntfs_device_mount(device, NTFS_MNT_RDONLY) : nullptr;
  if (vol == nullptr) {
    const int failure = libraryErrno();
    if (device != nullptr) ntfs_device_free(device);
    if (error) {
      const auto refused = lastBrokerFailure();
      *error = refused ? refused->message : "cannot open the NTFS volume " + devicePath + ": " + errnoText(failure);
    }
  }
  return vol;
}

}  // namespace

std::optional<std::vector<UnusedArea>> listNtfsUnusedAreas(const std::string& devicePath, std::string* error) {
  ntfs_volume* vol = mountReadOnly(devicePath, error);
  if (vol == nullptr) return std::nullopt;
  std::string scratch;
  const auto deviceBytes = sizeOfDevice(devicePath, error != nullptr ? error : &scratch);
  auto areas = deviceBytes ? listNtfsUnusedAreas(vol, *deviceBytes, error) : std::nullopt;
  ntfs_umount(vol, FALSE);
  return areas;
}

std::optional<std::vector<std::string>> listNtfsRootFolder(const std::string& devicePath, const std::string& name,
                                                           bool* present, std::string* error) {
  *present = false;
  ntfs_volume* vol = mountReadOnly(devicePath, error);
  if (vol == nullptr) return std::nullopt;
  std::vector<std::string> names;
  ntfs_inode* folder = ntfs_pathname_to_inode(vol, nullptr, ("/" + name).c_str());
  if (folder != nullptr) {
    *present = true;
    auto collect = [](void* context, const ntfschar* entry, const int length, const int nameType, const s64,
                      const MFT_REF, const unsigned) -> int {
      if (nameType == FILE_NAME_DOS) return 0;  // the short alias of a long name
      std::string text = fromNtfsName(entry, length);
      if (!text.empty() && text != "." && text != "..") static_cast<std::vector<std::string>*>(context)->push_back(text);
      return 0;
    };
    s64 position = 0;
    const bool read = ntfs_readdir(folder, &position, &names, collect) == 0;
    ntfs_inode_close(folder);
    if (!read) {
      if (error) *error = "cannot read the folder " + name + " of " + devicePath + ": " + errnoText(libraryErrno());
      ntfs_umount(vol, FALSE);
      return std::nullopt;
    }
  }
  ntfs_umount(vol, FALSE);
  return names;
}

bool eraseNtfsUnusedAreas(ntfs_volume* vol, uint64_t deviceBytes, const uint8_t* block, size_t blockSize,
                          std::string* error, int* errorNumber) {
  auto fail = [&](const std::string& what, int err) {
    *error = what + ": " + errnoText(err);
    *errorNumber = err;
    return false;
  };
  if (blockSize == 0) return fail("no pattern to write", EINVAL);
  MftState mft;
  if (!readMftState(vol, &mft, error)) {
    *errorNumber = libraryErrno();
    return false;
  }
  // The library reads every record inside the initialised size as a record
  // and expects an unused one to be a valid, empty one.
  for (uint64_t r = 0; r < mft.initialisedRecords; ++r) {
    if (bitSet(mft.bitmap, r)) {
      if (const int err = isBaseRecordInUse(vol, r) ? clearRecordSlack(vol, r) : clearExtensionRecordSlack(vol, r);
          err != 0)
        return fail("cannot clear record " + std::to_string(r) + " of $MFT past its end", err);
      continue;
    }
    errno = 0;
    if (ntfs_mft_record_format(vol, static_cast<MFT_REF>(r)) != 0)
      return fail("cannot write record " + std::to_string(r) + " of $MFT", libraryErrno());
  }
  auto areas = listNtfsUnusedAreas(vol, deviceBytes, error);
  if (!areas) {
    *errorNumber = libraryErrno();
    return false;
  }
  const PatternByPosition pattern(block, blockSize);
  for (const UnusedArea& area : *areas) {
    // Record slack was cleared through the records above, the boot code
    // stays as the format wrote it.
    if (wipedContent(area.kind) != WipedContent::LastPass || area.kind == UnusedAreaKind::FreeClusters) continue;
    for (uint64_t done = 0; done < area.length;) {
      const s64 length = static_cast<s64>(std::min<uint64_t>(pattern.span(), area.length - done));
      errno = 0;
      const s64 written = ntfs_pwrite(vol->dev, static_cast<s64>(area.offset + done), length, pattern.at(area.offset + done));
      if (written <= 0) return fail("cannot write the " + std::string(unusedAreaKindName(area.kind)), libraryErrno());
      done += static_cast<uint64_t>(written);
    }
  }
  if (ntfs_device_sync(vol->dev) != 0) return fail("cannot flush the device", libraryErrno());
  return true;
}

}  // namespace nullvane::ntfs
