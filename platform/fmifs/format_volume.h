#pragma once
// The work behind the library's entry points, with the drive lookup and the
// tool directories passed in, so it can be driven without the drive table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/pinned_target.h"
#include "platform/fmifs/fmifs.h"
#include "platform/fmifs/volume_target.h"
#include "platform/system/drives.h"

namespace nullvane::fmifs {

struct FmifsEnvironment {
  // The drive behind a root ("E:\"); nullopt when there is none. Asked
  // once, and only when no target is given.
  std::function<std::optional<DriveInfo>(const std::string& root)> findDrive;
  // The drive as its caller confirmed it and holds it open (FormatExTarget):
  // nothing is looked up by the root; every step reaches the volume through
  // `descriptor` (not owned), which must be what `identity` says.
  struct Target {
    int descriptor = -1;
    TargetIdentity identity;
    HeldOpen held;  // how the caller opened it
  };
  std::optional<Target> target;
  // Where mkfs.fat, mkntfs, fsck.fat, ntfsfix and ntfs-3g are looked for.
  std::vector<std::string> toolDirs;
};

// FormatEx: checks everything it can before it writes anything, takes the
// volume for itself (unmounting it), zeroes it unless `quick`, runs the
// tool into a private shadow image whose written extents go onto the volume
// through the library's own descriptor (the tool never opens the volume by
// a name that could lead elsewhere by then), probes the result, mounts the
// volume again if it was mounted, and ends every call with exactly one
// FMIFS_DONE. Without env.target the drive is looked up once and opened at
// once; from then on it is known by that descriptor only.
void formatVolume(const char* root, uint32_t media, const char* fileSystem, const char* label,
                  int32_t quick, uint32_t clusterSize, FmifsCallback callback, const FmifsEnvironment& env);

// Chkdsk: runs fsck.fat or ntfsfix on an unmounted volume, read-only unless
// `repair`; its lines become FMIFS_OUTPUT, its exit status the FMIFS_DONE flag.
void checkVolume(const char* root, const char* fileSystem, bool repair, FmifsCallback callback,
                 const FmifsEnvironment& env);

// The root text as the library accepts it: "E:" or "E:\" with an upper-case
// letter; anything else is refused before a drive is looked up.
bool isDriveRoot(const std::string& root);

// The service's in-use test for a drive: nullopt when the volume can be
// taken exclusively (its mounts are back in place afterwards); else why not,
// including every reason FormatEx would refuse it for.
std::optional<TargetProblem> testDriveInUse(const DriveInfo& drive, const std::string& name,
                                            const std::vector<std::string>& toolDirs, std::string* remountNote);

}  // namespace nullvane::fmifs
