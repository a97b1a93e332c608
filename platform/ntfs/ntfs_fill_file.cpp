#include <fcntl.h>

#include <limits>

#include "platform/ntfs/device_io.h"
// Last: it brings the libntfs-3g headers, whose macros must not reach the standard headers.
#include "platform/ntfs/ntfs_volume_internal.h"

namespace nullvane::ntfs {

uint64_t NtfsFillFile::retryLengthAfterNoSpace(uint64_t position, uint64_t attempted) const {
  const uint64_t cluster = clusterSize_;
  const uint64_t allocated = static_cast<uint64_t>(std::max<s64>(data_->allocated_size, 0));
  const uint64_t slack = position < allocated ? allocated - position : 0;
  const uint64_t freeBytes = static_cast<uint64_t>(std::max<s64>(ni_->vol->free_clusters, 0)) * cluster;
  if (attempted > cluster) {
    // Halve, in whole clusters, and never ask for more than the free clusters
    // plus what the file already owns could take.
    uint64_t next = std::max<uint64_t>(cluster, (attempted / 2) / cluster * cluster);
    const uint64_t room = slack + freeBytes;
    if (room < next) next = std::max<uint64_t>(cluster, room / cluster * cluster);
    return std::min(next, attempted - 1);
  }
  // Less than a cluster: only the part inside clusters the file already owns
  // can still be written.
  if (slack > 0 && slack < attempted) return slack;
  return 0;
}

// Each write past a file's initialized size makes the library rewrite the
// file's record (the new initialized size) at once, and each write past its
// allocation allocates that write's clusters alone and rewrites the cluster
// bitmap around them: a record rewrite per write, about a thousand per GiB
// at the engine's write sizes. A large step taken ahead of the writes
// (clusters, and an initialized size the library holds in memory only, so it
// writes each byte once and never zeros) makes that a few dozen. The step
// goes back when the file is synced, cut or closed: the unwritten clusters
// are freed and the record gets the size really written, so the medium
// never holds a file larger than its fill nor clusters that hold none of it.
constexpr uint64_t kGrowStep = uint64_t{64} << 20;

void NtfsFillFile::growAhead(uint64_t end) {
  if (!NAttrNonResident(data_) || data_->data_size < 0 || NAttrSparse(data_) || NAttrCompressed(data_) ||
      NAttrEncrypted(data_)) {
    return;
  }
  const uint64_t size = static_cast<uint64_t>(data_->data_size);
  const uint64_t allocated = static_cast<uint64_t>(std::max<s64>(data_->allocated_size, 0));
  if (end <= allocated) return;
  // Only a file written from its end on: a write past the end would leave
  // a gap the library fills with zeros either way.
  const uint64_t logical = grownTo_ != 0 ? written_ : size;
  const uint64_t cluster = clusterSize_;
  const uint64_t freeBytes = static_cast<uint64_t>(std::max<s64>(ni_->vol->free_clusters, 0)) * cluster;
  uint64_t target = (end + kGrowStep - 1) / kGrowStep * kGrowStep;
  // A step takes at most half of what is free: another file open meanwhile
  // (and the library's own records and index blocks) still finds room, and
  // near the end the steps halve down to the size of a write.
  const uint64_t room = allocated / cluster * cluster + (freeBytes / 2) / cluster * cluster;
  if (target > room) target = room;
  if (target < end || target <= size) return;  // no step fits: the writes allocate as they go
  const bool initializedToEnd = data_->initialized_size == static_cast<s64>(logical);
  if (ntfs_attr_truncate_solid(data_, static_cast<s64>(target)) != 0) return;  // nothing taken: as before
  written_ = logical;
  grownTo_ = target;
  // The record and the bitmap as the step leaves them reach the medium now,
  // once: a run killed before the step goes back leaves a consistent file
  // (clusters owned, the tail not yet initialized), not a record whose
  // runs the bitmap has never seen.
  if (ntfs_inode_sync(ni_) != 0) return;
  // The record keeps the initialized size it has until the step goes back.
  if (initializedToEnd) data_->initialized_size = static_cast<s64>(target);
}

uint64_t NtfsFillFile::heldAhead() const {
  if (data_ == nullptr || grownTo_ == 0) return 0;
  const uint64_t cluster = clusterSize_;
  const uint64_t allocated = static_cast<uint64_t>(std::max<s64>(data_->allocated_size, 0));
  const uint64_t used = (written_ + cluster - 1) / cluster * cluster;
  return allocated > used ? allocated - used : 0;
}

bool NtfsFillFile::giveBackGrowth() {
  if (grownTo_ == 0) return true;
  const s64 size = static_cast<s64>(written_);
  grownTo_ = 0;
  if (data_->data_size != size && ntfs_attr_truncate(data_, size) != 0) return false;
  if (data_->initialized_size > size) data_->initialized_size = size;
  // The record's initialized size, from the one the writes reached.
  ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni_, nullptr);
  if (ctx == nullptr) return false;
  const bool found = ntfs_attr_lookup(data_->type, data_->name, data_->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0;
  if (found && ctx->attr->non_resident && sle64_to_cpu(ctx->attr->initialized_size) != data_->initialized_size) {
    ctx->attr->initialized_size = cpu_to_sle64(data_->initialized_size);
    ntfs_inode_mark_dirty(ctx->ntfs_ino);
  }
  ntfs_attr_put_search_ctx(ctx);
  return found;
}

int64_t NtfsFillFile::writeAt(uint64_t offset, const void* data, size_t length) {
  if (volume_ == nullptr) return -EBADF;
  if (length == 0) return 0;
  const uint64_t maxSize = static_cast<uint64_t>(std::numeric_limits<s64>::max());
  if (offset > maxSize || length > maxSize - offset) {
    volume_->fail("Cannot write to", path_, EFBIG);
    return -EFBIG;
  }
  ntfs::clearLibraryMessage();
  // A write past the written end of a step would find stale bytes counted as
  // written in between: the step goes back first, and the library zeros the gap.
  if (grownTo_ != 0 && offset > written_ && !giveBackGrowth()) {
    volume_->fail("Cannot write to", path_, libraryErrno());
    return -libraryErrno();
  }
  // A write reaching past the clusters taken, from the file's end on.
  if (offset == size() && offset + length > static_cast<uint64_t>(std::max<s64>(data_->allocated_size, 0))) {
    growAhead(offset + length);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  uint64_t piece = length;
  while (done < length) {
    uint64_t want = std::min<uint64_t>(piece, length - done);
    const uint64_t position = offset + done;
    errno = 0;
    s64 written;
    // With no cluster left free, a write past the file's clusters is refused
    // here: the library would try to extend the file and rewrite its record
    // undoing that, once for every smaller piece tried at a full volume's end.
    const uint64_t owned = static_cast<uint64_t>(std::max<s64>(data_->allocated_size, 0));
    if (NAttrNonResident(data_) && ni_->vol->free_clusters <= 0 && position + want > owned) {
      if (position >= owned) {
        written = -1;
        errno = ENOSPC;
      } else {
        want = owned - position;
        written = ntfs_attr_pwrite(data_, static_cast<s64>(position), static_cast<s64>(want), bytes + done);
      }
    } else {
      written = ntfs_attr_pwrite(data_, static_cast<s64>(position), static_cast<s64>(want), bytes + done);
    }
    if (written > 0) {
      done += static_cast<uint64_t>(written);
      if (grownTo_ != 0) written_ = std::max(written_, position + static_cast<uint64_t>(written));
      continue;
    }
    const int err = written < 0 ? libraryErrno() : EIO;
    if (err == EINTR) continue;
    // The library allocates the clusters of a whole write at once and fails
    // it entirely when they are not all free; smaller pieces still fit, and
    // a fill must use the volume to its last cluster.
    if (err == ENOSPC) {
      const uint64_t next = retryLengthAfterNoSpace(position, want);
      if (next > 0) {
        piece = next;
        continue;
      }
    }
    if (done > 0) break;  // report what was written; the next call reports the error
    volume_->fail("Cannot write to", path_, err);
    return -err;
  }
  return static_cast<int64_t>(done);
}

bool NtfsFillFile::sync() {
  if (volume_ == nullptr) {
    errno = EBADF;
    return false;
  }
  ntfs::clearLibraryMessage();
  // What the medium holds after a sync is the file at its written size, as
  // if it had never grown ahead (a run that ends here leaves true sizes).
  if (!giveBackGrowth()) return volume_->fail("Cannot flush", path_, libraryErrno());
  // No directory of ours is open between calls, so the library may open this
  // file's directory to bring its index entry (size, attributes) up to date.
  if (ntfs_inode_sync(ni_) != 0) return volume_->fail("Cannot flush", path_, libraryErrno());
  if (!volume_->syncMetadataAndDevice()) return volume_->fail("Cannot flush", path_, libraryErrno());
  return true;
}

int64_t NtfsFillFile::readBack(uint64_t offset, void* data, size_t length) {
  if (volume_ == nullptr) return -EBADF;
  const uint64_t size = this->size();
  if (offset >= size || length == 0) return 0;
  const uint64_t end = offset + std::min<uint64_t>(length, size - offset);
  ntfs::clearLibraryMessage();
  // The library keeps no file data of its own; the kernel's pages of the
  // clusters behind the range are dropped, so the reads reach the device.
  if (NAttrNonResident(data_)) {
    if (ntfs_attr_map_whole_runlist(data_) != 0) return -libraryErrno();
    const int fd = ntfs::deviceDescriptor(ni_->vol->dev);
    if (fd >= 0) {
      ntfs::forEachDeviceRange(data_->rl, clusterSize_, offset, end, [fd](uint64_t device, uint64_t bytes) {
        posix_fadvise(fd, static_cast<off_t>(device), static_cast<off_t>(bytes), POSIX_FADV_DONTNEED);
      });
    }
  }
  auto* out = static_cast<uint8_t*>(data);
  uint64_t at = offset;
  while (at < end) {
    errno = 0;
    const s64 got = ntfs_attr_pread(data_, static_cast<s64>(at), static_cast<s64>(end - at), out + (at - offset));
    if (got > 0) {
      at += static_cast<uint64_t>(got);
      continue;
    }
    const int err = got < 0 ? libraryErrno() : EIO;
    if (err == EINTR) continue;
    if (at > offset) break;
    volume_->fail("Cannot read back", path_, err);
    return -err;
  }
  return static_cast<int64_t>(at - offset);
}

std::string NtfsFillFile::mediumPath() const { return volume_ != nullptr ? volume_->devicePath() : std::string(); }

std::optional<std::vector<MediumExtent>> NtfsFillFile::mediumExtents(uint64_t offset, uint64_t length) {
  // Data the library writes goes straight to the device: nothing to hand
  // over, only the runlist to read. Data held in the record has no clusters.
  if (volume_ == nullptr || !NAttrNonResident(data_)) return std::nullopt;
  ntfs::clearLibraryMessage();
  if (ntfs_attr_map_whole_runlist(data_) != 0) return std::nullopt;
  const uint64_t size = this->size();
  const uint64_t end = offset + std::min<uint64_t>(length, size > offset ? size - offset : 0);
  const uint64_t cs = clusterSize_;
  std::vector<MediumExtent> extents;
  uint64_t at = offset;
  for (const runlist_element* rl = data_->rl; rl != nullptr && rl->length != 0 && at < end; ++rl) {
    const uint64_t runStart = static_cast<uint64_t>(rl->vcn) * cs;
    const uint64_t runEnd = runStart + static_cast<uint64_t>(rl->length) * cs;
    if (runEnd <= at) continue;
    // A hole in the range has no clusters to read back.
    if (rl->lcn < 0 || runStart > at) return std::nullopt;
    const uint64_t to = std::min(runEnd, end);
    extents.push_back({at, static_cast<uint64_t>(rl->lcn) * cs + (at - runStart), to - at});
    at = to;
  }
  if (at < end) return std::nullopt;
  return extents;
}

bool NtfsFillFile::truncate(uint64_t size) {
  if (volume_ == nullptr) {
    errno = EBADF;
    return false;
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<s64>::max())) {
    return volume_->fail("Cannot set the size of", path_, EFBIG);
  }
  const s64 target = static_cast<s64>(size);
  ntfs::clearLibraryMessage();
  if (!giveBackGrowth()) return volume_->fail("Cannot set the size of", path_, libraryErrno());
  if (target == data_->data_size) return true;
  // Growing allocates real clusters: a sparse tail would cover no free space
  // and would make the file look larger on the volume than it is.
  int rc = target < data_->data_size ? ntfs_attr_truncate(data_, target) : ntfs_attr_truncate_solid(data_, target);
  if (rc != 0) return volume_->fail("Cannot set the size of", path_, libraryErrno());
  return true;
}

bool NtfsFillFile::setAttributes(uint32_t attributes) {
  if (volume_ == nullptr) {
    errno = EBADF;
    return false;
  }
  if (!setSettableAttributes(ni_, attributes)) {
    return volume_->fail("Cannot set the attributes of", path_, libraryErrno());
  }
  return true;
}

bool NtfsFillFile::close() {
  if (volume_ == nullptr) {
    errno = EBADF;
    return false;
  }
  ntfs::clearLibraryMessage();
  const bool givenBack = giveBackGrowth();
  const int givenBackErrno = givenBack ? 0 : libraryErrno();
  NtfsVolume* volume = std::exchange(volume_, nullptr);
  volume->forget(this);
  closedSize_ = size();
  ntfs_attr_close(std::exchange(data_, nullptr));
  ntfs_inode* ni = std::exchange(ni_, nullptr);
  int rc;
  // Close through the directory we opened ourselves; it is not open anywhere
  // else now, because no call of ours keeps a directory open between calls.
  if (ntfs_inode* directory = ntfs_inode_open(volume->raw(), directory_)) {
    rc = ntfs_inode_close_in_dir(ni, directory);
    int err = errno;
    if (ntfs_inode_close(directory) != 0 && rc == 0) {
      rc = -1;
      err = errno;
    }
    errno = err;
  } else {
    rc = ntfs_inode_close(ni);
  }
  if (rc != 0) return volume->fail("Cannot close", path_, libraryErrno());
  if (!givenBack) return volume->fail("Cannot close", path_, givenBackErrno);
  if (!volume->syncMetadataAndDevice()) return volume->fail("Cannot close", path_, libraryErrno());
  return true;
}

}  // namespace nullvane::ntfs
