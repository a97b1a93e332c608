#pragma once
// The areas of an NTFS volume that hold no live data
// (platform/core/unused_areas.h): free clusters, the records of $MFT that
// are not in use (inside its initialised size) or not yet formatted (past
// it), the allocation of every non-resident attribute past its initialised
// size, the index blocks no index uses, and the sectors outside every
// cluster but the backup boot sector.

#include <optional>
#include <string>
#include <vector>

#include "platform/core/unused_areas.h"

struct _ntfs_volume;

namespace nullvane::ntfs {

// Of a volume the library holds mounted; `deviceBytes` is the size of the
// device under it.
std::optional<std::vector<UnusedArea>> listNtfsUnusedAreas(_ntfs_volume* vol, uint64_t deviceBytes,
                                                           std::string* error);

// Of an NTFS device or image that nothing holds open, mounted read-only.
std::optional<std::vector<UnusedArea>> listNtfsUnusedAreas(const std::string& devicePath, std::string* error);

// The names in the folder `name` of the root of an NTFS device or image,
// mounted read-only; `present` says whether the folder is there.
std::optional<std::vector<std::string>> listNtfsRootFolder(const std::string& devicePath, const std::string& name,
                                                           bool* present, std::string* error);

// Zeros in-use record `mft` past its end marker (through the library's own
// copy of the record when it has one open). 0 or an errno.
int clearRecordSlack(_ntfs_volume* vol, uint64_t mft);

// Writes an empty, formatted record over every record of $MFT inside its
// initialised size that is not in use, zeros past the end marker of every
// record in use, then `block` (`blockSize` bytes) repeated over every other
// area but the free clusters and the boot code. False with `error`.
bool eraseNtfsUnusedAreas(_ntfs_volume* vol, uint64_t deviceBytes, const uint8_t* block, size_t blockSize,
                          std::string* error, int* errorNumber);

}  // namespace nullvane::ntfs
