#include "platform/ntfs/ntfs_volume.h"

#include <sys/stat.h>

#include "platform/ntfs/device_io.h"
#include "platform/ntfs/mount_guard.h"
// Last: it brings the libntfs-3g headers, whose macros must not reach the standard headers.
#include "platform/ntfs/ntfs_volume_internal.h"

namespace nullvane {
namespace {

std::string mountErrorReason(int err) {
  switch (err) {
    case EINVAL:
      return "it does not hold a valid NTFS file system";
    case EIO:
      return "its NTFS structures could not be read or are damaged";
    case EOPNOTSUPP:
      return "it was not shut down cleanly (Windows Fast Startup, hibernation or an unsafe removal); "
             "let Windows or chkdsk repair it first";
    case EPERM:
      return "Windows is hibernated on it; resume and shut down Windows first";
    case EBUSY:
      return "it is in use by a mount or another program";
    case EACCES:
      return "Insufficient rights to open it";
    case EROFS:
      return "it is read-only";
    case ENOMEM:
      return "there is not enough memory";
    default:
      return errnoText(err);
  }
}

}  // namespace

std::unique_ptr<VolumeFiles> openNtfsVolume(const std::string& devicePath, std::string* error) {
  std::string scratch;
  std::string& message = error != nullptr ? *error : scratch;
  message.clear();
  ntfs::installQuietLog();
  ntfs::clearLibraryMessage();
  if (devicePath.empty()) {
    message = "No device or image file was given for the NTFS volume.";
    return nullptr;
  }
  struct stat st {};
  if (stat(devicePath.c_str(), &st) != 0) {
    const int err = errno;
    message = err == EACCES ? "Insufficient rights to open " + devicePath + "."
                            : "Cannot open " + devicePath + ": " + errnoText(err) + ".";
    return nullptr;
  }
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    message = devicePath + " is neither a block device nor an image file.";
    return nullptr;
  }
  if (auto use = ntfs::findMountedUse(devicePath)) {
    message = "Refusing to write to " + devicePath + ": " + *use + ". Unmount it first.";
    return nullptr;
  }
  unsigned long mountFlags = 0;
  if (ntfs_check_if_mounted(devicePath.c_str(), &mountFlags) != 0) {
    message = "Cannot find out whether " + devicePath + " is mounted: " + errnoText(ntfs::libraryErrno()) + ".";
    return nullptr;
  }
  if (mountFlags & NTFS_MF_MOUNTED) {
    message = "Refusing to write to " + devicePath + ": it is mounted. Unmount it first.";
    return nullptr;
  }

  ntfs_device* device = ntfs_device_alloc(devicePath.c_str(), 0, ntfs::exclusiveDeviceOperations(), nullptr);
  if (device == nullptr) {
    message = "Cannot open " + devicePath + ": there is not enough memory.";
    return nullptr;
  }
  errno = 0;
  ntfs_volume* vol = ntfs_device_mount(device, NTFS_MNT_EXCLUSIVE);
  if (vol == nullptr) {
    const int err = ntfs::libraryErrno();
    ntfs_device_free(device);
    message = "Cannot open the NTFS volume " + devicePath + ": " + mountErrorReason(err) + ".";
    const std::string said = ntfs::lastLibraryMessage();
    if (!said.empty()) message += " (libntfs-3g: " + said + ")";
    return nullptr;
  }
  auto refuse = [&](const std::string& why) -> std::unique_ptr<VolumeFiles> {
    ntfs_umount(vol, FALSE);
    message = "Cannot open the NTFS volume " + devicePath + ": " + why + ".";
    return nullptr;
  };
  if (NVolReadOnly(vol)) return refuse("it could only be opened read-only");
  // Windows marks a volume dirty when it needs chkdsk; ntfs-3g refuses such a
  // volume for writing, and so do we.
  if (vol->flags & VOLUME_IS_DIRTY) return refuse("it is marked as needing a check; run chkdsk on it first");

  ntfs_create_lru_caches(vol);
  // Hidden entries must be listed (the scratch directory and its files are
  // hidden); the volume's own metafiles ($MFT, $Bitmap ...) must not.
  ntfs_set_shown_files(vol, FALSE, TRUE, FALSE);
  NVolClearCompression(vol);
  if (ntfs_volume_get_free_space(vol) != 0) return refuse("its cluster bitmap could not be read");
  return std::make_unique<ntfs::NtfsVolume>(vol, devicePath);
}

std::optional<FreeSpace> readNtfsFreeSpace(const std::string& devicePath) {
  ntfs::installQuietLog();
  ntfs::clearLibraryMessage();
  if (devicePath.empty()) return std::nullopt;
  unsigned long mountFlags = 0;
  // A mounted volume is reached through its mount; its device may be stale.
  if (ntfs_check_if_mounted(devicePath.c_str(), &mountFlags) != 0 || (mountFlags & NTFS_MF_MOUNTED)) {
    return std::nullopt;
  }
  ntfs_device* device = ntfs_device_alloc(devicePath.c_str(), 0, ntfs::exclusiveDeviceOperations(), nullptr);
  if (device == nullptr) return std::nullopt;
  // Read-only: the device operations open it without O_EXCL and without a lock.
  ntfs_volume* vol = ntfs_device_mount(device, NTFS_MNT_RDONLY);
  if (vol == nullptr) {
    ntfs_device_free(device);
    return std::nullopt;
  }
  std::optional<FreeSpace> space;
  if (ntfs_volume_get_free_space(vol) == 0) space = ntfs::freeSpaceOf(vol);
  ntfs_umount(vol, FALSE);
  return space;
}

}  // namespace nullvane
