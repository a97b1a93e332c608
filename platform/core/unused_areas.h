#pragma once
// The areas of a volume that hold no live data: every byte of the device
// that the file system neither uses for a file nor for its own structures,
// so that whatever was there before the format may still be there. A wipe
// must leave nothing old in any of them; a proof of a wipe reads exactly
// these areas.
//
// An area is a byte range of the device (offset from the start of the
// volume) with the kind of place it is. The list of one volume is sorted by
// offset, its areas do not overlap, and together they are every byte of the
// device that holds no live data, as far as the backend can tell:
//
//   FreeClusters      clusters the allocation map (FAT, $Bitmap) marks free.
//                     The fill files cover them; nothing else writes there.
//   UnusedMftRecord   NTFS: a record of $MFT inside its initialised size that
//                     is not in use. The volume needs a valid record here, so
//                     the wipe writes an empty, formatted one; it holds
//                     nothing but that record's header.
//   MftTail           NTFS: the part of the $MFT allocation past its
//                     initialised size (records the volume has not formatted).
//   MetadataTail      NTFS: the part of a non-resident attribute's allocation
//                     past its initialised size ($MFT bitmap, $Bitmap,
//                     $LogFile, $Secure streams, ...), and index blocks of an
//                     index allocation that its bitmap marks unused.
//   ReservedSlack     FAT: reserved sectors other than the boot sector, the
//                     FSInfo sector and the backup boot sector with its
//                     FSInfo copy.
//   FatTail           FAT: the bytes of each allocation table past the entry
//                     of the last cluster.
//   RootSlack         FAT: the root directory region (FAT12/16) or the root
//                     directory's clusters (FAT32) past its last entry.
//   VolumeTail        sectors of the device outside every cluster: past the
//                     last whole cluster and past the end of the file system
//                     (except the NTFS backup boot sector).
//   MftRecordSlack    NTFS: an in-use record of $MFT past its end marker
//                     (the marker's own 8 bytes stay), without the last two
//                     bytes of each sector, which hold the update sequence.
//   BootCode          the boot code of the boot sector and of its backup
//                     (FAT32, NTFS), and NTFS's $Boot sectors 1 to 15: what
//                     the format tool wrote there, and nothing else writes.
//   FsInfoReserved    FAT32: the reserved bytes of the FSInfo sector and of
//                     its backup.
//
// What the wipe leaves in each (wipedContent): the last pass, the pattern's
// block laid by the position on the device (PatternByPosition); zeros where
// a reader takes what the area holds for entries or fields (RootSlack,
// FatTail, MftRecordSlack, FsInfoReserved); an empty, formatted record in an
// UnusedMftRecord; the boot code as the format tool wrote it.
//
// Backends: unusedAreas() of the offline FAT and NTFS VolumeFiles (on the
// volume they hold open), and listUnusedAreas() (platform/system) for a
// device or image that nothing holds open, read-only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nullvane {

enum class UnusedAreaKind : uint8_t {
  FreeClusters,
  UnusedMftRecord,
  MftTail,
  MetadataTail,
  ReservedSlack,
  FatTail,
  RootSlack,
  VolumeTail,
  MftRecordSlack,
  BootCode,
  FsInfoReserved,
};

enum class WipedContent { LastPass, Zeros, EmptyMftRecord, FormatterCode };

inline WipedContent wipedContent(UnusedAreaKind kind) {
  switch (kind) {
    case UnusedAreaKind::FreeClusters:
    case UnusedAreaKind::MftTail:
    case UnusedAreaKind::MetadataTail:
    case UnusedAreaKind::ReservedSlack:
    case UnusedAreaKind::VolumeTail: return WipedContent::LastPass;
    case UnusedAreaKind::FatTail:
    case UnusedAreaKind::RootSlack:
    case UnusedAreaKind::MftRecordSlack:
    case UnusedAreaKind::FsInfoReserved: return WipedContent::Zeros;
    case UnusedAreaKind::UnusedMftRecord: return WipedContent::EmptyMftRecord;
    case UnusedAreaKind::BootCode: return WipedContent::FormatterCode;
  }
  return WipedContent::LastPass;
}

struct UnusedArea {
  uint64_t offset = 0;  // bytes from the start of the device
  uint64_t length = 0;  // bytes
  UnusedAreaKind kind = UnusedAreaKind::FreeClusters;
  bool operator==(const UnusedArea&) const = default;
};

// "free clusters", "unused MFT record", ... for logs and reports.
inline const char* unusedAreaKindName(UnusedAreaKind kind) {
  switch (kind) {
    case UnusedAreaKind::FreeClusters: return "free clusters";
    case UnusedAreaKind::UnusedMftRecord: return "unused MFT record";
    case UnusedAreaKind::MftTail: return "MFT past its initialised size";
    case UnusedAreaKind::MetadataTail: return "unused tail of a metadata file";
    case UnusedAreaKind::ReservedSlack: return "unused reserved sectors";
    case UnusedAreaKind::FatTail: return "allocation table past its last cluster";
    case UnusedAreaKind::RootSlack: return "unused root directory space";
    case UnusedAreaKind::VolumeTail: return "sectors outside every cluster";
    case UnusedAreaKind::MftRecordSlack: return "in-use MFT records past their end marker";
    case UnusedAreaKind::BootCode: return "boot code";
    case UnusedAreaKind::FsInfoReserved: return "FSInfo reserved bytes";
  }
  return "unused area";
}

// A pattern's block repeated over about a mebibyte, and one block more, so a
// write may start at any phase of the block. Areas are written with the
// block laid by the position on the device (as a fill file's clusters are),
// so a reader can check any sector of an area by where it is.
class PatternByPosition {
 public:
  // `blockSize` is not 0.
  PatternByPosition(const uint8_t* block, size_t blockSize)
      : blockSize_(blockSize), bytes_((size_t{1} << 20) / blockSize * blockSize + blockSize) {
    // One copy of the block, then the filled part doubled until it covers
    // the whole buffer: a megabyte is laid by a few copies, not byte by byte.
    std::copy(block, block + blockSize, bytes_.begin());
    for (size_t filled = blockSize; filled < bytes_.size(); filled *= 2) {
      const size_t more = std::min(filled, bytes_.size() - filled);
      std::copy(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(more),
                bytes_.begin() + static_cast<std::ptrdiff_t>(filled));
    }
  }
  // What belongs at `deviceOffset` and after it, for up to span() bytes.
  const uint8_t* at(uint64_t deviceOffset) const { return bytes_.data() + deviceOffset % blockSize_; }
  size_t span() const { return bytes_.size() - blockSize_; }

 private:
  size_t blockSize_;
  std::vector<uint8_t> bytes_;
};

// Sorts by offset and joins neighbours of the same kind.
inline void normaliseUnusedAreas(std::vector<UnusedArea>& areas) {
  std::vector<UnusedArea> joined;
  std::sort(areas.begin(), areas.end(), [](const UnusedArea& a, const UnusedArea& b) { return a.offset < b.offset; });
  for (const UnusedArea& area : areas) {
    if (area.length == 0) continue;
    if (!joined.empty() && joined.back().kind == area.kind && joined.back().offset + joined.back().length == area.offset) {
      joined.back().length += area.length;
    } else {
      joined.push_back(area);
    }
  }
  areas = std::move(joined);
}

}  // namespace nullvane
