#pragma once
// The space without live data of a FAT or NTFS volume on a device or image,
// whichever of the two it holds, read without writing.

#include <optional>
#include <string>

#include "platform/core/unused_areas.h"

namespace nullvane {

std::optional<UnusedAreas> readUnusedAreas(const std::string& path, std::string* error);

}  // namespace nullvane
