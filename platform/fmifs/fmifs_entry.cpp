// The exported face of libnullvane_fmifs.so: FormatEx, FormatExTarget and
// Chkdsk, looked up by name by the format service. FormatEx and Chkdsk read
// the drive table afresh from the user's hive, so the root means what the
// drive list shows now; FormatExTarget looks nothing up.

#include <type_traits>

#include "platform/fmifs/format_volume.h"
#include "platform/fmifs/tool_process.h"
#include "platform/system/drives.h"
#include "platform/hive/hive.h"
#ifdef NULLVANE_HAVE_UDISKS_MODULE
#include "platform/udisks/udisks_module.h"
#endif

namespace {

nullvane::fmifs::FmifsEnvironment systemEnvironment() {
#ifdef NULLVANE_HAVE_UDISKS_MODULE
  // As a user only; root's call loads nothing, and so no Qt.
  nullvane::installUdisksModuleBroker();
#endif
  nullvane::fmifs::FmifsEnvironment env;
  env.toolDirs = nullvane::fmifs::systemToolDirs();
  env.findDrive = [](const std::string& root) -> std::optional<nullvane::DriveInfo> {
    const std::string path = nullvane::HiveRegistry::defaultPath();
    if (path.empty()) return std::nullopt;  // no settings of this user's: no drives but the system's
    nullvane::HiveRegistry hive(path);
    nullvane::DriveTable table(hive);  // scans as it is made
    return table.findRoot(root);
  };
  return env;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void FormatEx(const char* DriveRoot, uint32_t MediaFlag, const char* Format,
                                                     const char* Label, int32_t QuickFormat, uint32_t ClusterSize,
                                                     FmifsCallback Callback) {
  nullvane::fmifs::formatVolume(DriveRoot, MediaFlag, Format, Label, QuickFormat, ClusterSize, Callback,
                                systemEnvironment());
}

__attribute__((visibility("default"))) void FormatExTarget(const char* DriveRoot, const FmifsTarget* Target,
                                                           uint32_t MediaFlag, const char* Format, const char* Label,
                                                           int32_t QuickFormat, uint32_t ClusterSize,
                                                           FmifsCallback Callback) {
  nullvane::fmifs::FmifsEnvironment env = systemEnvironment();
  nullvane::fmifs::FmifsEnvironment::Target target;
  if (Target && Target->StructSize >= sizeof(FmifsTarget)) {
    target.descriptor = Target->Descriptor;
    target.identity.kind = Target->Kind == kFmifsTargetBlock  ? nullvane::TargetIdentity::Kind::Block
                           : Target->Kind == kFmifsTargetFile ? nullvane::TargetIdentity::Kind::File
                                                              : nullvane::TargetIdentity::Kind::None;
    target.identity.device = Target->Device;
    target.identity.inode = Target->Inode;
    target.identity.sizeBytes = Target->SizeBytes;
    target.held.exclusive = (Target->Held & kFmifsHeldExclusive) != 0;
    target.held.brokered = (Target->Held & kFmifsHeldBrokered) != 0;
  }
  env.target = std::move(target);
  nullvane::fmifs::formatVolume(DriveRoot, MediaFlag, Format, Label, QuickFormat, ClusterSize, Callback, env);
}

__attribute__((visibility("default"))) void Chkdsk(const char* DriveRoot, const char* Format, int32_t CorrectErrors,
                                                   int32_t /*Verbose*/, int32_t /*CheckOnlyIfDirty*/,
                                                   int32_t /*ScanDrive*/, void* /*Reserved1*/, void* /*Reserved2*/,
                                                   FmifsCallback Callback) {
  nullvane::fmifs::checkVolume(DriveRoot, Format, CorrectErrors != 0, Callback, systemEnvironment());
}

}  // extern "C"

// The signatures above must stay those the service resolves.
static_assert(std::is_same_v<decltype(&FormatEx), FormatExProc>);
static_assert(std::is_same_v<decltype(&Chkdsk), ChkdskProc>);
static_assert(std::is_same_v<decltype(&FormatExTarget), FormatExTargetProc>);
