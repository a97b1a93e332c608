#pragma once
// Changes to an NTFS image made behind our backend's back, the way another
// system would make them: straight through libntfs-3g's own calls.

#include <cstdint>
#include <filesystem>
#include <string>

namespace nullvane::test::ntfs {

// Sets the volume's dirty flag, as Windows does when the volume needs chkdsk.
bool markVolumeDirty(const std::filesystem::path& image);
// Writes the $STANDARD_INFORMATION attribute bits of an entry as they are,
// compressed bit included (which our backend does not let a caller set).
bool setAttributesDirectly(const std::filesystem::path& image, const std::string& path, uint32_t bits);

}  // namespace nullvane::test::ntfs
