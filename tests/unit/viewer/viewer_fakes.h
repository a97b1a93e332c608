#pragma once
// Volumes for the viewer's tests: in memory, or image files made by the
// test, under letters the test chooses. Both answer exactly as a drive table
// would, including a medium that vanishes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "viewer/core/drive_info_rows.h"
#include "viewer/core/raw_volume_source.h"

namespace nullvane::test {

// Bytes in memory; a read past the end is a short read.
class MemoryReader final : public RawReader {
 public:
  MemoryReader(const std::vector<uint8_t>& bytes, uint32_t sectorSize) : bytes_(bytes), sectorSize_(sectorSize) {}
  uint32_t sectorSize() const override { return sectorSize_; }
  uint64_t sizeBytes() const override { return bytes_.size(); }
  bool readAt(uint64_t offset, void* buffer, size_t length, std::string* error) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      if (error) *error = "short read";
      return false;
    }
    std::memcpy(buffer, bytes_.data() + offset, length);
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  uint32_t sectorSize_;
};

// An image file read with pread, as the platform's raw reader does.
class FileReader final : public RawReader {
 public:
  static std::unique_ptr<FileReader> open(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (error) *error = std::strerror(errno);
      return nullptr;
    }
    struct stat st {};
    ::fstat(fd, &st);
    return std::unique_ptr<FileReader>(new FileReader(fd, static_cast<uint64_t>(st.st_size)));
  }
  ~FileReader() override { ::close(fd_); }
  uint32_t sectorSize() const override { return 512; }
  uint64_t sizeBytes() const override { return size_; }
  bool readAt(uint64_t offset, void* buffer, size_t length, std::string* error) const override {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (error) *error = n < 0 ? std::strerror(errno) : "short read";
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

struct FakeVolume {
  FakeVolume() = default;
  FakeVolume(std::vector<uint8_t> bytes_, std::string imagePath_, std::optional<VolumeInformation> information_,
             uint32_t sectorSize_ = 512, std::optional<MountedGeometry> mounted_ = std::nullopt)
      : bytes(std::move(bytes_)),
        imagePath(std::move(imagePath_)),
        information(std::move(information_)),
        sectorSize(sectorSize_),
        mounted(mounted_) {}

  std::vector<uint8_t> bytes;  // in memory, unless `imagePath` is set
  std::string imagePath;
  std::optional<VolumeInformation> information;
  uint32_t sectorSize = 512;
  std::optional<MountedGeometry> mounted;
  bool vanished = false;  // the medium is gone: opening fails
};

class FakeVolumeSource final : public RawVolumeSource {
 public:
  FakeVolume& add(char letter, FakeVolume volume) { return volumes_[letter] = std::move(volume); }
  FakeVolume& at(char letter) { return volumes_.at(letter); }
  int opens() const { return opens_; }
  int lookups() const { return lookups_; }

  std::optional<RawVolume> findVolume(char letter) override {
    ++lookups_;
    auto it = volumes_.find(letter);
    if (it == volumes_.end()) return std::nullopt;
    RawVolume v;
    v.letter = letter;
    v.source = std::string(1, letter);
    v.mountPoint = it->second.mounted ? "/mnt" : "";
    return v;
  }
  std::optional<VolumeInformation> volumeInformation(const RawVolume& volume) override {
    ++probes_;
    auto it = volumes_.find(volume.letter);
    if (it == volumes_.end() || it->second.vanished) return std::nullopt;
    return it->second.information;
  }
  int probes() const { return probes_; }
  std::unique_ptr<RawReader> openVolume(const RawVolume& volume, std::string* error) override {
    ++opens_;
    auto it = volumes_.find(volume.source.empty() ? 0 : volume.source[0]);
    if (it == volumes_.end() || it->second.vanished) {
      if (error) *error = "No medium found";
      return nullptr;
    }
    if (!it->second.imagePath.empty()) return FileReader::open(it->second.imagePath, error);
    return std::make_unique<MemoryReader>(it->second.bytes, it->second.sectorSize);
  }
  std::optional<MountedGeometry> mountedGeometry(const RawVolume& volume) override {
    auto it = volumes_.find(volume.source.empty() ? 0 : volume.source[0]);
    if (it == volumes_.end()) return std::nullopt;
    return it->second.mounted;
  }

 private:
  std::map<char, FakeVolume> volumes_;
  int opens_ = 0;
  int lookups_ = 0;
  int probes_ = 0;
};

// The information panel as a list.
class RecordingRows final : public DriveInfoRows {
 public:
  void ClearDriveInfo() override {
    rows.clear();
    ++clears;
  }
  void AddDriveInfo(const std::string& caption, const std::string& value) override {
    rows.emplace_back(caption, value);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  int clears = 0;
};

// Little-endian stores into a boot sector under construction.
inline void put8(std::vector<uint8_t>& s, size_t at, uint8_t v) { s[at] = v; }
inline void put16(std::vector<uint8_t>& s, size_t at, uint16_t v) {
  s[at] = static_cast<uint8_t>(v);
  s[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(std::vector<uint8_t>& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putText(std::vector<uint8_t>& s, size_t at, const std::string& text) {
  std::memcpy(s.data() + at, text.data(), text.size());
}

// A FAT16-shaped volume of `totalSectors` 512-byte sectors, one sector per
// cluster, every sector stamped with its own number at offset 500 so a test
// can tell which cluster it was shown. `inSixteenBits` stores the size only
// in the 16-bit count, as small FAT12/16 volumes do.
inline std::vector<uint8_t> stampedFatVolume(uint32_t totalSectors, bool inSixteenBits) {
  std::vector<uint8_t> v(size_t{totalSectors} * 512, 0);
  for (uint32_t i = 0; i < totalSectors; ++i) put32(v, size_t{i} * 512 + 500, i);
  putText(v, 3, "MSWIN4.1");
  put16(v, 11, 512);
  put8(v, 13, 1);
  put16(v, 14, 1);
  put8(v, 16, 2);
  put16(v, 17, 512);  // 32 root-directory sectors
  put8(v, 21, 0xF8);
  put16(v, 22, 16);
  if (inSixteenBits) {
    put16(v, 19, static_cast<uint16_t>(totalSectors));
  } else {
    put32(v, 32, totalSectors);
  }
  v[510] = 0x55;
  v[511] = 0xAA;
  return v;
}

// An NTFS-shaped volume: `sectors` of 512 bytes in the image, `countedSectors`
// in the boot sector, `sectorsPerCluster` as stored.
inline std::vector<uint8_t> stampedNtfsVolume(uint32_t sectors, uint64_t countedSectors, uint8_t sectorsPerCluster) {
  std::vector<uint8_t> v(size_t{sectors} * 512, 0);
  for (uint32_t i = 0; i < sectors; ++i) put32(v, size_t{i} * 512 + 500, i);
  putText(v, 3, "NTFS    ");
  put16(v, 11, 512);
  put8(v, 13, sectorsPerCluster);
  put8(v, 21, 0xF8);
  put64(v, 40, countedSectors);
  put64(v, 48, 4);
  put64(v, 56, 2);
  put32(v, 64, 0xF6);
  put32(v, 68, 1);
  v[510] = 0x55;
  v[511] = 0xAA;
  return v;
}

// The stamp of the cluster shown, for one-sector clusters.
inline std::optional<uint32_t> stampOf(const std::vector<uint8_t>& cluster) {
  if (cluster.size() < 504) return std::nullopt;
  return static_cast<uint32_t>(cluster[500]) | (static_cast<uint32_t>(cluster[501]) << 8) |
         (static_cast<uint32_t>(cluster[502]) << 16) | (static_cast<uint32_t>(cluster[503]) << 24);
}

}  // namespace nullvane::test
