#pragma once
// The areas that hold no live data (platform/core/unused_areas.h) of a FAT
// or NTFS volume on a device or image file that nothing else holds open.
// The device is only read.

#include <optional>
#include <string>
#include <vector>

#include "platform/core/unused_areas.h"

namespace nullvane {

// Sorted, non-overlapping; nullopt with `error` when the device holds no FAT
// or NTFS volume or cannot be read.
std::optional<std::vector<UnusedArea>> listUnusedAreas(const std::string& devicePath, std::string* error);

// The names in the folder `name` of the volume's root, read-only: empty when
// there is no such folder (`present` false). nullopt with `error` when the
// volume cannot be read.
std::optional<std::vector<std::string>> listRootFolder(const std::string& devicePath, const std::string& name,
                                                       bool* present, std::string* error);

}  // namespace nullvane
