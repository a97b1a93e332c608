#pragma once
// The kernel's table of mounts (/proc/self/mountinfo) and the two operations
// the format library needs on it: taking a volume's mount away and putting
// it back exactly where and how it was.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/mountinfo.h"

namespace nullvane::fmifs {

using nullvane::MountEntry;

// The current table; nullopt with `error` set when it cannot be read.
std::optional<std::vector<MountEntry>> readMountTable(std::string* error);

// The device number of the file system a mount shows.
dev_t deviceOf(const MountEntry& mount);

// Mounts of the file system on `device`, in table order.
std::vector<MountEntry> mountsOfDevice(const std::vector<MountEntry>& table, dev_t device);
// Mounts made on a directory inside `mount` (they would keep it busy).
std::vector<MountEntry> mountsBelow(const std::vector<MountEntry>& table, const MountEntry& mount);

// Splits "a,b=c" into its options.
std::vector<std::string> splitOptions(const std::string& options);

// Detaches one mount. 0 on success, else the errno (EBUSY: in use).
int unmountEntry(const MountEntry& mount);

// Mounts `mount.source` on `mount.mountPoint` again. The types are the probed
// ones ("ntfs", "vfat") from before the unmount and of the volume now; when
// they agree every option comes back, otherwise only the per-mount flags
// (read-only, nosuid, ...) carry over to the new file system's usual mounter.
// `ntfs3gPath` is the ntfs-3g program for FUSE mounts (empty: not installed).
bool remountEntry(const MountEntry& mount, const std::string& fsTypeBefore,
                  const std::string& fsTypeNow, const std::string& ntfs3gPath, std::string* error);

}  // namespace nullvane::fmifs
