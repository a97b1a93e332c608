/*
 * Puts a FAT file system behind the general VolumeFiles interface, and offers a lighter way to
 * read only a volume's free space. An opened volume is an adapter that forwards calls to a shared
 * FatFileSystem and flushes it when the adapter is destroyed. The free space query does not open
 * that file system: it parses the boot sector, lets a temporary table count the free clusters and
 * closes the device again.
 */
#include "platform/fat/fat_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/core/device_broker.h"
#include "platform/core/device_size.h"
#include "platform/core/positioned_io.h"
#include "platform/core/unique_fd.h"
#include "platform/fat/fat_file_system.h"
#include "platform/fat/fat_layout.h"
#include "platform/fat/fat_table.h"

namespace nullvane {

namespace {

// Holds no state besides the shared file system, so results and failures are those of the
// FatFileSystem call behind each method.
class FatVolumeFiles final : public VolumeFiles {
 public:
  explicit FatVolumeFiles(std::shared_ptr<fat::FatFileSystem> fs) : fs_(std::move(fs)) {}
  // Files still open keep the volume alive; what is cached is written now
  // all the same, so dropping the volume never loses finished work.
  ~FatVolumeFiles() override { fs_->flush(); }

  bool createDirectory(const std::string& path) override { return fs_->createDirectory(path); }
  bool setAttributes(const std::string& path, uint32_t attributes) override {
    return fs_->setAttributes(path, attributes);
  }
  std::optional<uint32_t> attributes(const std::string& path) override { return fs_->attributes(path); }
  // The shared pointer is passed along with the path so that the created file can share ownership
  // and outlive this adapter.
  std::unique_ptr<FillFile> createFile(const std::string& path) override { return fs_->createFile(fs_, path); }
  std::optional<std::vector<DirEntry>> list(const std::string& directory) override { return fs_->list(directory); }
  bool deleteFile(const std::string& path) override { return fs_->deleteFile(path); }
  bool removeDirectory(const std::string& path) override { return fs_->removeDirectory(path); }
  std::optional<FreeSpace> freeSpace() override { return fs_->freeSpace(); }
  bool flush() override { return fs_->flush(); }
  bool reachesUnusedAreas() const override { return true; }
  std::optional<std::vector<UnusedArea>> unusedAreas() override { return fs_->unusedAreas(); }
  bool eraseUnusedAreas(const uint8_t* block, size_t blockSize) override {
    return fs_->eraseUnusedAreas(block, blockSize);
  }
  std::string mediumPath() const override { return fs_->devicePath(); }
  VolumeFailure lastFailure() const override { return fs_->lastFailure(); }
  std::string mediumChange(bool contentsToo) override { return fs_->mediumChange(contentsToo); }
  DiscardResult discardFreeSpace(const std::vector<ByteRange>& overwritten) override {
    return fs_->discardFreeSpace(overwritten);
  }

  // Not part of VolumeFiles; fatVolumeLastError reaches it by casting back to this class.
  std::string lastError() const { return fs_->lastError(); }

 private:
  std::shared_ptr<fat::FatFileSystem> fs_;
};

}  // namespace

namespace fat {

std::unique_ptr<VolumeFiles> openFatVolumeWith(const std::string& path, const FatOptions& options,
                                               std::string* error) {
  // When opening fails, error is left to FatFileSystem::open to fill and the caller gets a null
  // pointer.
  auto fs = FatFileSystem::open(path, options, error);
  if (!fs) return nullptr;
  return std::make_unique<FatVolumeFiles>(std::move(fs));
}

}  // namespace fat

std::unique_ptr<VolumeFiles> openFatVolume(const std::string& devicePath, std::string* error) {
  return fat::openFatVolumeWith(devicePath, fat::FatOptions{}, error);
}

// Gives nullopt on any failure, without a reason; a caller that needs the message has to open the
// volume instead.
std::optional<FreeSpace> readFatFreeSpace(const std::string& devicePath) {
  // Non-blocking, and judged by what was opened: the path may name a FIFO now.
  // A device the user may not open is read through the job's held
  // descriptor or the broker, as root would read it.
  const UniqueFd file(openVolumeDevice(devicePath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::nullopt;
  const auto deviceBytes = deviceSize(file.get());
  if (!deviceBytes) return std::nullopt;
  const uint64_t size = *deviceBytes;
  // A short read counts as a failure, just like an error. The lambda refers to the local
  // descriptor, which stays open until the function returns.
  auto readAt = [&](uint64_t offset, uint8_t* out, size_t length) {
    size_t got = 0;
    return preadAll(file.get(), offset, out, length, &got) == 0 && got == length;
  };
  uint8_t first[512];
  // The size is tested first, so anything smaller than one 512-byte boot sector is turned away
  // without a read.
  if (size < sizeof first || !readAt(0, first, sizeof first)) return std::nullopt;
  fat::FatLayout layout;
  std::string why;
  if (!fat::parseBootSector(first, sizeof first, size, &layout, &why)) return std::nullopt;
  const uint64_t active = layout.fatOffset(layout.activeFat);
  // The constructor counts the free clusters through this callback, so the reading is done by the
  // time it returns. Offsets are relative to the active copy of the table.
  const fat::FatTable table(layout, [&](uint64_t offset, uint8_t* out, size_t length) {
    return readAt(active + offset, out, length) ? 0 : -EIO;
  });
  // The count is usable only if every table read behind it succeeded.
  if (table.readError() != 0) return std::nullopt;
  FreeSpace space;
  // Widened before multiplying, as the product can exceed 32 bits: 1,000,000 clusters of 32768
  // bytes are 32,768,000,000 bytes.
  space.totalBytes = static_cast<int64_t>(static_cast<uint64_t>(layout.clusterCount) * layout.clusterBytes);
  space.totalFree = static_cast<int64_t>(static_cast<uint64_t>(table.freeCount()) * layout.clusterBytes);
  // No share is held back from the caller here, so both figures are the same.
  space.availableToCaller = space.totalFree;
  return space;
}

std::string fatVolumeLastError(const VolumeFiles& volume) {
  // The pointer form of the cast gives null for a volume of another kind, which then yields an
  // empty string instead of an exception.
  const auto* fat = dynamic_cast<const FatVolumeFiles*>(&volume);
  return fat ? fat->lastError() : std::string();
}

}  // namespace nullvane
