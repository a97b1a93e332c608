#pragma once
// Finds out whether a device or image file is in use by a mount or held by
// another program, before the NTFS backend opens it for writing. Writing to a
// mounted volume behind the back of its driver corrupts it, so every way the
// system can hold it is looked at: the device itself, its partitions, and for
// an image file the loop devices backed by it.

#include <optional>
#include <string>

namespace nullvane::ntfs {

// A sentence that says what mounts or holds `path` ("/dev/loop3 (backed by this
// image) is mounted at /mnt/usb"), or nullopt when nothing does.
std::optional<std::string> findMountedUse(const std::string& path);

}  // namespace nullvane::ntfs
