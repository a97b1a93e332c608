#pragma once
// The space of an NTFS volume that holds no live data, read through
// libntfs-3g with the volume mounted read-only.

#include <optional>
#include <string>

#include "platform/core/unused_areas.h"

namespace nullvane::ntfs {

// nullopt with `error` set when `path` holds no NTFS volume or cannot be read.
std::optional<UnusedAreas> readUnusedAreas(const std::string& path, std::string* error);

}  // namespace nullvane::ntfs
