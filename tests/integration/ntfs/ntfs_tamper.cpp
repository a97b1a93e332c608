/*
 * Mounts an image through libntfs-3g, makes one change and unmounts it again, all within a single
 * call. True means that both the change and the unmount succeeded.
 */
#include "tests/integration/ntfs/ntfs_tamper.h"

#include "platform/ntfs/ntfs_lib.h"

namespace nullvane::test::ntfs {

bool markVolumeDirty(const std::filesystem::path& image) {
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
  if (vol == nullptr) return false;
  bool ok = ntfs_volume_write_flags(vol, static_cast<le16>(vol->flags | VOLUME_IS_DIRTY)) == 0;
  // The unmount stands first in the && so that it runs even when the write failed.
  return ntfs_umount(vol, FALSE) == 0 && ok;
}

// A path that does not resolve leaves ok false but still reaches the unmount. The inode has to be
// closed before that, and closing can fail while writing back.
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

}  // namespace nullvane::test::ntfs
