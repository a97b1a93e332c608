#include "format/format_volumes.h"

#include "platform/fmifs/format_volume.h"
#include "platform/fmifs/tool_process.h"
#include "platform/system/system_platform.h"
#include "platform/system/system_snapshot.h"

namespace nullvane {

namespace {

// A root the volume queries accept: "E:" or "E:\", as the system's queries
// take only a volume root and not a path below it.
std::optional<char> rootLetter(const std::string& root) {
  if (root.size() != 2 && root.size() != 3) return std::nullopt;
  if (root.size() == 3 && root[2] != '\\') return std::nullopt;
  return driveLetterOfRoot(root);
}

}  // namespace

// One snapshot for every query made while it lives, and one refresh of the
// table: the queries before a format ask about one volume five times in a
// few milliseconds, and each look costs a scan of every block device.
class SystemFormatVolumes::SystemLook final : public FormatVolumes::Look {
 public:
  explicit SystemLook(SystemFormatVolumes& owner) : owner_(owner), outer_(owner.look_), outerRefreshed_(owner.lookRefreshed_) {
    owner_.look_ = this;
    owner_.lookRefreshed_ = false;
  }
  ~SystemLook() override {
    owner_.look_ = outer_;
    owner_.lookRefreshed_ = outerRefreshed_;
  }
  SystemLook(const SystemLook&) = delete;
  SystemLook& operator=(const SystemLook&) = delete;

 private:
  SystemFormatVolumes& owner_;
  SystemLook* outer_;
  bool outerRefreshed_;
  SnapshotScope scope_;
};

std::unique_ptr<FormatVolumes::Look> SystemFormatVolumes::lookOnce() { return std::make_unique<SystemLook>(*this); }

std::optional<SnapshotScope> SystemFormatVolumes::lookUnlessOpen() const {
  // A scope of its own inside an open look would look again.
  if (look_) return std::nullopt;
  return std::optional<SnapshotScope>(std::in_place);
}

void SystemFormatVolumes::refreshTable() {
  if (look_ && lookRefreshed_) return;
  table_.refresh();
  if (look_) lookRefreshed_ = true;
}

SystemFormatVolumes::SystemFormatVolumes(DriveTable& table, std::vector<std::string> toolDirs)
    : table_(table), toolDirs_(toolDirs.empty() ? fmifs::systemToolDirs() : std::move(toolDirs)) {}

std::optional<DriveInfo> SystemFormatVolumes::driveOf(char letter) {
  refreshTable();
  auto drive = table_.find(letter);
  if (drive && pinned_ && pinned_->identity().kind != TargetIdentity::Kind::Directory) drive->source = pinned_->path();
  return drive;
}

std::optional<VolumeInformation> SystemFormatVolumes::volumeInformation(const std::string& root) {
  auto letter = rootLetter(root);
  if (!letter) return std::nullopt;
  const auto scope = lookUnlessOpen();  // the refresh and the query look once
  auto drive = driveOf(*letter);
  if (!drive) return std::nullopt;
  return queryVolumeInformation(*drive);
}

int64_t SystemFormatVolumes::totalBytes(char letter) {
  const auto scope = lookUnlessOpen();  // the refresh and the query look once
  auto drive = driveOf(letter);
  if (!drive) return -1;
  auto space = queryFreeSpace(*drive);
  return space ? space->totalBytes : -1;
}

int64_t SystemFormatVolumes::freeBytesAvailable(const std::string& root) {
  auto letter = rootLetter(root);
  if (!letter) return -1;
  const auto scope = lookUnlessOpen();  // the refresh and the query look once
  auto drive = driveOf(*letter);
  if (!drive) return -1;
  auto space = queryFreeSpace(*drive);
  return space ? space->availableToCaller : -1;
}

bool SystemFormatVolumes::openExclusive(char letter, std::string* note) {
  if (note) note->clear();
  auto drive = driveOf(letter);
  if (!drive) return false;
  const std::string name = std::string(1, drive->letter) + ":\\";
  if (drive->systemVolume) {
    if (note) *note = systemVolumeRefusal(name);
    return false;
  }
  auto problem = fmifs::testDriveInUse(*drive, name, toolDirs_, note);
  if (problem && note) *note = problem->message;
  return !problem.has_value();
}

std::string SystemFormatVolumes::unformattableReason(char letter) {
  refreshTable();
  auto drive = table_.find(letter);
  if (!drive || (drive->fsType != "tmpfs" && drive->fsType != "ramfs")) return {};
  // A memory file system has no device under it: there is nothing that a
  // format could write a new file system onto.
  return "Cannot Format a RAM Disk: " + std::string(1, drive->letter) + ":\\ is a " + drive->fsType +
         " RAM disk, which keeps its files in memory and has no device that could be formatted";
}

FormatVolumes& systemFormatVolumes() {
  static SystemFormatVolumes volumes(systemDrives());
  return volumes;
}

}  // namespace nullvane
