#pragma once
// Independent views of an NTFS image, through the ntfs-3g tools rather than
// through our backend: mkntfs makes the images, ntfsfix judges them, ntfsls,
// ntfsinfo and ntfscat say what is on them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nullvane::test::ntfs {

// A sparse image of `size` bytes formatted by mkntfs (quick format). A
// cluster size of 0 lets mkntfs choose. Returns mkntfs's output on failure.
std::optional<std::string> makeNtfsImage(const std::filesystem::path& image, uint64_t size, uint32_t clusterSize = 0);

// "" when `ntfsfix -n` finds the volume clean, else its whole report.
std::string ntfsfixProblems(const std::filesystem::path& image);

struct ListedEntry {
  uint64_t size = 0;
  bool directory = false;
};
// `ntfsls -a -l -F` of a directory ("" is the root), without "." and "..".
// The sizes are those the directory index holds.
std::map<std::string, ListedEntry> ntfsList(const std::filesystem::path& image, const std::string& directory);

// The attribute bits of $STANDARD_INFORMATION, as `ntfsinfo -F` prints them.
std::optional<uint32_t> ntfsAttributes(const std::filesystem::path& image, const std::string& path);
// The data size of the unnamed $DATA attribute, from `ntfsinfo -F`.
std::optional<uint64_t> ntfsDataSize(const std::filesystem::path& image, const std::string& path);
// True when `ntfsinfo -F` shows the $DATA attribute compressed, sparse or encrypted.
bool ntfsDataIsStoredSpecially(const std::filesystem::path& image, const std::string& path);

struct VolumeFigures {
  uint64_t clusterSize = 0;
  uint64_t clusters = 0;
  uint64_t freeClusters = 0;
  uint16_t flags = 0;
};
// From `ntfsinfo -m`.
std::optional<VolumeFigures> ntfsVolume(const std::filesystem::path& image);

// The file's bytes, from `ntfscat`.
std::optional<std::string> ntfsCat(const std::filesystem::path& image, const std::string& path);

struct Run {
  uint64_t vcn = 0;
  int64_t lcn = 0;  // negative for a hole
  uint64_t length = 0;
};
// The runlist of the file's $DATA, from `ntfsinfo -v -F`.
std::vector<Run> ntfsRunlist(const std::filesystem::path& image, const std::string& path);
// Reads `length` bytes of the file at `offset` straight from the image, through its runlist.
std::optional<std::string> readThroughRunlist(const std::filesystem::path& image, const std::string& path,
                                              uint64_t offset, size_t length);

// Deterministic bytes: the content of file `seed` from `offset` on.
std::string patternBytes(uint32_t seed, uint64_t offset, size_t length);

}  // namespace nullvane::test::ntfs
