#pragma once
// File services of a volume mounted as a directory, through POSIX calls.

#include <memory>
#include <string>

#include "platform/core/volume_files.h"

namespace nullvane {

// `mountPoint` is the directory that is the volume's root.
std::unique_ptr<VolumeFiles> openMountedVolume(const std::string& mountPoint, std::string* error);

}  // namespace nullvane
