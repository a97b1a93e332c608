#pragma once
// File services of an unmounted FAT12/16/32 volume (device or image file),
// written by our own driver.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/volume_files.h"

namespace nullvane {

std::unique_ptr<VolumeFiles> openFatVolume(const std::string& devicePath, std::string* error);

// The volume's size and free space, read without writing, without a lock and
// without claiming the device, so a query never gets in a job's way.
// nullopt when it holds no usable FAT volume or cannot be read.
std::optional<FreeSpace> readFatFreeSpace(const std::string& devicePath);

// What the last failed operation of a volume that openFatVolume opened ran
// into, in words for the user; empty for any other backend.
std::string fatVolumeLastError(const VolumeFiles& volume);

}  // namespace nullvane
