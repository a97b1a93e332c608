#include "platform/fat/fat_volume.h"

#include "platform/fat/fat_file_system.h"

namespace nullvane {

namespace {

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
  VolumeFailure lastFailure() const override { return fs_->lastFailure(); }

  std::string lastError() const { return fs_->lastError(); }

 private:
  std::shared_ptr<fat::FatFileSystem> fs_;
};

}  // namespace

namespace fat {

std::unique_ptr<VolumeFiles> openFatVolumeWith(const std::string& path, const FatOptions& options,
                                               std::string* error) {
  auto fs = FatFileSystem::open(path, options, error);
  if (!fs) return nullptr;
  return std::make_unique<FatVolumeFiles>(std::move(fs));
}

}  // namespace fat

std::unique_ptr<VolumeFiles> openFatVolume(const std::string& devicePath, std::string* error) {
  return fat::openFatVolumeWith(devicePath, fat::FatOptions{}, error);
}

std::string fatVolumeLastError(const VolumeFiles& volume) {
  const auto* fat = dynamic_cast<const FatVolumeFiles*>(&volume);
  return fat ? fat->lastError() : std::string();
}

}  // namespace nullvane
