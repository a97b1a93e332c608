/*
 * Lists the byte ranges of a FAT device or image that hold no live data, working only through a
 * read-only descriptor. The boot sector gives the layout, the layout locates the active allocation
 * table, and from these the reserved sectors, the root directory and the clusters are judged. Each
 * step appends its ranges through one helper that joins neighbours, and the list is sorted by
 * offset at the end. A failed read ends the work with a message and no partial list.
 */
#include "platform/fat/fat_unused.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fat/fat_layout.h"
#include "platform/fat/fat_table.h"

namespace nullvane::fat {

namespace {

constexpr size_t kEntryBytes = 32;

// Owns the descriptor for the length of one call. Copying is deleted because two owners would
// close the same number twice.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint64_t size() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return 0;
    // fstat gives no usable length for a block device, so the kernel is asked for it. A size that
    // cannot be had comes back as 0.
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      return ioctl(fd_, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
    }
    return static_cast<uint64_t>(st.st_size);
  }
  // 0 or a negative errno; a short read is -EIO.
  int read(uint64_t offset, void* buffer, size_t length) const {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
      const ssize_t got = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -errno;
      if (got == 0) return -EIO;
      done += static_cast<size_t>(got);
    }
    return 0;
  }

 private:
  int fd_;
};

// Only the last area is compared, so ranges join only when they arrive in ascending order with the
// same kind: 4096 bytes at 8192 followed by 4096 at 12288 become one area of 8192 bytes.
void add(UnusedAreas* out, const std::string& kind, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  if (!out->areas.empty()) {
    UnusedArea& last = out->areas.back();
    if (last.kind == kind && last.offset + last.length == offset) {
      last.length += length;
      return;
    }
  }
  out->areas.push_back({kind, offset, length});
}

// Bytes of a directory after its end marker (the first entry whose name
// starts with 0): no entry is ever read past it.
uint64_t entriesInUse(const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at + kEntryBytes <= bytes.size(); at += kEntryBytes) {
    // The marker's own offset is returned, so the range a caller derives starts with the marker
    // slot: a marker in slot 3 gives 96. Without a marker the whole size counts as in use.
    if (bytes[at] == 0) return at;
  }
  return bytes.size();
}

}  // namespace

std::optional<UnusedAreas> readUnusedAreas(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& text) -> std::optional<UnusedAreas> {
    if (error) *error = text;
    return std::nullopt;
  };
  ReadOnlyFile file(path);
  if (!file.ok()) {
    return fail(errno == EACCES || errno == EPERM ? "Insufficient rights to read " + path
                                                  : "cannot open " + path + ": " + std::strerror(errno));
  }
  const uint64_t deviceBytes = file.size();
  std::vector<uint8_t> boot(512);
  if (int r = file.read(0, boot.data(), boot.size()); r != 0) {
    return fail("cannot read the boot sector of " + path + ": " + std::strerror(-r));
  }
  FatLayout layout;
  std::string why;
  if (!parseBootSector(boot.data(), boot.size(), deviceBytes, &layout, &why)) return fail(path + ": " + why);

  std::vector<uint8_t> raw(layout.fatBytes());
  if (int r = file.read(layout.fatOffset(layout.activeFat), raw.data(), raw.size()); r != 0) {
    return fail("cannot read the allocation table of " + path + ": " + std::strerror(-r));
  }
  FatTable table(layout, std::move(raw));

  UnusedAreas out;
  out.fileSystem = fatTypeName(layout.type);
  out.clusterBytes = layout.clusterBytes;
  out.volumeBytes = layout.volumeBytes();
  const uint64_t sector = layout.bytesPerSector;

  // Reserved sectors: everything but the boot sector, and on FAT32 the
  // FSInfo sector and the backup copies of both.
  std::vector<bool> used(layout.reservedSectors, false);
  if (!used.empty()) used[0] = true;
  if (layout.type == FatType::Fat32) {
    const uint32_t backup = boot[50] | (uint32_t{boot[51]} << 8);  // BPB_BkBootSec
    for (uint32_t s : {layout.fsInfoSector, backup, backup + 1}) {
      // The upper bound keeps a sector number read from the medium from indexing past the reserved
      // region.
      if (s != 0 && s < used.size()) used[s] = true;
    }
  }
  for (uint32_t s = 0; s < used.size(); ++s) {
    if (!used[s]) add(&out, "reserved sectors", s * sector, sector);
  }

  // The root directory past its end marker.
  if (layout.fixedRoot()) {
    std::vector<uint8_t> root(static_cast<size_t>(layout.rootDirSectors) * sector);
    if (int r = file.read(layout.rootDirOffset(), root.data(), root.size()); r != 0) {
      return fail("cannot read the root directory of " + path + ": " + std::strerror(-r));
    }
    const uint64_t inUse = entriesInUse(root);
    add(&out, "root directory slack", layout.rootDirOffset() + inUse, root.size() - inUse);
  }

  std::vector<Extent> rootChain;
  if (!layout.fixedRoot() && table.walk(layout.rootCluster, &rootChain, &why)) {
    std::vector<uint8_t> root;
    for (const Extent& e : rootChain) {
      // The extents are read back to back into one buffer, so the marker is found in directory
      // order even where the clusters lie apart.
      const size_t at = root.size();
      root.resize(at + static_cast<size_t>(e.count) * layout.clusterBytes);
      if (int r = file.read(layout.clusterOffset(e.first), root.data() + at, root.size() - at); r != 0) {
        return fail("cannot read the root directory of " + path + ": " + std::strerror(-r));
      }
    }
    uint64_t inUse = entriesInUse(root);
    // The slack lies in the chain's clusters, which need not be adjacent.
    uint64_t skipped = 0;
    for (const Extent& e : rootChain) {
      const uint64_t bytes = static_cast<uint64_t>(e.count) * layout.clusterBytes;
      // With two extents of 4096 bytes and `inUse` at 4992, the first is passed over and the
      // second yields 3200 bytes from 896 on. An extent wholly past the marker is added in full.
      if (inUse < skipped + bytes) {
        const uint64_t from = inUse > skipped ? inUse - skipped : 0;
        add(&out, "root directory slack", layout.clusterOffset(e.first) + from, bytes - from);
      }
      skipped += bytes;
    }
  }

  // Entries 0 and 1 belong to no data cluster, so the scan starts at 2 and includes maxCluster.
  // Consecutive free clusters are joined by `add`.
  for (uint32_t c = 2; c <= layout.maxCluster(); ++c) {
    if (table.get(c) == 0) add(&out, "free clusters", layout.clusterOffset(c), layout.clusterBytes);
  }
  // A root chain can lie anywhere among the clusters, so its slack, added before the free
  // clusters, may be out of order until here.
  std::stable_sort(out.areas.begin(), out.areas.end(),
                   [](const UnusedArea& a, const UnusedArea& b) { return a.offset < b.offset; });
  return out;
}

}  // namespace nullvane::fat
