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

// Writes an empty, formatted record over every record of $MFT inside its
// initialised size that is not in use, then `block` (`blockSize` bytes)
// repeated over every other area but the free clusters. False with `error`.
bool eraseNtfsUnusedAreas(_ntfs_volume* vol, uint64_t deviceBytes, const uint8_t* block, size_t blockSize,
                          std::string* error, int* errorNumber);

}  // namespace nullvane::ntfs
