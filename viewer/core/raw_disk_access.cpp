/*
 * Binds a drive letter to a volume, works out its cluster geometry and reads byte ranges through a
 * reader opened for each operation. setLogicalDrive must come first, since it sets the cluster
 * size and the upper limit that setClusterNumber and ReadDrive depend on. ReadDrive leaves its
 * result in the buffer, status and text together, while ReadSectors reports only through its own
 * arguments.
 */
#include "viewer/core/raw_disk_access.h"

#include <algorithm>
#include <limits>

#include "platform/core/ascii_case.h"
#include "viewer/core/boot_sector.h"

namespace nullvane {
namespace {

constexpr uint32_t kMinSectorSize = 512;
// One transfer never exceeds what a cluster of the largest supported size needs.
constexpr uint64_t kMaxTransfer = 32u * 1024 * 1024;

std::string driveText(char letter) { return std::string(1, letter) + ":"; }

}  // namespace

// Clears the buffer along with setting the status, so bytes of an earlier cluster never stand
// beside a failure.
void TRawDiskAccessComponent::fail(Status status, std::string text) {
  status_ = status;
  statusText_ = std::move(text);
  buffer_.clear();
}

// Everything learned about the previous volume is reset before the letter is checked, so an early
// return leaves no old geometry or identity behind. Only the count given to setClusterCount
// carries over to the new drive.
void TRawDiskAccessComponent::setLogicalDrive(char letter) {
  letter = asciiUpper(letter);
  volume_ = RawVolume{};
  letter_ = 0;
  bound_ = false;
  sectorSize_ = sectorsPerCluster_ = clusterSize_ = 0;
  totalClusters_ = 0;
  identityLoaded_ = false;
  volumeName_.clear();
  serialNumber_ = 0;
  fileSystem_.clear();
  clusterNumber_ = 0;
  buffer_.clear();
  status_ = StatusNotRead;
  statusText_.clear();
  unavailable_.clear();

  if (letter < 'A' || letter > 'Z') {
    fail(StatusNoDrive, "No drive is selected.");
    return;
  }
  auto volume = source_.findVolume(letter);
  if (!volume) {
    fail(StatusNoDrive, "There is no drive " + driveText(letter) + ".");
    return;
  }
  volume_ = std::move(*volume);
  // The drive counts as bound before it is opened. If the open fails, its identity can still be
  // asked for, and ReadDrive repeats the reason stored in unavailable_ instead of trying again.
  letter_ = letter;
  bound_ = true;

  std::string error;
  auto reader = source_.openVolume(volume_, &error);
  if (!reader) {
    unavailable_ = "Drive " + driveText(letter) + " could not be opened: " + error;
    fail(StatusOpenFailed, unavailable_);
    return;
  }
  // The floor of 512 also keeps the divisions by the sector size below from dividing by zero.
  sectorSize_ = reader->sectorSize() < kMinSectorSize ? kMinSectorSize : reader->sectorSize();

  std::vector<uint8_t> sector(sectorSize_);
  // A failed read and an unrecognised sector both fall through to the mounted geometry; neither
  // sets a failure status.
  if (reader->readAt(0, sector.data(), sector.size(), &error)) {
    if (auto g = viewer::detectBootGeometry(sector)) {
      sectorsPerCluster_ = g->sectorsPerCluster;
      clusterSize_ = g->clusterSize;
      // Clusters are counted from the volume's first byte, so the reserved
      // sectors and the FATs before the data area hold clusters too: every
      // whole cluster of the device or image is reachable (numbers up to
      // TotalClusters are read, so it is the last one's), not only as many
      // as the data area counts.
      totalClusters_ = std::max(static_cast<int64_t>(g->totalClusters),
                                static_cast<int64_t>(reader->sizeBytes() / clusterSize_) - 1);
      return;
    }
  }
  if (auto m = source_.mountedGeometry(volume_);
      m && m->blockSize >= kMinSectorSize && m->blockSize <= kMaxTransfer && m->blocks > 0 &&
      m->blocks <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    // The limits just tested make both casts lossless and let a single cluster fit in one
    // transfer. A block size of 4096 on 512-byte sectors gives 8 sectors per cluster.
    clusterSize_ = static_cast<uint32_t>(m->blockSize);
    sectorsPerCluster_ = clusterSize_ / sectorSize_;
    totalClusters_ = static_cast<int64_t>(m->blocks);
    return;
  }
  // Neither a boot sector we trust nor a mounted file system: one sector per
  // cluster over the whole device still shows every raw byte.
  clusterSize_ = sectorSize_;
  sectorsPerCluster_ = 1;
  totalClusters_ = static_cast<int64_t>(reader->sizeBytes() / sectorSize_);
}

void TRawDiskAccessComponent::loadIdentity() {
  if (identityLoaded_) return;
  // Set before the query, so a probe that finds nothing is not repeated until the next
  // setLogicalDrive.
  identityLoaded_ = true;
  if (!bound_) return;
  if (auto info = source_.volumeInformation(volume_)) {
    volumeName_ = info->label;
    serialNumber_ = info->serial;
    fileSystem_ = info->fileSystemName;
  }
}

const std::string& TRawDiskAccessComponent::VolumeName() {
  loadIdentity();
  return volumeName_;
}

uint64_t TRawDiskAccessComponent::SerialNumber() {
  loadIdentity();
  return serialNumber_;
}

const std::string& TRawDiskAccessComponent::FileSystem() {
  loadIdentity();
  return fileSystem_;
}

bool TRawDiskAccessComponent::setClusterNumber(int64_t number) {
  if (number < 0 || number > totalClusters_) return false;
  clusterNumber_ = number;
  return true;
}

// Runs the checks that need no device first, then opens the volume and tests the range against its
// present size. Every early exit goes through fail, so the buffer holds either one complete
// transfer or nothing.
void TRawDiskAccessComponent::ReadDrive() {
  if (!bound_) {
    fail(StatusNoDrive, letter_ ? "There is no drive " + driveText(letter_) + "." : "No drive is selected.");
    return;
  }
  if (!unavailable_.empty()) {
    fail(StatusOpenFailed, unavailable_);
    return;
  }
  if (clusterSize_ == 0) {
    fail(StatusNoGeometry, "The cluster size of drive " + driveText(letter_) + " is not known.");
    return;
  }
  // Widened to 64 bits before multiplying, so a large cluster count cannot wrap and slip under the
  // limit. With 4096-byte clusters the limit allows 8192 clusters in one read.
  const uint64_t length = uint64_t{clusterSize_} * clusterCount_;
  if (length > kMaxTransfer) {
    fail(StatusReadFailed, "Too many clusters asked for in one read.");
    return;
  }
  const uint64_t cluster = static_cast<uint64_t>(clusterNumber_);
  // Dividing here keeps the multiplication that forms the offset from wrapping; the cluster size
  // is known to be non-zero by now.
  if (cluster > std::numeric_limits<uint64_t>::max() / clusterSize_) {
    fail(StatusReadFailed, "Cluster " + std::to_string(clusterNumber_) + " lies past the end of the volume.");
    return;
  }
  std::string error;
  auto reader = source_.openVolume(volume_, &error);
  if (!reader) {
    fail(StatusOpenFailed, "Drive " + driveText(letter_) + " could not be opened: " + error);
    return;
  }
  const uint64_t offset = cluster * clusterSize_;
  // Comparing with the space left avoids adding offset and length. On a 10000-byte volume with
  // 4096-byte clusters, cluster 2 starts at 8192 with 1808 bytes left, so it is refused.
  if (offset > reader->sizeBytes() || length > reader->sizeBytes() - offset) {
    fail(StatusReadFailed, "Cluster " + std::to_string(clusterNumber_) + " lies past the end of drive " +
                               driveText(letter_) + ".");
    return;
  }
  // Read into a local vector, so a partly filled transfer never reaches buffer_.
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (!reader->readAt(offset, data.data(), data.size(), &error)) {
    fail(StatusReadFailed, "Cluster " + std::to_string(clusterNumber_) + " of drive " + driveText(letter_) +
                               " could not be read: " + error);
    return;
  }
  buffer_ = std::move(data);
  status_ = StatusOk;
  statusText_.clear();
}

// Leaves the cluster number, status and buffer as they were, so it can be called between cluster
// reads. `out` is emptied at once and filled only after a complete read.
bool TRawDiskAccessComponent::ReadSectors(uint64_t firstSector, uint32_t count, std::vector<uint8_t>& out,
                                          std::string* error) {
  out.clear();
  if (!bound_) {
    if (error) *error = "No drive is selected.";
    return false;
  }
  auto reader = source_.openVolume(volume_, error);
  if (!reader) return false;
  // Taken from the reader just opened, not from the size stored at binding.
  const uint64_t sectorSize = reader->sectorSize() < kMinSectorSize ? kMinSectorSize : reader->sectorSize();
  // Both factors fit in 32 bits, so the 64-bit product cannot overflow.
  const uint64_t length = sectorSize * count;
  // The division guards the offset computed below; whether the range ends inside the volume is
  // left to readAt.
  if (count == 0 || length > kMaxTransfer || firstSector > std::numeric_limits<uint64_t>::max() / sectorSize) {
    if (error) *error = "The sectors asked for lie outside the volume.";
    return false;
  }
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (!reader->readAt(firstSector * sectorSize, data.data(), data.size(), error)) return false;
  out = std::move(data);
  return true;
}

}  // namespace nullvane
