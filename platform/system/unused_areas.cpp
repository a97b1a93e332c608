/*
 * Picks the FAT or the NTFS reader for a volume by probing its type first, then hands the path on
 * to that reader. Both entry points follow the same route: probe, choose by type, and return
 * nullopt with a message when neither reader fits. The message reference always has a string
 * behind it, so a null `error` merely drops the text.
 */
#include "platform/system/unused_areas.h"

#include "platform/fat/fat_unused_areas.h"
#include "platform/ntfs/ntfs_unused_areas.h"
#include "platform/system/fs_names.h"
#include "platform/system/volume_probe.h"

namespace nullvane {

std::optional<std::vector<UnusedArea>> listUnusedAreas(const std::string& devicePath, std::string* error) {
  std::string scratch;
  std::string& message = error != nullptr ? *error : scratch;
  ProbeResult probe;
  switch (probeVolume(devicePath, &probe, &message)) {
    case ProbeStatus::Failed: return std::nullopt;
    case ProbeStatus::Nothing:
      message = devicePath + " holds no file system.";
      return std::nullopt;
    case ProbeStatus::Found: break;
  }
  if (isFatType(probe.type)) return fat::listFatUnusedAreas(devicePath, &message);
  if (isNtfsType(probe.type)) return ntfs::listNtfsUnusedAreas(devicePath, &message);
  message = devicePath + " holds neither a FAT nor an NTFS file system.";
  return std::nullopt;
}

std::optional<std::vector<std::string>> listRootFolder(const std::string& devicePath, const std::string& name,
                                                       bool* present, std::string* error) {
  std::string scratch;
  std::string& message = error != nullptr ? *error : scratch;
  *present = false;
  ProbeResult probe;
  if (probeVolume(devicePath, &probe, &message) != ProbeStatus::Found) {
    // Failed and Nothing both end here. Text already in the message is kept, and the general
    // sentence is used only when there is none.
    if (message.empty()) message = devicePath + " holds no file system.";
    return std::nullopt;
  }
  if (isFatType(probe.type)) return fat::listFatRootFolder(devicePath, name, present, &message);
  if (isNtfsType(probe.type)) return ntfs::listNtfsRootFolder(devicePath, name, present, &message);
  message = devicePath + " holds neither a FAT nor an NTFS file system.";
  return std::nullopt;
}

}  // namespace nullvane
