/*
 * Probes the path first and passes it to the FAT or NTFS reader only when the probed type matches.
 */
#include "platform/system/unused_areas_probe.h"

#include "platform/fat/fat_unused.h"
#include "platform/ntfs/ntfs_unused.h"
#include "platform/system/volume_probe.h"

namespace nullvane {

std::optional<UnusedAreas> readUnusedAreas(const std::string& path, std::string* error) {
  ProbeResult probe;
  std::string why;
  switch (probeVolume(path, &probe, &why)) {
    case ProbeStatus::Failed:
      if (error) *error = why;
      return std::nullopt;
    case ProbeStatus::Nothing:
      if (error) *error = path + " holds no file system";
      return std::nullopt;
    case ProbeStatus::Found:
      break;
  }
  // From here the chosen reader fills `error` itself; words the probe left in `why` go no further
  // than the Failed case above.
  if (probe.type == "vfat") return fat::readUnusedAreas(path, error);
  if (probe.type == "ntfs") return ntfs::readUnusedAreas(path, error);
  if (error) *error = path + " holds a " + probe.type + " file system; only FAT and NTFS volumes can be audited";
  return std::nullopt;
}

}  // namespace nullvane
