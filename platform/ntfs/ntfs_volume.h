#pragma once
// File services of an unmounted NTFS volume (device or image file), through libntfs-3g.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/volume_files.h"

namespace nullvane {

std::unique_ptr<VolumeFiles> openNtfsVolume(const std::string& devicePath, std::string* error);

// The volume's size and free space, read through a read-only mount that
// takes no lock and no claim on the device, so a query never gets in a
// job's way. nullopt when it holds no readable NTFS volume or is mounted.
std::optional<FreeSpace> readNtfsFreeSpace(const std::string& devicePath);

}  // namespace nullvane
