#pragma once
// TRawDiskAccessComponent: reads whole clusters of one volume, never writes.
//
// Binding a letter (setLogicalDrive) asks the machine anew where the volume
// lives and reads its geometry: from the boot sector when it is a FAT, exFAT
// or NTFS one that passes validation, else from statvfs for a mounted file
// system, else one sector per cluster over the whole device, so the raw bytes
// of any volume that opens can still be viewed. The identity (label, serial,
// file-system name) is probed anew at the first question after each binding:
// a probe costs milliseconds, and a cluster read, run at every tracked
// position of a dragged thumb, never asks. Every read opens the volume, reads
// and closes it again; nothing is kept from one binding to the next.

#include <cstdint>
#include <string>
#include <vector>

#include "viewer/core/raw_volume_source.h"

namespace nullvane {

class TRawDiskAccessComponent {
 public:
  enum Status : int {
    StatusNotRead = 0,
    StatusNoDrive = 1,      // no letter bound, or the letter names no drive
    StatusOpenFailed = 2,   // the volume could not be opened (vanished, no rights)
    StatusNoGeometry = 3,   // nothing tells how large a cluster is
    StatusReadFailed = 4,   // a read error, or the cluster lies past the end
    StatusOk = 9999,
  };

  explicit TRawDiskAccessComponent(RawVolumeSource& source) : source_(source) {}
  TRawDiskAccessComponent(const TRawDiskAccessComponent&) = delete;
  TRawDiskAccessComponent& operator=(const TRawDiskAccessComponent&) = delete;

  // Either case; a letter that names no drive leaves the component unbound.
  void setLogicalDrive(char letter);
  char LogicalDrive() const { return letter_; }  // upper case, 0 when unbound
  bool Bound() const { return bound_; }

  uint32_t SectorSize() const { return sectorSize_; }
  uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }
  uint32_t ClusterSize() const { return clusterSize_; }
  // Clusters the system counts on the volume; 0 when it reports none.
  int64_t TotalClusters() const { return totalClusters_; }

  const std::string& VolumeName();
  uint64_t SerialNumber();
  const std::string& FileSystem();

  // Refuses (false, the previous number kept) a number below 0 or above TotalClusters.
  bool setClusterNumber(int64_t number);
  int64_t ClusterNumber() const { return clusterNumber_; }
  // Clusters per transfer, at least 1.
  void setClusterCount(uint32_t count) { clusterCount_ = count == 0 ? 1 : count; }
  uint32_t ClusterCount() const { return clusterCount_; }

  // ClusterCount clusters from ClusterNumber into DiskBufferStream.
  void ReadDrive();
  int StatusCode() const { return status_; }
  // What went wrong, in words a user understands; empty after a good read.
  const std::string& StatusText() const { return statusText_; }
  // Exactly the bytes of the last good read; empty after a failed one.
  const std::vector<uint8_t>& DiskBufferStream() const { return buffer_; }

  // `count` sectors from `firstSector`, in sectors of the size the volume
  // reports (at least 512 bytes); true only when every byte was read.
  bool ReadSectors(uint64_t firstSector, uint32_t count, std::vector<uint8_t>& out, std::string* error);

 private:
  void fail(Status status, std::string text);
  void loadIdentity();

  RawVolumeSource& source_;
  RawVolume volume_;
  char letter_ = 0;
  bool bound_ = false;
  uint32_t sectorSize_ = 0;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t clusterSize_ = 0;
  int64_t totalClusters_ = 0;
  bool identityLoaded_ = false;
  std::string volumeName_;
  uint64_t serialNumber_ = 0;
  std::string fileSystem_;
  int64_t clusterNumber_ = 0;
  uint32_t clusterCount_ = 1;
  int status_ = StatusNotRead;
  std::string statusText_;
  std::vector<uint8_t> buffer_;
  std::string unavailable_;  // why the volume could not be opened when bound
};

}  // namespace nullvane
