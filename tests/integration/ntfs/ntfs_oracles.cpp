/*
 * Runs the ntfs-3g command line tools on an image and turns their printed reports into values a
 * test can compare. For a file or directory, the path gets a leading slash, runCommand collects
 * the output, and the small parsers in the unnamed namespace pick figures out of it by label.
 * readThroughRunlist goes a step further and joins ntfsVolume's cluster size with ntfsRunlist's
 * extents to read the image itself. No state is kept between calls. The parsing depends on the
 * tools' exact wording, so labels here must follow their output.
 */
#include "tests/integration/ntfs/ntfs_oracles.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/test_support.h"

namespace nullvane::test::ntfs {
namespace {

// Callers pass paths relative to the volume root: "" becomes "/", and "a/b" becomes "/a/b".
std::string volumePath(const std::string& path) { return "/" + path; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

// The lines of one "Dumping attribute $NAME" section of ntfsinfo's output.
std::vector<std::string> attributeSection(const std::string& output, const std::string& attribute) {
  std::vector<std::string> section;
  bool inside = false;
  // Only the first section that matches is returned, because the next heading ends the loop.
  for (const std::string& line : lines(output)) {
    if (line.rfind("Dumping attribute ", 0) == 0) {
      if (inside) break;
      // The space after the name keeps a longer attribute name that begins the same way from
      // matching.
      inside = line.find(attribute + " ") != std::string::npos;
      continue;
    }
    if (inside) section.push_back(line);
  }
  return section;
}

// "\tData size:\t\t 5242880 (0x500000)" -> 5242880
std::optional<uint64_t> numberAfter(const std::string& line, const std::string& label) {
  size_t at = line.find(label);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(line.substr(at + label.size()));
  uint64_t value = 0;
  // Extraction skips the tabs and stops at the first non-digit, so "15758 (96.2%)" yields 15758.
  if (!(in >> value)) return std::nullopt;
  return value;
}

// Takes the last "(0x" on the line; stoull stops at the closing parenthesis, so "(0x500000)" gives
// 5242880.
std::optional<uint64_t> hexInParentheses(const std::string& line) {
  size_t open = line.rfind("(0x");
  if (open == std::string::npos) return std::nullopt;
  return std::stoull(line.substr(open + 3), nullptr, 16);
}

}  // namespace

std::optional<std::string> makeNtfsImage(const std::filesystem::path& image, uint64_t size, uint32_t clusterSize) {
  makeSparseFile(image, size);
  // -F is needed because mkntfs otherwise refuses a target that is not a block device, and the
  // image is a regular file.
  std::vector<std::string> argv{"mkntfs", "-Q", "-F", "-q"};
  if (clusterSize != 0) {
    argv.push_back("-c");
    argv.push_back(std::to_string(clusterSize));
  }
  argv.push_back(image.string());
  CommandResult r = runCommand(argv);
  // A silent failure still gets a text, so the caller has something to print; nullopt is kept for
  // success.
  if (r.exitCode != 0) return r.output.empty() ? std::string("mkntfs failed") : r.output;
  return std::nullopt;
}

std::string ntfsfixProblems(const std::filesystem::path& image) {
  CommandResult r = runCommand({"ntfsfix", "-n", image.string()});
  // Exit code 0 alone is not enough: the success phrase must be there and no step may have printed
  // FAILED.
  if (r.exitCode == 0 && r.output.find("processed successfully") != std::string::npos &&
      r.output.find("FAILED") == std::string::npos) {
    return "";
  }
  return "ntfsfix -n exit " + std::to_string(r.exitCode) + ":\n" + r.output;
}

// Sample line of `ntfsls -a -l -F`:
//  5242880 Dec 20 21:56 2026 tmp0001
//        0 Dec 20 21:56 2026 $nullvane/
std::map<std::string, ListedEntry> ntfsList(const std::filesystem::path& image, const std::string& directory) {
  std::map<std::string, ListedEntry> entries;
  CommandResult r = runCommand({"ntfsls", "-a", "-l", "-F", "-p", volumePath(directory), image.string()});
  if (r.exitCode != 0) return entries;
  for (const std::string& line : lines(r.output)) {
    std::istringstream in(line);
    uint64_t size = 0;
    std::string month, day, time, year;
    // Lines that do not begin with a size and four date words are not entries and are skipped.
    if (!(in >> size >> month >> day >> time >> year)) continue;
    std::string name;
    std::getline(in, name);
    // Only the one separating space goes, so a name that itself begins with or contains spaces
    // stays whole.
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    ListedEntry entry;
    entry.size = size;
    // -F marks a directory with a trailing slash; it must come off before the "." and ".." test
    // below, which compares bare names.
    if (!name.empty() && name.back() == '/') {
      entry.directory = true;
      name.pop_back();
    }
    if (name.empty() || name == "." || name == "..") continue;
    entries[name] = entry;
  }
  return entries;
}

std::optional<uint32_t> ntfsAttributes(const std::filesystem::path& image, const std::string& path) {
  CommandResult r = runCommand({"ntfsinfo", "-F", volumePath(path), image.string()});
  // Limited to this section so that attribute bits printed for another attribute, such as the file
  // name, are not picked up instead.
  for (const std::string& line : attributeSection(r.output, "$STANDARD_INFORMATION")) {
    if (line.find("File attributes:") != std::string::npos) {
      if (auto bits = hexInParentheses(line)) return static_cast<uint32_t>(*bits);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> ntfsDataSize(const std::filesystem::path& image, const std::string& path) {
  CommandResult r = runCommand({"ntfsinfo", "-F", volumePath(path), image.string()});
  for (const std::string& line : attributeSection(r.output, "$DATA")) {
    if (auto size = numberAfter(line, "Data size:")) return size;
  }
  return std::nullopt;
}

// Errs towards true: without a $DATA section, a flags line or a hex value in it, the file does not
// count as plainly stored. "0x0000" gives false, "0x0001" true.
bool ntfsDataIsStoredSpecially(const std::filesystem::path& image, const std::string& path) {
  CommandResult r = runCommand({"ntfsinfo", "-F", volumePath(path), image.string()});
  for (const std::string& line : attributeSection(r.output, "$DATA")) {
    if (line.find("Attribute flags:") != std::string::npos) {
      size_t at = line.find("0x");
      return at == std::string::npos || std::stoul(line.substr(at), nullptr, 16) != 0;
    }
  }
  return true;
}

// Sample lines of `ntfsinfo -m`:
//	Volume Flags: 0x0000
//	Cluster Size: 4096
//	Volume Size in Clusters: 16383
//	Free Clusters: 15758 (96.2%)
std::optional<VolumeFigures> ntfsVolume(const std::filesystem::path& image) {
  // -f: also a volume marked dirty, whose flags are what a test may want to see.
  CommandResult r = runCommand({"ntfsinfo", "-f", "-m", image.string()});
  if (r.exitCode != 0) return std::nullopt;
  VolumeFigures figures;
  // Zero free clusters is a valid figure on a full volume, so a flag records that the line was
  // seen; a cluster size of 0 can only mean it was not.
  bool haveFree = false;
  for (const std::string& line : lines(r.output)) {
    // The tab in the label ties it to the start of the field, so a longer label ending in "Cluster
    // Size:" does not match.
    if (auto v = numberAfter(line, "\tCluster Size:")) figures.clusterSize = *v;
    if (auto v = numberAfter(line, "Volume Size in Clusters:")) figures.clusters = *v;
    if (auto v = numberAfter(line, "Free Clusters:")) {
      figures.freeClusters = *v;
      haveFree = true;
    }
    size_t at = line.find("Volume Flags: 0x");
    // Skips the 14 characters of "Volume Flags: ", leaving "0x0000" for stoul, which accepts the
    // prefix in base 16.
    if (at != std::string::npos) figures.flags = static_cast<uint16_t>(std::stoul(line.substr(at + 14), nullptr, 16));
  }
  if (!haveFree || figures.clusterSize == 0) return std::nullopt;
  return figures;
}

// An empty file gives an empty string, while nullopt means that ntfscat failed.
std::optional<std::string> ntfsCat(const std::filesystem::path& image, const std::string& path) {
  CommandResult r = runCommand({"ntfscat", image.string(), volumePath(path)});
  if (r.exitCode != 0) return std::nullopt;
  return r.output;
}

// Sample lines of `ntfsinfo -v -F`:
//	Runlist:	VCN		LCN		Length
//			0x0		0x2200		0x500
std::vector<Run> ntfsRunlist(const std::filesystem::path& image, const std::string& path) {
  std::vector<Run> runs;
  CommandResult r = runCommand({"ntfsinfo", "-v", "-F", volumePath(path), image.string()});
  bool inData = false;
  bool inRunlist = false;
  for (const std::string& line : lines(r.output)) {
    if (line.rfind("Dumping attribute ", 0) == 0) {
      inData = line.find("$DATA ") != std::string::npos;
      // A new heading also ends a runlist still being read, so rows are never carried over from
      // one attribute to the next.
      inRunlist = false;
      continue;
    }
    if (!inData) continue;
    if (line.find("Runlist:") != std::string::npos) {
      inRunlist = true;
      continue;
    }
    if (!inRunlist) continue;
    std::istringstream in(line);
    std::string vcn, lcn, length;
    // The table has no end marker: the first line without three words, or whose first word is not
    // hexadecimal, closes it.
    if (!(in >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) {
      inRunlist = false;
      continue;
    }
    Run run;
    run.vcn = std::stoull(vcn, nullptr, 16);
    // An LCN column without "0x" is taken as a hole and stored as -1; "0x2200" becomes cluster
    // 8704.
    run.lcn = lcn.rfind("0x", 0) == 0 ? static_cast<int64_t>(std::stoull(lcn, nullptr, 16)) : -1;
    run.length = std::stoull(length, nullptr, 16);
    runs.push_back(run);
  }
  return runs;
}

std::optional<std::string> readThroughRunlist(const std::filesystem::path& image, const std::string& path,
                                              uint64_t offset, size_t length) {
  auto volume = ntfsVolume(image);
  if (!volume) return std::nullopt;
  const std::vector<Run> runs = ntfsRunlist(image, path);
  // Data held inside the MFT record has no runlist, so it cannot be read this way.
  if (runs.empty()) return std::nullopt;
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  const uint64_t cluster = volume->clusterSize;
  // Each pass reads from one run at most, so a range that spans several runs is put together piece
  // by piece. Every break leads to the close below, where the length check rejects a partial
  // result.
  while (bytes.size() < length) {
    const uint64_t position = offset + bytes.size();
    const uint64_t vcn = position / cluster;
    const Run* found = nullptr;
    for (const Run& run : runs) {
      if (vcn >= run.vcn && vcn < run.vcn + run.length) found = &run;
    }
    // Past the last run or in a hole there are no clusters to read.
    if (found == nullptr || found->lcn < 0) break;
    const uint64_t runEnd = (found->vcn + found->length) * cluster;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length - bytes.size(), runEnd - position));
    std::string chunk(take, '\0');
    // Start of the run in the image plus the distance into the run. With 4096-byte clusters and a
    // run of VCN 0 at LCN 0x2200, position 5000 lies at 8704 * 4096 + 5000 = 35656584.
    const uint64_t imageOffset = static_cast<uint64_t>(found->lcn) * cluster + (position - found->vcn * cluster);
    ssize_t got = pread(fd, chunk.data(), take, static_cast<off_t>(imageOffset));
    if (got != static_cast<ssize_t>(take)) break;
    bytes += chunk;
  }
  close(fd);
  if (bytes.size() != length) return std::nullopt;
  return bytes;
}

// A byte depends only on the seed and its absolute position, so a file written in pieces of any
// size equals one call for the whole range. The at >> 12 term matters: without it the bytes would
// repeat every 2048, and swapped 4096-byte blocks would look the same.
std::string patternBytes(uint32_t seed, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    const uint64_t at = offset + i;
    // Changes every byte and differs per seed, so a misplaced block shows.
    bytes[i] = static_cast<char>((at * 2654435761u + seed * 40503u + (at >> 12)) >> 3);
  }
  return bytes;
}

}  // namespace nullvane::test::ntfs
