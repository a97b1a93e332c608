#pragma once
// One open FAT12/16/32 volume: the allocation table and the directories it
// has read, kept in memory and written back on flush, and the files open on
// it. Everything the volume writes passes the bounds of the structure it
// belongs to. One lock guards the whole state, so the job's worker thread and
// the window thread may take turns on it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/medium_watch.h"
#include "platform/core/volume_files.h"
#include "platform/fat/fat_device.h"
#include "platform/fat/fat_dirent.h"
#include "platform/fat/fat_layout.h"
#include "platform/fat/fat_table.h"

namespace nullvane::fat {

struct FatOptions {
  // Bytes of file data gathered in memory before they go to the device in
  // one write; a multiple of FatDevice::kDirectAlignment. A window that
  // stays in the processor's cache copies fastest.
  size_t writeWindowBytes = 1u << 20;
  // O_DIRECT data writes: on block devices by default, where they took a
  // fifth to a third less time than streamed buffered writes and almost no
  // kernel time (a loop device over a disk file or over tmpfs, bench/fat);
  // image files stream buffered, which measured faster on disk images and
  // no slower on tmpfs.
  FatDirectIo directIo = FatDirectIo::BlockDevices;
};

// FAT files end at 4 GiB - 1: the size field has 32 bits.
inline constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

struct OpenFileState;

// openFatVolume with options other than the defaults (tests, benchmarks).
std::unique_ptr<VolumeFiles> openFatVolumeWith(const std::string& path, const FatOptions& options,
                                               std::string* error);

class FatFileSystem {
 public:
  static std::shared_ptr<FatFileSystem> open(const std::string& path, const FatOptions& options, std::string* error);
  ~FatFileSystem();
  FatFileSystem(const FatFileSystem&) = delete;
  FatFileSystem& operator=(const FatFileSystem&) = delete;

  bool createDirectory(const std::string& path);
  bool setAttributes(const std::string& path, uint32_t attributes);
  std::optional<uint32_t> attributes(const std::string& path);
  std::unique_ptr<FillFile> createFile(const std::shared_ptr<FatFileSystem>& self, const std::string& path);
  std::optional<std::vector<DirEntry>> list(const std::string& directory);
  bool deleteFile(const std::string& path);
  bool removeDirectory(const std::string& path);
  FreeSpace freeSpace();
  bool flush();

  // What the last failed operation ran into, in words for the user.
  std::string lastError() const;
  VolumeFailure lastFailure() const;
  // platform/core/unused_areas.h; both flush first.
  std::optional<std::vector<UnusedArea>> unusedAreas();
  bool eraseUnusedAreas(const uint8_t* block, size_t blockSize);
  DiscardResult discardFreeSpace(const std::vector<ByteRange>& overwritten);
  const FatLayout& layout() const { return layout_; }
  bool directIoActive() const;
  // VolumeFiles::mediumChange: the device or image as at the open, the boot
  // sector as this volume last wrote it, a FAT32 backup as it was.
  std::string mediumChange(bool contentsToo);

  // Operations of open files (FatFillFile forwards here).
  int64_t fileWrite(OpenFileState& file, uint64_t offset, const void* data, size_t length);
  bool fileSync(OpenFileState& file);
  int64_t fileReadBack(OpenFileState& file, uint64_t offset, void* data, size_t length);
  std::optional<std::vector<MediumExtent>> fileMediumExtents(OpenFileState& file, uint64_t offset, uint64_t length);
  const std::string& devicePath() const;
  bool fileTruncate(OpenFileState& file, uint64_t size);
  uint64_t fileSize(const OpenFileState& file) const;
  bool fileSetAttributes(OpenFileState& file, uint32_t attributes);
  bool fileClose(OpenFileState& file);

 private:
  struct Directory {
    uint32_t key = 0;            // first cluster; 0 for the fixed root of FAT12/16
    bool fixedRoot = false;
    std::vector<Extent> chain;
    std::vector<uint8_t> bytes;
    bool dirty = false;
    bool unwritten = false;      // created here, its clusters never written yet
    uint32_t slotCount() const { return static_cast<uint32_t>(bytes.size() / kEntrySize); }
  };
  struct Lookup {
    Directory* parent = nullptr;
    std::string leaf;
    std::optional<DirRecord> record;
  };

  FatFileSystem(std::unique_ptr<FatDevice> device, const FatLayout& layout, const FatOptions& options);
  bool load(std::string* error);

  bool fail(std::string text) const;
  bool failErrno(std::string text, int error) const;
  std::optional<std::vector<UnusedArea>> unusedAreasLocked();
  bool failPath(const std::string& path, const std::string& text) const;
  // An open file whose buffered data a device error lost fails every call after.
  bool failLostData(const OpenFileState& file) const;

  Directory* directory(uint32_t firstCluster);
  Directory* rootDirectory();
  Directory* resolveDirectory(const std::vector<std::string>& parts, size_t count, const std::string& path);
  bool lookup(const std::string& path, Lookup* out, bool wantLeaf);
  // Frees the clusters of the file `lk` found, which must be neither a
  // directory, read-only nor open; `replacing` words the refusal for a file
  // about to be created again rather than deleted.
  bool releaseFileClusters(const Lookup& lk, const std::string& path, bool replacing);
  std::optional<DirRecord> findIn(Directory& dir, const std::string& name);
  bool insertEntry(Directory& dir, const std::string& name, uint8_t attributes, uint32_t firstCluster,
                   uint32_t* shortSlot);
  bool growDirectory(Directory& dir, uint32_t extraSlots);
  void markSlotsFree(Directory& dir, const DirRecord& record);
  // What a caller may set of an entry's attributes; whether it is a directory stays.
  void setEntryAttributes(Directory& dir, uint32_t slot, uint32_t attributes);
  uint8_t* entryAt(Directory& dir, uint32_t slot) { return dir.bytes.data() + static_cast<size_t>(slot) * kEntrySize; }
  OpenFileState* openFileAt(uint32_t dirKey, uint32_t slot) const;
  void releasePendingFor(uint64_t clusters);
  uint32_t entryClusters() const;

  // Space of open files.
  bool growFile(OpenFileState& file, uint32_t clusters);
  void shrinkFile(OpenFileState& file, uint32_t clusters);
  void publish(OpenFileState& file, bool touchTime);
  void publishOpenFiles();
  int windowWrite(OpenFileState& file, uint64_t offset, const uint8_t* data, size_t length);
  int flushWindow(OpenFileState& file);
  int writeFileRange(OpenFileState& file, uint64_t offset, const uint8_t* data, size_t length);
  bool flushLocked();
  bool flushMetadata();
  // `includingCleanMark`: also when only the clean mark is not yet durable.
  bool syncDevice(bool includingCleanMark = false);
  bool writeVolumeState(bool dirty);

  enum class Area { BootSector, FsInfo, Fat, RootDirectory, Data };
  int writeArea(Area area, uint64_t offset, const uint8_t* data, size_t length);

  mutable std::mutex mutex_;
  std::unique_ptr<FatDevice> device_;
  FatLayout layout_;
  FatOptions options_;
  std::unique_ptr<FatTable> table_;
  std::vector<uint8_t> bootSector_;
  std::vector<uint8_t> fsInfo_;       // empty when the volume has no valid FSInfo sector
  MediumWatch watch_;
  ExpectedSector backupBootSector_;   // FAT32's copy, as read at the open; empty bytes when none
  std::map<uint32_t, std::unique_ptr<Directory>> directories_;
  std::map<std::pair<uint32_t, uint32_t>, OpenFileState*> openFiles_;
  // Clusters of removed directories: free for the user, but handed out only
  // after the flush that tells the medium they are no directory any more.
  std::vector<Extent> pendingFree_;
  uint32_t pendingFreeCount_ = 0;
  bool modified_ = false;             // metadata differs from the medium
  bool unsynced_ = false;             // written since the last fdatasync
  bool cleanMarkUnsynced_ = false;    // the clean mark went out after it
  bool dirtyAtOpen_ = false;          // someone else left the volume marked dirty: we keep it so
  mutable std::string lastError_;
  mutable int lastErrno_ = 0;  // errno behind lastError_; 0 when it has none
};

}  // namespace nullvane::fat
