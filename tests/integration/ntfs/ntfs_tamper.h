#pragma once
// Changes to an NTFS image made behind our backend's back, the way another
// system would make them: straight through libntfs-3g's own calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nullvane::test::ntfs {

// Sets the volume's dirty flag, as Windows does when the volume needs chkdsk.
bool markVolumeDirty(const std::filesystem::path& image);
// Writes the $STANDARD_INFORMATION attribute bits of an entry as they are,
// compressed bit included (which our backend does not let a caller set).
bool setAttributesDirectly(const std::filesystem::path& image, const std::string& path, uint32_t bits);
// Mounts the image read-only, then writes `sectors` as the boot sector's
// count of sectors behind the library's back and asks our backend for the
// volume's unused areas on a device of `deviceBytes`. The error it gave, or
// nullopt when it listed areas (the count put back either way).
std::optional<std::string> unusedAreasErrorWithSectorCount(const std::filesystem::path& image, uint64_t sectors,
                                                           uint64_t deviceBytes);

}  // namespace nullvane::test::ntfs
