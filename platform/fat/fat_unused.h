#pragma once
// The space of a FAT12/16/32 volume that holds no live data, read from its
// boot sector, allocation table and root directory through a read-only
// descriptor.

#include <optional>
#include <string>

#include "platform/core/unused_areas.h"

namespace nullvane::fat {

// nullopt with `error` set when `path` holds no FAT volume or cannot be read.
std::optional<UnusedAreas> readUnusedAreas(const std::string& path, std::string* error);

}  // namespace nullvane::fat
