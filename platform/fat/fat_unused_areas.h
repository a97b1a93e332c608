#pragma once
// The areas of a FAT12/16/32 volume that hold no live data
// (platform/core/unused_areas.h): free clusters, reserved sectors past the
// boot, FSInfo and backup sectors, each allocation table past its last
// cluster's entry, the root directory past its end marker, and the sectors
// outside every cluster.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/unused_areas.h"
#include "platform/fat/fat_layout.h"
#include "platform/fat/fat_table.h"

namespace nullvane::fat {

// Reads `length` bytes at `offset` of the device: 0 or a negative errno.
using DeviceRead = std::function<int(uint64_t offset, void* buffer, size_t length)>;

// From the layout, the allocation table as it stands and the medium (boot
// sector and root directory are read through `read`). nullopt with `error`
// when a read fails or the root directory's chain is broken.
std::optional<std::vector<UnusedArea>> listFatUnusedAreas(const FatLayout& layout, const FatTable& table,
                                                          uint64_t deviceBytes, const DeviceRead& read,
                                                          std::string* error);

// The same for a FAT device or image that nothing holds open, read-only.
std::optional<std::vector<UnusedArea>> listFatUnusedAreas(const std::string& devicePath, std::string* error);

// The names of the entries of the folder `name` (any case) in the root of
// a FAT device or image, read-only. `present` says whether the folder is
// there at all; nullopt with `error` when the volume cannot be read.
std::optional<std::vector<std::string>> listFatRootFolder(const std::string& devicePath, const std::string& name,
                                                          bool* present, std::string* error);

// Where in a directory's bytes its entries end: the offset of the first slot
// past the end marker (an entry whose first byte is 0), or the size when the
// directory is full. What lies past it is free and holds nothing a reader
// looks at; the marker itself stays.
size_t directoryEntriesEnd(const uint8_t* bytes, size_t size);

}  // namespace nullvane::fat
