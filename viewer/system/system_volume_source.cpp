/*
 * Resolves drive letters through the drive table and keeps at most one block device open between
 * calls. findVolume opens or reuses that descriptor and hands out its path as the volume's source;
 * the later calls for information and readers pass that source through sourceOf, which tells
 * whether it still stands for the held device. Selecting another drive, or a letter the table
 * lacks, gives the descriptor up.
 */
#include "viewer/system/system_volume_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/core/device_broker.h"
#include "platform/core/pinned_target.h"

#include "platform/system/raw_disk.h"

namespace nullvane {
namespace {

// Owns the RawDisk for as long as the reader lives and forwards each call to it.
class RawDiskReader final : public RawReader {
 public:
  explicit RawDiskReader(std::unique_ptr<RawDisk> disk) : disk_(std::move(disk)) {}
  uint32_t sectorSize() const override { return disk_->sectorSize(); }
  uint64_t sizeBytes() const override { return disk_->sizeBytes(); }
  bool readAt(uint64_t offset, void* buffer, size_t length, std::string* error) const override {
    return disk_->readAt(offset, buffer, length, error);
  }

 private:
  std::unique_ptr<RawDisk> disk_;
};

}  // namespace

SystemVolumeSource::~SystemVolumeSource() { release(); }

void SystemVolumeSource::release() {
  // Forgotten before it is closed, because the system may give the same number to the next file
  // opened.
  if (held_) forgetHeldDescriptor(held_.get());
  held_.reset();
  heldLetter_ = 0;
  heldSource_.clear();
}

// A result of -1 is no error for findVolume, which then keeps the drive's own path. An image in a
// regular file always ends that way, as only block devices are held.
int SystemVolumeSource::heldFor(char letter, const std::string& source) {
  struct stat named {};
  if (source.empty() || ::stat(source.c_str(), &named) != 0 || !S_ISBLK(named.st_mode)) {
    release();
    return -1;
  }
  // Still the device that was opened: the same drive, path and device number.
  struct stat opened {};
  // The device number is compared as well as the path, since a path can come to name a different
  // device while the old one is still open.
  if (held_ && letter == heldLetter_ && source == heldSource_ && ::fstat(held_.get(), &opened) == 0 &&
      opened.st_rdev == named.st_rdev) {
    return held_.get();
  }
  release();
  bool brokered = false;
  UniqueFd fd(openVolumeDevice(source, O_RDONLY | O_NONBLOCK | O_NOCTTY, &brokered));
  // Not opened: each read below opens for itself and says why it could not.
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != named.st_rdev) {
    return -1;
  }
  held_ = std::move(fd);
  heldLetter_ = letter;
  heldSource_ = source;
  noteHeldDescriptor(held_.get(), HeldOpen{false, brokered});
  return held_.get();
}

std::optional<RawVolume> SystemVolumeSource::findVolume(char letter) {
  auto drive = table_.find(letter);
  if (!drive) {
    release();
    return std::nullopt;
  }
  RawVolume volume;
  volume.letter = drive->letter;
  volume.source = drive->source;
  volume.mountPoint = drive->mountPoint;
  if (const int fd = heldFor(drive->letter, drive->source); fd >= 0) volume.source = descriptorPath(fd);
  return volume;
}

std::optional<VolumeInformation> SystemVolumeSource::volumeInformation(const RawVolume& volume) {
  auto drive = table_.find(volume.letter);
  if (!drive) return std::nullopt;
  // The table's entry is a fresh lookup, so the source chosen for this volume is put back into it
  // before the query.
  drive->source = sourceOf(volume);
  return queryVolumeInformation(*drive);
}

// Ordinary paths pass unchanged. If C was found through descriptor 7 and D is selected afterwards,
// 7 may be closed or reused, so C's volume falls back to the path in the drive table; the result
// is empty if the letter has gone.
std::string SystemVolumeSource::sourceOf(const RawVolume& volume) const {
  if (descriptorOfPath(volume.source) < 0) return volume.source;
  // A volume found before another drive was selected names a descriptor
  // given up since: its drive's own source then.
  if (held_ && volume.letter == heldLetter_ && volume.source == descriptorPath(held_.get())) return volume.source;
  const auto drive = table_.find(volume.letter);
  return drive ? drive->source : std::string();
}

std::unique_ptr<RawReader> SystemVolumeSource::openVolume(const RawVolume& volume, std::string* error) {
  const std::string source = sourceOf(volume);
  if (source.empty()) {
    if (error) *error = "the drive has no device.";
    return nullptr;
  }
  auto disk = RawDisk::open(source, error);
  if (!disk) return nullptr;
  return std::make_unique<RawDiskReader>(std::move(disk));
}

std::optional<MountedGeometry> SystemVolumeSource::mountedGeometry(const RawVolume& volume) {
  if (volume.mountPoint.empty()) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(volume.mountPoint.c_str(), &st) != 0) return std::nullopt;
  MountedGeometry g;
  // statvfs counts f_blocks in units of f_frsize, so f_bsize serves only when that field is zero.
  g.blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
  g.blocks = st.f_blocks;
  return g;
}

}  // namespace nullvane
