/*
 * Answers the component's questions about a volume by turning a drive table entry into a RawVolume
 * and later using its fields to reach the device or the mount point. Opening goes through the
 * source path, geometry through the mount point, and volume facts through a second look at the
 * table.
 */
#include "viewer/system/system_volume_source.h"

#include <sys/statvfs.h>

#include "platform/system/raw_disk.h"

namespace nullvane {
namespace {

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

std::optional<RawVolume> SystemVolumeSource::findVolume(char letter) {
  auto drive = table_.find(letter);
  if (!drive) return std::nullopt;
  RawVolume volume;
  volume.letter = drive->letter;
  volume.source = drive->source;
  volume.mountPoint = drive->mountPoint;
  return volume;
}

std::optional<VolumeInformation> SystemVolumeSource::volumeInformation(const RawVolume& volume) {
  // RawVolume carries only part of the table entry, so the letter is looked up again; a drive that
  // has gone since it was bound yields nullopt.
  auto drive = table_.find(volume.letter);
  if (!drive) return std::nullopt;
  return queryVolumeInformation(*drive);
}

std::unique_ptr<RawReader> SystemVolumeSource::openVolume(const RawVolume& volume, std::string* error) {
  if (volume.source.empty()) {
    if (error) *error = "the drive has no device.";
    return nullptr;
  }
  auto disk = RawDisk::open(volume.source, error);
  if (!disk) return nullptr;
  return std::make_unique<RawDiskReader>(std::move(disk));
}

std::optional<MountedGeometry> SystemVolumeSource::mountedGeometry(const RawVolume& volume) {
  if (volume.mountPoint.empty()) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(volume.mountPoint.c_str(), &st) != 0) return std::nullopt;
  MountedGeometry g;
  // statvfs counts f_blocks in units of f_frsize, so that size must go with the count; f_bsize
  // stands in only when f_frsize is zero.
  g.blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
  g.blocks = st.f_blocks;
  return g;
}

}  // namespace nullvane
