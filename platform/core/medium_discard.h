#pragma once
// Telling a medium that ranges of it hold nothing any more: BLKDISCARD on a
// block device, a punched hole in an image file, FITRIM on a mounted file
// system. Flash drives, thin virtual disks and sparse images then drop the
// blocks (a flash controller erases them when it sees fit, an image gives
// its space back to the disk under it) instead of keeping the last pass in
// cells or extents that overwriting cannot reach again.
//
// Nothing here decides what is free: callers pass ranges they know hold no
// live data, and discardableRanges() keeps only what two such lists agree on.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/unused_areas.h"

namespace nullvane {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t end() const { return offset + length; }
  bool operator==(const ByteRange&) const = default;
};

// What the kernel's queue of a block device says of the medium
// (/sys/dev/block/M:m/queue, the whole disk's for a partition).
struct MediumQueue {
  std::optional<bool> rotational;   // none: the device does not say
  uint64_t discardMaxBytes = 0;     // 0: discards are not accepted
  uint64_t discardGranularity = 0;  // the unit the device frees
  uint64_t partitionStart = 0;      // bytes from the disk's start (0 for a whole disk)
  bool acceptsDiscard() const { return discardMaxBytes > 0; }
};

// The queue facts of block device `device` (st_rdev); nullopt when sysfs
// has no entry for it. `sysDevBlock` is "/sys/dev/block" outside tests.
std::optional<MediumQueue> mediumQueueOf(dev_t device, const std::string& sysDevBlock = "/sys/dev/block");

// What a drive is made of, as far as a wipe cares: whether overwriting can
// reach every cell of it, and whether it can be told what is free.
struct MediumFacts {
  std::optional<bool> rotational;  // none: the drive does not say
  bool acceptsDiscard = false;     // discards (or holes in an image file) are taken
  // A removable drive that is flash whatever its queue says: a memory card
  // on an MMC bus, or a USB drive whose medium is removable (sticks and
  // card readers set the flag; USB hard disks do not).
  bool removableFlash = false;
  // Reports no rotation, or is removable flash.
  bool flash() const { return rotational == false || removableFlash; }
  // The discard a wipe does unless asked otherwise: on for a drive that
  // reports no rotation (or is removable flash) and takes discards, so that
  // what the question before the wipe says of flash drives holds.
  bool discardByDefault() const { return flash() && acceptsDiscard; }
};

// "does not rotate, takes discards", "rotates, takes no discards",
// "rotation unknown, takes discards": for listings and the drive panel.
std::string mediumFactsText(const MediumFacts& medium);

// How a descriptor's medium takes discards.
struct DiscardWay {
  enum class Kind { None, BlockDevice, ImageFile };
  Kind kind = Kind::None;
  // Discarded ranges start and end on multiples of this, counted from the
  // disk's start (`origin` bytes before offset 0 of the descriptor).
  uint64_t granularity = 1;
  uint64_t origin = 0;
  // Why nothing can be discarded, in words for the log; empty otherwise.
  std::string whyNot;
};

// Looks at what `fd` (open for writing) is: a block device whose queue
// accepts discards, or a regular file (holes are punched). Anything else,
// and a block device whose queue says 0 for discard_max_bytes, answers Kind
// None with "this drive does not accept discards".
DiscardWay discardWayOf(int fd, const std::string& sysDevBlock = "/sys/dev/block");

// The parts of `overwritten` that lie inside `free` as well, each shrunk
// inwards to whole granules of `way` (pieces smaller than a granule go),
// sorted and joined. Inputs need not be sorted; overlaps are allowed.
std::vector<ByteRange> discardableRanges(std::vector<ByteRange> overwritten, std::vector<ByteRange> free,
                                         uint64_t granularity, uint64_t origin = 0);

struct DiscardResult {
  uint64_t bytes = 0;  // discarded, or trimmed as the file system counted them
  // What was discarded, in offsets of the device; empty after a trim, whose
  // ranges the file system chose.
  std::vector<ByteRange> ranges;
  int error = 0;       // errno of the refusal that ended the discard; 0 when none
  // Why nothing (or not everything) was discarded, in words for the log;
  // empty when all went well.
  std::string whyNot;
};

// Discards `ranges` (offsets of the descriptor) the way `way` says: one
// BLKDISCARD per range, or fallocate(PUNCH_HOLE | KEEP_SIZE). A device or
// file system that refuses (EOPNOTSUPP, ENOTTY, EINVAL on the first range)
// "does not accept discards"; other errors end the discard and are told.
DiscardResult discardRanges(int fd, const DiscardWay& way, const std::vector<ByteRange>& ranges);

// The free clusters among `areas` (a backend's unusedAreas()) that
// `overwritten` covers, discarded through `fd` (the descriptor the backend
// writes the device or image through).
DiscardResult discardFreeClusters(int fd, const std::vector<UnusedArea>& areas,
                                  const std::vector<ByteRange>& overwritten);

// FITRIM on the mounted file system that `directoryFd` lies in: its free
// space, as the kernel or the FUSE driver knows it, is discarded on its
// device.
DiscardResult trimFreeSpace(int directoryFd);

// "this drive does not accept discards"
const char* noDiscardText();

}  // namespace nullvane
