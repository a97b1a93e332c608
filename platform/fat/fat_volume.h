#pragma once
// File services of an unmounted FAT12/16/32 volume (device or image file),
// written by our own driver.

#include <memory>
#include <string>

#include "platform/core/volume_files.h"

namespace nullvane {

std::unique_ptr<VolumeFiles> openFatVolume(const std::string& devicePath, std::string* error);

}  // namespace nullvane
