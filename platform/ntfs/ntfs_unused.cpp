#include "platform/ntfs/ntfs_unused.h"

#include <cstring>
#include <vector>

#include "platform/ntfs/device_io.h"
#include "platform/ntfs/ntfs_log.h"

#include "platform/ntfs/ntfs_lib.h"

namespace nullvane::ntfs {

std::optional<UnusedAreas> readUnusedAreas(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& text) -> std::optional<UnusedAreas> {
    if (error) *error = text;
    return std::nullopt;
  };
  installQuietLog();
  clearLibraryMessage();
  ntfs_device* device = ntfs_device_alloc(path.c_str(), 0, exclusiveDeviceOperations(), nullptr);
  if (device == nullptr) return fail("cannot open " + path + ": " + std::strerror(errno));
  // Read-only: the descriptor is opened O_RDONLY and the library writes nothing.
  ntfs_volume* vol = ntfs_device_mount(device, NTFS_MNT_RDONLY);
  if (vol == nullptr) {
    const int err = errno;
    ntfs_device_free(device);
    return fail(path + " holds no NTFS volume that can be read (" + std::strerror(err) + ")");
  }
  UnusedAreas out;
  out.fileSystem = "NTFS";
  out.clusterBytes = vol->cluster_size;
  out.volumeBytes = static_cast<uint64_t>(vol->nr_clusters) * vol->cluster_size;

  const s64 clusters = vol->nr_clusters;
  std::vector<uint8_t> bitmap(static_cast<size_t>((clusters + 7) / 8));
  const s64 got = ntfs_attr_pread(vol->lcnbmp_na, 0, static_cast<s64>(bitmap.size()), bitmap.data());
  if (got != static_cast<s64>(bitmap.size())) {
    const int err = got < 0 ? errno : EIO;
    ntfs_umount(vol, FALSE);
    return fail("cannot read the cluster bitmap of " + path + ": " + std::strerror(err));
  }
  const uint64_t cs = vol->cluster_size;
  for (s64 lcn = 0; lcn < clusters;) {
    if ((bitmap[static_cast<size_t>(lcn / 8)] >> (lcn % 8)) & 1) {
      ++lcn;
      continue;
    }
    const s64 first = lcn;
    while (lcn < clusters && !((bitmap[static_cast<size_t>(lcn / 8)] >> (lcn % 8)) & 1)) ++lcn;
    out.areas.push_back({"free clusters", static_cast<uint64_t>(first) * cs, static_cast<uint64_t>(lcn - first) * cs});
  }
  ntfs_umount(vol, FALSE);
  return out;
}

}  // namespace nullvane::ntfs
