#pragma once
// File services of an unmounted NTFS volume (device or image file), through libntfs-3g.

#include <memory>
#include <string>

#include "platform/core/volume_files.h"

namespace nullvane {

std::unique_ptr<VolumeFiles> openNtfsVolume(const std::string& devicePath, std::string* error);

}  // namespace nullvane
