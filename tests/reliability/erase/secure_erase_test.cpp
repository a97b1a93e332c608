// The point of it all: after a wipe with any of the seven patterns, on FAT,
// FAT32 and NTFS, nothing of the old files is left anywhere in the raw image
// (not in freed clusters, not in the tails of clusters, not in NTFS file
// records that held tiny files), and every free cluster holds the pattern's
// last pass. The images start out full of stale filler before they are
// formatted, so a free cluster the fill never reached cannot pass for
// written; the format is quick, so the old files are still on the volume
// when the fill begins.

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

enum class LastPass {
  Zeros,        // pattern 0
  RandomBlock,  // 1, 2, 3, 4: one 1024-byte random block, repeated; no 0xFF in it
  ByteAA,       // 5
  OneValue,     // 6: one random value 0x00..0xFE, repeated
};

struct Pattern {
  int index;
  LastPass last;
};

constexpr std::array<Pattern, 7> kPatterns = {{{0, LastPass::Zeros},
                                               {1, LastPass::RandomBlock},
                                               {2, LastPass::RandomBlock},
                                               {3, LastPass::RandomBlock},
                                               {4, LastPass::RandomBlock},
                                               {5, LastPass::ByteAA},
                                               {6, LastPass::OneValue}}};

struct Volume {
  const char* name;
  VolumeKind kind;
  int mib;
  const char* fs;
};

constexpr std::array<Volume, 3> kVolumes = {{{"Fat", VolumeKind::Fat16, 16, "FAT"},
                                             {"Fat32", VolumeKind::Fat32, 34, "FAT32"},
                                             {"Ntfs", VolumeKind::Ntfs, 16, "NTFS"}}};

using EraseCase = std::tuple<Volume, Pattern>;

// A cluster of the scratch directory the wipe made and removed (unless the
// driver zeroed it, which the check below allows as well): it held
// directory entries, not fill data, and holds nothing of the old files.
bool isScratchDirectoryCluster(const std::vector<uint8_t>& cluster) {
  static const std::string fatDot = ".          ";
  if (cluster.size() >= 12 && std::equal(fatDot.begin(), fatDot.end(), cluster.begin()) && (cluster[11] & 0x10) != 0)
    return true;
  return cluster.size() >= 4 && std::equal(cluster.begin(), cluster.begin() + 4, "INDX");
}

bool allBytes(const std::vector<uint8_t>& cluster, uint8_t value) {
  return std::all_of(cluster.begin(), cluster.end(), [value](uint8_t b) { return b == value; });
}

struct FreeSpaceReport {
  size_t freeClusters = 0;
  uint64_t clusterSize = 0;
  size_t scratch = 0;  // clusters of the removed scratch directory
  size_t wrong = 0;    // clusters that do not hold the last pass
  std::string firstWrong;
  std::string error;
};

// Every free cluster of the volume against the last pass.
FreeSpaceReport checkFreeClusters(const fs::path& image, LastPass last) {
  FreeSpaceReport report;
  const ClusterMap map = freeClusters(image);
  report.error = map.error;
  report.freeClusters = map.freeOffsets.size();
  report.clusterSize = map.clusterSize;
  if (!map.error.empty() || map.clusterSize == 0) return report;
  std::ifstream in(image, std::ios::binary);
  auto readCluster = [&](uint64_t offset) {
    std::vector<uint8_t> cluster(map.clusterSize);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(cluster.data()), static_cast<std::streamsize>(map.clusterSize));
    return cluster;
  };
  // What the last pass left, learned from the first free cluster of fill
  // data: the first that is neither a scratch directory cluster nor zeros
  // (the driver zeroes a removed directory's clusters), unless all are.
  size_t first = 0;
  while (first < map.freeOffsets.size()) {
    const auto cluster = readCluster(map.freeOffsets[first]);
    if (!isScratchDirectoryCluster(cluster) && !allBytes(cluster, 0x00)) break;
    ++first;
  }
  if (first == map.freeOffsets.size()) first = 0;
  std::vector<uint8_t> block;  // RandomBlock: 1024 bytes; OneValue: one byte
  if (last == LastPass::OneValue && !map.freeOffsets.empty()) block.push_back(readCluster(map.freeOffsets[first])[0]);
  if (last == LastPass::RandomBlock) {
    // One block of 1024 bytes, from this cluster and, when clusters are
    // smaller, the ones after it (a fill file's clusters follow each other).
    for (size_t j = first; block.size() < 1024 && j < map.freeOffsets.size(); ++j) {
      const auto next = readCluster(map.freeOffsets[j]);
      const size_t take = std::min<size_t>(next.size(), 1024 - block.size());
      block.insert(block.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(take));
    }
    const bool random = block.size() == 1024 && std::count(block.begin(), block.end(), 0xFF) == 0 &&
                        std::set<uint8_t>(block.begin(), block.end()).size() >= 64;
    if (!random) {
      report.error = "the first free cluster holds no random block without 0xFF";
      return report;
    }
  }
  for (size_t i = 0; i < map.freeOffsets.size(); ++i) {
    const uint64_t offset = map.freeOffsets[i];
    const auto cluster = readCluster(offset);
    if (isScratchDirectoryCluster(cluster)) {
      ++report.scratch;
      continue;
    }
    bool good = false;
    switch (last) {
      case LastPass::Zeros: good = allBytes(cluster, 0x00); break;
      case LastPass::ByteAA: good = allBytes(cluster, 0xAA); break;
      case LastPass::OneValue: good = block[0] != 0xFF && allBytes(cluster, block[0]); break;
      case LastPass::RandomBlock: {
        // The cluster is a piece of the block repeated, starting at a multiple
        // of the cluster size within it (fill data starts at a cluster start).
        for (uint64_t start = 0; start < 1024 && !good; start += std::min<uint64_t>(map.clusterSize, 1024)) {
          good = true;
          for (size_t b = 0; b < cluster.size() && good; ++b) good = cluster[b] == block[(start + b) % 1024];
        }
        break;
      }
    }
    // A removed scratch directory's cluster, zeroed once it was gone.
    if (!good && allBytes(cluster, 0x00)) {
      ++report.scratch;
      continue;
    }
    if (!good && report.wrong++ == 0) {
      report.firstWrong = "the first, at byte " + std::to_string(offset) + ", starts";
      for (size_t b = 0; b < 16; ++b) report.firstWrong += " " + std::to_string(cluster[b]);
    }
  }
  return report;
}

class SecureErase : public CliWorld, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(SecureErase, NoOldByteIsLeftAndFreeClustersHoldTheLastPass) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mcopy");
  NULLVANE_REQUIRE_TOOL("ntfscat");
  const auto& [volume, pattern] = GetParam();
  const fs::path image = temp_ / "drive.img";
  const auto marker = randomMarker();
  std::string error;
  ASSERT_TRUE(makeVolume(image, volume.kind, volume.mib, &error)) << error;
  ASSERT_TRUE(writeMarkerFiles(image, volume.kind, marker, temp_.path(), &error)) << error;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));

  const BoundedRun run =
      cli({"wipe", std::string(1, letter), "--fs", volume.fs, "--pattern", std::to_string(pattern.index), "--quick",
           "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(checkJobEnded(run.lines(), letter), "");
  EXPECT_EQ(checkCleanVolume(image), "");

  const auto found = findInFile(image, marker);
  EXPECT_FALSE(found.has_value()) << "old data survives at byte " << found.value_or(0);
  const FreeSpaceReport report = checkFreeClusters(image, pattern.last);
  ASSERT_EQ(report.error, "");
  ASSERT_GT(report.freeClusters, 16u) << "a freshly wiped volume has free clusters";
  const std::vector<uint8_t> stale(staleFiller().begin(), staleFiller().end());
  const auto staleAt = findInFile(image, stale);
  EXPECT_EQ(report.wrong, 0u) << report.wrong << " of " << report.freeClusters << " free clusters ("
                              << report.clusterSize << " bytes) do not hold the last pass; " << report.firstWrong
                              << (staleAt ? "; stale filler survives at byte " + std::to_string(*staleAt) : "");
  EXPECT_LE(report.scratch, 2u) << "more directory clusters than the scratch directory can have";
}

// The check above can fail: on a volume that was formatted but never
// filled, it finds the old files and the stale free clusters.
TEST(SecureEraseCheck, SeesOldDataOnAVolumeThatWasNotWiped) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mcopy");
  NULLVANE_REQUIRE_TOOL("ntfscat");
  for (const Volume& volume : kVolumes) {
    SCOPED_TRACE(volume.name);
    TempDir temp;
    const fs::path image = temp / "drive.img";
    const auto marker = randomMarker();
    std::string error;
    ASSERT_TRUE(makeVolume(image, volume.kind, volume.mib, &error)) << error;
    ASSERT_TRUE(writeMarkerFiles(image, volume.kind, marker, temp.path(), &error)) << error;
    EXPECT_TRUE(findInFile(image, marker).has_value());
    for (LastPass last : {LastPass::Zeros, LastPass::ByteAA, LastPass::OneValue}) {
      const FreeSpaceReport report = checkFreeClusters(image, last);
      ASSERT_EQ(report.error, "");
      EXPECT_GT(report.freeClusters, 16u);
      EXPECT_EQ(report.wrong, report.freeClusters) << "every free cluster holds stale filler";
    }
    EXPECT_NE(checkFreeClusters(image, LastPass::RandomBlock).error, "") << "stale filler is no random block";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPatternAndFileSystem, SecureErase, ::testing::Combine(::testing::ValuesIn(kVolumes), ::testing::ValuesIn(kPatterns)),
    [](const ::testing::TestParamInfo<EraseCase>& param) {
      return std::string(std::get<0>(param.param).name) + "Pattern" + std::to_string(std::get<1>(param.param).index);
    });

}  // namespace
}  // namespace nullvane::test
