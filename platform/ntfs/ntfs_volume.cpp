#include "platform/ntfs/ntfs_volume.h"

#include <sys/stat.h>

#include "platform/ntfs/device_io.h"
#include "platform/ntfs/ntfs_unused_areas.h"
#include "platform/ntfs/ntfs_volume_impl.h"
// Last: it brings the libntfs-3g headers, whose macros must not reach the standard headers.
#include "platform/ntfs/device_io.h"
#include "platform/ntfs/ntfs_volume_internal.h"

extern "C" {
#include <ntfs-3g/mft.h>
}

namespace nullvane {
namespace ntfs {

namespace {

// A record the delete freed still holds the names, times and cluster runs of
// what it held until the volume reuses it: it becomes an empty record now,
// with the sequence number the delete gave it, so stale references stay
// stale. A record still in use (another link of the file) is left alone.
int blankFreedRecord(ntfs_volume* vol, u64 mftNo) {
  MFT_RECORD* record = nullptr;
  errno = 0;
  if (ntfs_file_record_read(vol, static_cast<MFT_REF>(mftNo), &record, nullptr) != 0) {
    free(record);
    return errno != 0 ? errno : EIO;
  }
  const bool inUse = (record->flags & MFT_RECORD_IN_USE) != 0;
  const le16 sequence = record->sequence_number;
  free(record);
  if (inUse) return 0;
  auto* blank = static_cast<MFT_RECORD*>(calloc(1, vol->mft_record_size));
  if (blank == nullptr) return ENOMEM;
  errno = 0;
  int rc = ntfs_mft_record_layout(vol, static_cast<MFT_REF>(mftNo), blank);
  if (rc == 0) {
    blank->sequence_number = sequence;
    rc = ntfs_mft_record_write(vol, static_cast<MFT_REF>(mftNo), blank);
  }
  free(blank);
  return rc == 0 ? 0 : (errno != 0 ? errno : EIO);
}

}  // namespace

NtfsVolume::NtfsVolume(ntfs_volume* vol, std::string devicePath)
    : vol_(vol), devicePath_(std::move(devicePath)), watch_(ntfs::deviceDescriptor(vol->dev), devicePath_) {
  const uint32_t sector = vol_->sector_size;
  std::vector<uint8_t> boot = watch_.readSector(0, sector);
  if (boot.size() < sizeof(NTFS_BOOT_SECTOR)) return;
  const auto* fields = reinterpret_cast<const NTFS_BOOT_SECTOR*>(boot.data());
  const auto sectors = static_cast<uint64_t>(sle64_to_cpu(fields->number_of_sectors));
  if (sectors != 0 && sectors < UINT64_MAX / sector) {
    const uint64_t backupOffset = sectors * sector;
    // An image one sector short has no room for the copy: nothing to keep.
    std::vector<uint8_t> backup = watch_.readSector(backupOffset, sector);
    if (!backup.empty()) bootSectors_.push_back({backupOffset, std::move(backup), "the backup boot sector"});
  }
  bootSectors_.insert(bootSectors_.begin(), ExpectedSector{0, std::move(boot), "the boot sector"});
}

std::string NtfsVolume::mediumChange(bool contentsToo) {
  return watch_.changes(contentsToo ? bootSectors_ : std::vector<ExpectedSector>{});
}

NtfsVolume::~NtfsVolume() {
  // Fill files still open are closed first, so their sizes reach the
  // directory and the volume is consistent when the library unmounts it.
  while (!openFiles_.empty()) openFiles_.begin()->second->closeBeforeVolume();
  ntfs_umount(vol_, FALSE);
}

bool NtfsVolume::syncMetadataAndDevice() {
  bool ok = true;
  for (ntfs_inode* system : {vol_->mft_ni, vol_->mftmirr_ni, vol_->lcnbmp_ni}) {
    if (system != nullptr && NInoDirty(system) && ntfs_inode_sync(system) != 0) ok = false;
  }
  if (ntfs_device_sync(vol_->dev) != 0) ok = false;
  return ok;
}

std::optional<NtfsVolume::Location> NtfsVolume::parse(const std::string& path, bool allowRoot,
                                                      const std::string& action) {
  Location location;
  if (path.empty()) {
    if (allowRoot) return location;
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  std::vector<std::string> components;
  if (!splitVolumePath(path, &components)) {
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  location.leaf = std::move(components.back());
  components.pop_back();
  location.parents = std::move(components);
  return location;
}

std::optional<NtfsName> NtfsVolume::validName(const std::string& leaf, const std::string& action,
                                              const std::string& path) {
  auto name = toNtfsName(leaf);
  if (!name || name->empty()) {
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  if (name->size() > 255) {
    fail(action, path, ENAMETOOLONG);
    return std::nullopt;
  }
  // Names Windows cannot open (reserved characters, CON, NUL, a trailing dot
  // or space) would leave entries behind that no one can delete there.
  if (ntfs_forbidden_chars(name->data(), static_cast<int>(name->size()), TRUE) ||
      ntfs_forbidden_names(vol_, name->data(), static_cast<int>(name->size()), TRUE)) {
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  return name;
}

InodeHandle NtfsVolume::openDirectory(const std::vector<std::string>& components, int* err) {
  InodeHandle current(ntfs_inode_open(vol_, FILE_root), true);
  if (!current) {
    *err = libraryErrno();
    return {};
  }
  for (const std::string& component : components) {
    auto name = toNtfsName(component);
    if (!name || name->empty()) {
      *err = EINVAL;
      return {};
    }
    auto reference = lookup(current, *name, err);
    if (!reference) return {};
    // Unchanged directories are closed plainly: there is nothing to sync.
    InodeHandle next(ntfs_inode_open(vol_, *reference), true);
    if (!next) {
      *err = libraryErrno();
      return {};
    }
    if (!isDirectory(next.get())) {
      *err = ENOTDIR;
      return {};
    }
    current = std::move(next);
  }
  return current;
}

std::optional<MFT_REF> NtfsVolume::lookup(const InodeHandle& directory, const NtfsName& name, int* err) {
  // Windows finds names regardless of case. The library does that only when
  // the volume is not case sensitive, and then it also lowercases every name
  // it lists, so it is switched off for the lookup alone.
  const bool caseSensitive = NVolCaseSensitive(vol_) != 0;
  NVolClearCaseSensitive(vol_);
  errno = 0;
  u64 reference = ntfs_inode_lookup_by_name(directory.get(), name.data(), static_cast<int>(name.size()));
  const int lookupErrno = errno;
  if (caseSensitive) NVolSetCaseSensitive(vol_);
  if (reference == static_cast<u64>(-1)) {
    *err = lookupErrno != 0 ? lookupErrno : ENOENT;
    return std::nullopt;
  }
  return reference;
}

InodeHandle NtfsVolume::openChild(const InodeHandle& directory, MFT_REF child, int* err) {
  if (NtfsFillFile* file = openFile(child)) return InodeHandle(file->inode(), false);
  InodeHandle handle(ntfs_inode_open(vol_, child), true, directory.get());
  if (!handle) *err = libraryErrno();
  return handle;
}

std::optional<NtfsVolume::Opened> NtfsVolume::openEntry(const std::string& path, const std::string& action,
                                                      bool allowRoot) {
  auto location = parse(path, allowRoot, action);
  if (!location) return std::nullopt;
  int err = 0;
  Opened opened;
  if (location->leaf.empty()) {
    opened.entry = openDirectory({}, &err);
    if (!opened.entry) {
      fail(action, path, err);
      return std::nullopt;
    }
    return opened;
  }
  opened.directory = openDirectory(location->parents, &err);
  if (!opened.directory) {
    fail(action, path, err);
    return std::nullopt;
  }
  auto name = toNtfsName(location->leaf);
  if (!name || name->empty()) {
    fail(action, path, EINVAL);
    return std::nullopt;
  }
  auto reference = lookup(opened.directory, *name, &err);
  if (!reference) {
    fail(action, path, err);
    return std::nullopt;
  }
  opened.entry = openChild(opened.directory, *reference, &err);
  if (!opened.entry) {
    fail(action, path, err);
    return std::nullopt;
  }
  opened.name = std::move(*name);
  return opened;
}

bool NtfsVolume::deleteEntry(Opened& opened, bool directory, const std::string& action, const std::string& path) {
  if (isDirectory(opened.entry.get()) != directory) return fail(action, path, directory ? ENOTDIR : EISDIR);
  // Only an open fill file is borrowed from its owner.
  if (!opened.entry.owned()) return fail(action, path, EBUSY);
  // Windows refuses to delete a read-only entry; a wipe must leave such an
  // entry where it is rather than override the owner's choice.
  if (opened.entry->flags & FILE_ATTR_READONLY) return fail(action, path, EACCES);
  // ntfs_delete refuses a directory that still has entries (ENOTEMPTY).
  const u64 record = opened.entry->mft_no;
  const u64 parent = opened.directory->mft_no;
  errno = 0;
  if (ntfs_delete(vol_, nullptr, opened.entry.release(), opened.directory.release(), opened.name.data(),
                  static_cast<u8>(opened.name.size())) != 0) {
    return fail(action, path, libraryErrno());
  }
  if (const int err = blankFreedRecord(vol_, record); err != 0) {
    return fail("Cannot clear the record of the deleted", path, err);
  }
  // The entry's bytes moved out of the directory's record, but stay past
  // its new end until they are cleared.
  if (const int err = ntfs::clearRecordSlack(vol_, parent); err != 0) {
    return fail("Cannot clear the directory record of the deleted", path, err);
  }
  return true;
}

bool NtfsVolume::createDirectory(const std::string& path) {
  const std::string action = "Cannot create the directory";
  ntfs::clearLibraryMessage();
  auto location = parse(path, false, action);
  if (!location) return false;
  auto name = validName(location->leaf, action, path);
  if (!name) return false;
  int err = 0;
  InodeHandle directory = openDirectory(location->parents, &err);
  if (!directory) return fail(action, path, err);
  if (lookup(directory, *name, &err)) return fail(action, path, EEXIST);
  if (err != ENOENT) return fail(action, path, err);
  errno = 0;
  InodeHandle created(ntfs_create(directory.get(), const_cpu_to_le32(0), name->data(),
                                  static_cast<u8>(name->size()), S_IFDIR),
                      true, directory.get());
  if (!created) return fail(action, path, libraryErrno());
  if (!created.close()) return fail(action, path, libraryErrno());
  if (!directory.close()) return fail(action, path, libraryErrno());
  return true;
}

bool NtfsVolume::setAttributes(const std::string& path, uint32_t attributes) {
  const std::string action = "Cannot set the attributes of";
  ntfs::clearLibraryMessage();
  if (auto opened = openEntry(path, action)) {
    if (!setSettableAttributes(opened->entry.get(), attributes)) return fail(action, path, libraryErrno());
    if (!opened->entry.close()) return fail(action, path, libraryErrno());
    if (!opened->directory.close()) return fail(action, path, libraryErrno());
    return true;
  }
  return false;
}

std::optional<uint32_t> NtfsVolume::attributes(const std::string& path) {
  ntfs::clearLibraryMessage();
  auto opened = openEntry(path, "Cannot read the attributes of");
  if (!opened) return std::nullopt;
  return reportedAttributes(opened->entry.get());
}

InodeHandle NtfsVolume::directoryForNewFile(const Location& location, const NtfsName& name, const std::string& action,
                                            const std::string& path) {
  int err = 0;
  InodeHandle directory = openDirectory(location.parents, &err);
  if (!directory) {
    fail(action, path, err);
    return {};
  }
  if (auto existing = lookup(directory, name, &err)) {
    // A file that is open, read-only or a directory is not replaced, by the
    // Windows file-semantics convention this backend keeps.
    Opened old;
    old.entry = openChild(directory, *existing, &err);
    if (!old.entry) {
      fail(action, path, err);
      return {};
    }
    old.directory = std::move(directory);
    old.name = name;
    if (!deleteEntry(old, false, action, path)) return {};
    directory = openDirectory(location.parents, &err);
    if (!directory) {
      fail(action, path, err);
      return {};
    }
  } else if (err != ENOENT) {
    fail(action, path, err);
    return {};
  }
  return directory;
}

std::unique_ptr<FillFile> NtfsVolume::createFile(const std::string& path) {
  const std::string action = "Cannot create";
  ntfs::clearLibraryMessage();
  auto location = parse(path, false, action);
  if (!location) return nullptr;
  auto name = validName(location->leaf, action, path);
  if (!name) return nullptr;
  InodeHandle directory = directoryForNewFile(*location, *name, action, path);
  if (!directory) return nullptr;

  errno = 0;
  ntfs_inode* ni = ntfs_create(directory.get(), const_cpu_to_le32(0), name->data(), static_cast<u8>(name->size()),
                               S_IFREG);
  if (ni == nullptr) {
    fail(action, path, libraryErrno());
    return nullptr;
  }
  InodeHandle created(ni, true, directory.get());
  // A fill file must occupy as many clusters as it holds bytes. In a
  // compressed directory the library would compress it (a pass of zeros would
  // then cover almost nothing), so the new file drops that bit before its
  // data stream is first opened, which is when the library decides.
  if (ni->flags & FILE_ATTR_COMPRESSED) {
    ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags & ~FILE_ATTR_COMPRESSED);
    ntfs_inode_mark_dirty(ni);
    NInoFileNameSetDirty(ni);
  }
  ntfs_attr* data = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (data == nullptr) {
    fail(action, path, libraryErrno());
    return nullptr;
  }
  if (data->data_flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
    ntfs_attr_close(data);
    ntfs_delete(vol_, nullptr, created.release(), directory.release(), name->data(), static_cast<u8>(name->size()));
    fail(action, path, EINVAL);
    lastError_ = "Cannot create \"" + path + "\" on " + devicePath_ +
                 ": the volume would store it compressed, encrypted or sparse";
    return nullptr;
  }
  // From here on the file outlives its directory handle: it is closed later
  // through a fresh one (NtfsFillFile::close).
  const MFT_REF directoryReference = referenceOf(directory.get());
  ntfs_inode* fileInode = created.release();
  if (!directory.close()) {
    const int closeErr = libraryErrno();
    ntfs_attr_close(data);
    ntfs_inode_close(fileInode);
    fail(action, path, closeErr);
    return nullptr;
  }
  auto file = std::make_unique<NtfsFillFile>(this, fileInode, data, directoryReference, path);
  openFiles_[file->inode()->mft_no] = file.get();
  return file;
}

std::optional<std::vector<DirEntry>> NtfsVolume::list(const std::string& directoryPath) {
  const std::string action = "Cannot list";
  ntfs::clearLibraryMessage();
  auto location = parse(directoryPath, true, action);
  if (!location) return std::nullopt;
  std::vector<std::string> components = location->parents;
  if (!location->leaf.empty()) components.push_back(location->leaf);
  int err = 0;
  InodeHandle directory = openDirectory(components, &err);
  if (!directory) {
    fail(action, directoryPath, err);
    return std::nullopt;
  }

  struct Found {
    std::string name;
    MFT_REF reference;
  };
  std::vector<Found> found;
  auto collect = [](void* context, const ntfschar* name, const int nameLength, const int nameType, const s64,
                    const MFT_REF reference, const unsigned) -> int {
    // The short 8.3 alias of a long name is the same entry again.
    if (nameType == FILE_NAME_DOS) return 0;
    auto* entries = static_cast<std::vector<Found>*>(context);
    std::string text = fromNtfsName(name, nameLength);
    if (text.empty() || text == "." || text == "..") return 0;
    entries->push_back({std::move(text), reference});
    return 0;
  };
  s64 position = 0;
  errno = 0;
  if (ntfs_readdir(directory.get(), &position, &found, collect) != 0) {
    fail(action, directoryPath, libraryErrno());
    return std::nullopt;
  }

  std::vector<DirEntry> entries;
  entries.reserve(found.size());
  for (const Found& item : found) {
    DirEntry entry;
    entry.name = item.name;
    if (NtfsFillFile* file = openFile(item.reference)) {
      entry.attributes = reportedAttributes(file->inode());
      entry.size = file->size();
      entries.push_back(std::move(entry));
      continue;
    }
    InodeHandle child(ntfs_inode_open(vol_, item.reference), true);
    if (!child) {
      fail(action, directoryPath, libraryErrno());
      return std::nullopt;
    }
    entry.attributes = reportedAttributes(child.get());
    if (!isDirectory(child.get())) {
      if (ntfs_attr* data = ntfs_attr_open(child.get(), AT_DATA, AT_UNNAMED, 0)) {
        entry.size = static_cast<uint64_t>(std::max<s64>(data->data_size, 0));
        ntfs_attr_close(data);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool NtfsVolume::deleteFile(const std::string& path) {
  const std::string action = "Cannot delete";
  ntfs::clearLibraryMessage();
  auto opened = openEntry(path, action, false);
  return opened && deleteEntry(*opened, false, action, path);
}

bool NtfsVolume::removeDirectory(const std::string& path) {
  const std::string action = "Cannot remove the directory";
  ntfs::clearLibraryMessage();
  auto opened = openEntry(path, action, false);
  return opened && deleteEntry(*opened, true, action, path);
}

std::optional<FreeSpace> NtfsVolume::freeSpace() { return freeSpaceOf(vol_); }

bool NtfsVolume::flush() {
  ntfs::clearLibraryMessage();
  bool ok = true;
  for (const auto& [record, file] : openFiles_) {
    if (ntfs_inode_sync(file->inode()) != 0) ok = false;
  }
  if (!syncMetadataAndDevice()) ok = false;
  if (!ok) return fail("Cannot flush", "", libraryErrno());
  return true;
}

std::optional<std::vector<UnusedArea>> NtfsVolume::unusedAreas() {
  if (!syncMetadataAndDevice()) {
    fail("Cannot flush", devicePath_, libraryErrno());
    return std::nullopt;
  }
  std::string why;
  auto areas = ntfs::listNtfsUnusedAreas(vol_, deviceBytesOf(vol_), &why);
  if (!areas) {
    const int err = libraryErrno();
    lastError_ = "Cannot read the allocation of " + devicePath_ + ": " + why;
    lastErrno_ = err;
  }
  return areas;
}

DiscardResult NtfsVolume::discardFreeSpace(const std::vector<ByteRange>& overwritten) {
  // Only what $Bitmap marks free now, with the library's records written.
  auto areas = unusedAreas();
  if (!areas) {
    DiscardResult none;
    none.whyNot = lastError_;
    return none;
  }
  return discardFreeClusters(ntfs::deviceDescriptor(vol_->dev), *areas, overwritten);
}

bool NtfsVolume::eraseUnusedAreas(const uint8_t* block, size_t blockSize) {
  if (!openFiles_.empty()) return fail("Cannot erase the unused areas of", devicePath_, EBUSY);
  if (!syncMetadataAndDevice()) return fail("Cannot flush", devicePath_, libraryErrno());
  std::string why;
  int err = 0;
  if (!ntfs::eraseNtfsUnusedAreas(vol_, deviceBytesOf(vol_), block, blockSize, &why, &err)) {
    lastError_ = "Cannot erase the unused areas of " + devicePath_ + ": " + why;
    lastErrno_ = err != 0 ? err : EIO;
    return false;
  }
  return true;
}

}  // namespace ntfs

std::string lastNtfsError(const VolumeFiles& files) {
  if (const auto* volume = dynamic_cast<const ntfs::NtfsVolume*>(&files)) return volume->lastError();
  return {};
}

}  // namespace nullvane
