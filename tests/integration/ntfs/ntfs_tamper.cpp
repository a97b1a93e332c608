/*
 * Damages or probes an NTFS image for the tests, each time mounting it, acting on it and
 * unmounting it within one call. The two calls that change the volume report success only if the
 * change, the closing of what they opened and the final unmount went well. The third works on the
 * image file beside the library's mount and puts the boot sector bytes back before it returns its
 * result.
 */
#include "tests/integration/ntfs/ntfs_tamper.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/core/le_fields.h"
#include "platform/core/unique_fd.h"
#include "platform/ntfs/ntfs_unused_areas.h"
#include "platform/ntfs/ntfs_lib.h"

namespace nullvane::test::ntfs {

// The new flags are the old ones with the dirty bit added, so other flags stay set.
bool markVolumeDirty(const std::filesystem::path& image) {
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
  if (vol == nullptr) return false;
  bool ok = ntfs_volume_write_flags(vol, static_cast<le16>(vol->flags | VOLUME_IS_DIRTY)) == 0;
  return ntfs_umount(vol, FALSE) == 0 && ok;
}

bool setAttributesDirectly(const std::filesystem::path& image, const std::string& path, uint32_t bits) {
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
  if (vol == nullptr) return false;
  const std::string absolute = "/" + path;
  bool ok = false;
  if (ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, absolute.c_str())) {
    const le32 value = cpu_to_le32(bits);
    ok = ntfs_set_ntfs_attrib(ni, reinterpret_cast<const char*>(&value), sizeof value, 0) == 0;
    // The parent is not open here, so the library may open it to update the index.
    if (ntfs_inode_close(ni) != 0) ok = false;
  }
  return ntfs_umount(vol, FALSE) == 0 && ok;
}

std::optional<std::string> unusedAreasErrorWithSectorCount(const std::filesystem::path& image, uint64_t sectors,
                                                           uint64_t deviceBytes) {
  const UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  // The original eight bytes are kept before anything is mounted or written, so a failure up to
  // the mount leaves nothing to restore.
  uint8_t before[8];
  if (!file || ::pread(file.get(), before, sizeof before, 0x28) != static_cast<ssize_t>(sizeof before)) {
    return "the test cannot read the boot sector of " + image.string();
  }
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
  if (vol == nullptr) return "the test cannot mount " + image.string();
  uint8_t count[8];
  storeLe64(count, sectors);
  // Preset to the write failure; only a complete write lets the backend's answer replace it.
  std::optional<std::string> result = "the test cannot write the boot sector of " + image.string();
  if (::pwrite(file.get(), count, sizeof count, 0x28) == static_cast<ssize_t>(sizeof count)) {
    std::string error;
    const auto areas = nullvane::ntfs::listNtfsUnusedAreas(vol, deviceBytes, &error);
    result = areas ? std::nullopt : std::optional<std::string>(error);
  }
  ntfs_umount(vol, FALSE);
  // This also runs after a failed or short write, which may have changed part of the field.
  if (::pwrite(file.get(), before, sizeof before, 0x28) != static_cast<ssize_t>(sizeof before)) {
    return "the test cannot put the boot sector of " + image.string() + " back";
  }
  return result;
}

}  // namespace nullvane::test::ntfs
