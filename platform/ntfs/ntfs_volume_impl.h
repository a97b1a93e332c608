#pragma once
// What the NTFS backend offers beyond the VolumeFiles interface. The
// interface reports failures as false or nullopt; the reason, in words a user
// understands, is kept here for the log and for tests.

#include <string>

#include "platform/core/volume_files.h"

namespace nullvane {

// The message of the last call on `files` that failed; empty when `files` is
// not an NTFS volume or nothing failed yet.
std::string lastNtfsError(const VolumeFiles& files);

// Whether large aligned writes of file data on `files` go to the device past
// the page cache: an unmounted block device that takes O_DIRECT.
bool ntfsWritesDirect(const VolumeFiles& files);

}  // namespace nullvane
