#pragma once
// How sizes and the device or image behind a drive are named to the user,
// the same in the window and on the terminal.

#include <cstdint>
#include <string>

namespace nullvane {

// A size as a person reads it, in binary units with at most one decimal:
// "512 bytes", "256 MiB", "14.9 GiB".
std::string byteSizeText(uint64_t bytes);

// What identifies a drive beyond its name: the device or image path and
// the size ("/dev/sdb1, 14.9 GiB"); only the path or only the size when the
// other is unknown.
std::string driveIdentityText(const std::string& source, uint64_t sizeBytes);

}  // namespace nullvane
