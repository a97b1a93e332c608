/*
 * Works out whether and how a descriptor's medium takes discards, then issues them. The queue
 * facts read from sysfs decide the way for a block device, while a regular file gets holes
 * punched. Candidate ranges are the overlap of what was overwritten and what is free, cut to whole
 * granules, and only then passed to the kernel one at a time. Trimming a mounted file system takes
 * a separate path that needs neither the sysfs facts nor a list of ranges. Failures come back as
 * words in the result, with the errno beside them when a kernel call refused.
 */
#include "platform/core/medium_discard.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>

#include "platform/core/errno_text.h"

namespace nullvane {

namespace {

// A file that cannot be opened and text that does not begin with a number both fail the
// extraction, so either gives nullopt rather than 0.
std::optional<uint64_t> readSysNumber(const std::string& path) {
  std::ifstream in(path);
  unsigned long long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// EINVAL is left out because it can also mean a bad range; each caller decides from its own
// context whether it counts as a refusal.
bool refusesDiscards(int error) { return error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS; }

// `unit` must not be 0; a value already on a multiple stays as it is.
uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Sorted by offset, overlapping and touching ranges joined.
std::vector<ByteRange> joined(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    if (r.length == 0) continue;
    if (!out.empty() && r.offset <= out.back().end()) {
      // The larger end is kept because a range may lie wholly inside the previous one: after
      // 0..10, the range 2..5 must not shorten the result to 5.
      out.back().length = std::max(out.back().end(), r.end()) - out.back().offset;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

const char* noDiscardText() { return "this drive does not accept discards"; }

std::string mediumFactsText(const MediumFacts& medium) {
  const std::string rotation = !medium.rotational ? "rotation unknown" : *medium.rotational ? "rotates" : "does not rotate";
  return rotation + (medium.acceptsDiscard ? ", takes discards" : ", takes no discards");
}

std::optional<MediumQueue> mediumQueueOf(dev_t device, const std::string& sysDevBlock) {
  const std::string folder = sysDevBlock + "/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  MediumQueue queue;
  std::string disk = folder;
  // Both `start` and `partition` have to be present before the entry is taken for a partition.
  if (auto start = readSysNumber(folder + "/start"); start && ::access((folder + "/partition").c_str(), F_OK) == 0) {
    queue.partitionStart = *start * 512;  // sysfs counts 512-byte units whatever the sector size
    // A partition's sysfs directory lies inside its disk's, and the queue directory belongs to the
    // disk, so the lookups below go one level up.
    disk = folder + "/..";
  }
  if (auto rotational = readSysNumber(disk + "/queue/rotational")) queue.rotational = *rotational != 0;
  // An unreadable limit becomes 0, which acceptsDiscard() takes as a no.
  queue.discardMaxBytes = readSysNumber(disk + "/queue/discard_max_bytes").value_or(0);
  queue.discardGranularity = readSysNumber(disk + "/queue/discard_granularity").value_or(0);
  return queue;
}

DiscardWay discardWayOf(int fd, const std::string& sysDevBlock) {
  DiscardWay way;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    way.whyNot = noDiscardText();
    return way;
  }
  if (S_ISREG(st.st_mode)) {
    way.kind = DiscardWay::Kind::ImageFile;
    // Whole blocks of the file system that holds the image are given back;
    // a part of one would only be written with zeros.
    way.granularity = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : 4096;
    return way;
  }
  if (S_ISBLK(st.st_mode)) {
    const auto queue = mediumQueueOf(st.st_rdev, sysDevBlock);
    if (queue && queue->acceptsDiscard()) {
      way.kind = DiscardWay::Kind::BlockDevice;
      // A granularity reported as 0 or missing is raised to 512, so ranges still end on 512-byte
      // boundaries.
      way.granularity = std::max<uint64_t>(queue->discardGranularity, 512);
      way.origin = queue->partitionStart;
      return way;
    }
  }
  way.whyNot = noDiscardText();
  return way;
}

// Walks both joined lists side by side and cuts each overlap inwards. With granularity 4096 and
// origin 512, an overlap of 1000..9000 is 1512..9512 on the disk, shrinks to 4096..8192, and comes
// out as offset 3584, length 4096.
std::vector<ByteRange> discardableRanges(std::vector<ByteRange> overwritten, std::vector<ByteRange> free,
                                         uint64_t granularity, uint64_t origin) {
  // Keeps the divisions below from dividing by 0.
  const uint64_t unit = std::max<uint64_t>(granularity, 1);
  const std::vector<ByteRange> a = joined(std::move(overwritten));
  const std::vector<ByteRange> b = joined(std::move(free));
  std::vector<ByteRange> out;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const uint64_t from = std::max(a[i].offset, b[j].offset);
    const uint64_t to = std::min(a[i].end(), b[j].end());
    if (from < to) {
      // Granules are counted from the disk's start, which lies `origin`
      // bytes before offset 0 here.
      const uint64_t start = roundUp(from + origin, unit);
      const uint64_t end = (to + origin) / unit * unit;
      if (start < end) out.push_back({start - origin, end - start});
    }
    // The range that ends first can overlap nothing further, while the other may still meet its
    // successor.
    if (a[i].end() < b[j].end()) {
      ++i;
    } else {
      ++j;
    }
  }
  return joined(std::move(out));
}

DiscardResult discardRanges(int fd, const DiscardWay& way, const std::vector<ByteRange>& ranges) {
  DiscardResult result;
  if (way.kind == DiscardWay::Kind::None) {
    result.whyNot = way.whyNot.empty() ? noDiscardText() : way.whyNot;
    return result;
  }
  for (const ByteRange& range : ranges) {
    int error = 0;
    if (way.kind == DiscardWay::Kind::BlockDevice) {
      // BLKDISCARD takes a start and a length in bytes, not a start and an end.
      uint64_t span[2] = {range.offset, range.length};
      if (::ioctl(fd, BLKDISCARD, span) != 0) error = errno;
    } else {
      int r;
      do {
        // PUNCH_HOLE is only valid together with KEEP_SIZE, which leaves the image's length
        // unchanged.
        r = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(range.offset),
                        static_cast<off_t>(range.length));
      } while (r != 0 && errno == EINTR);
      if (r != 0) error = errno;
    }
    if (error != 0) {
      result.error = error;
      // A medium that takes none takes none from the first range on.
      const bool refused = refusesDiscards(error) || (error == EINVAL && result.bytes == 0);
      result.whyNot = refused ? noDiscardText() : errnoText(error);
      return result;
    }
    // Counted only after success, so on an early return the result still lists exactly the ranges
    // discarded before the failure.
    result.bytes += range.length;
    result.ranges.push_back(range);
  }
  return result;
}

DiscardResult discardFreeClusters(int fd, const std::vector<UnusedArea>& areas,
                                  const std::vector<ByteRange>& overwritten) {
  const DiscardWay way = discardWayOf(fd);
  // The empty list is never looked at: discardRanges() returns the reason held in `way` first.
  if (way.kind == DiscardWay::Kind::None) return discardRanges(fd, way, {});
  std::vector<ByteRange> free;
  for (const UnusedArea& area : areas) {
    if (area.kind == UnusedAreaKind::FreeClusters) free.push_back({area.offset, area.length});
  }
  return discardRanges(fd, way, discardableRanges(overwritten, std::move(free), way.granularity, way.origin));
}

DiscardResult trimFreeSpace(int directoryFd) {
  DiscardResult result;
  fstrim_range range{};
  range.start = 0;
  // Start 0 with the largest length covers the whole file system, and a `minlen` of 0 asks for no
  // minimum extent size.
  range.len = ULLONG_MAX;
  range.minlen = 0;
  if (::ioctl(directoryFd, FITRIM, &range) != 0) {
    result.error = errno;
    // The request names no particular range, so EINVAL is read as a refusal here without further
    // conditions.
    result.whyNot = refusesDiscards(result.error) || result.error == EINVAL ? std::string(noDiscardText())
                                                                              : errnoText(result.error);
    return result;
  }
  // The kernel gives back in `len` what it trimmed.
  result.bytes = range.len;
  return result;
}

}  // namespace nullvane
