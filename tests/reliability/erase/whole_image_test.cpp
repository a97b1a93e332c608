// After a wipe nothing of the old volume is left anywhere in the raw image:
// not in free clusters, not in file records or index blocks the new volume
// allocated but never used, not in reserved sectors, table tails or sectors
// past the last cluster. The old volumes are hostile: hundreds of small files
// (resident in NTFS file records) with distinctive ASCII and non-ASCII names
// in nested directories, large files and deleted ones, at several cluster
// sizes, over every image byte the format did not write stale filler. The
// new volume holds no file of the user, so the whole image must be free of
// every piece of the old data; and the volume must stay sound for the
// checkers and for a fresh ntfs-3g mount.

#include <unistd.h>

#include <array>
#include <fstream>

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

struct ScanCase {
  const char* name;
  VolumeKind from;
  uint32_t clusterBytes;  // of the old volume
  int mib;                // FAT32 needs 65525 clusters: 34 MiB at 512 bytes
  const char* to;
  bool quick;
  int pattern;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

// A format to another file system is always a full one (the format library
// downgrades it), so the quick cases that matter most are NTFS over NTFS and
// FAT32 over FAT32 (and FAT over FAT); the rest show that the full format
// leaves nothing either. FAT32 needs 65525 clusters and FAT16 4085, which
// rules out small FAT volumes with 64 KiB clusters (and FAT32 ones with 4 KiB).
constexpr std::array<ScanCase, 20> kCases = {{
    {"NtfsToNtfs512Quick", VolumeKind::Ntfs, 512, 16, "NTFS", true, 0},
    {"NtfsToNtfs4kQuick", VolumeKind::Ntfs, 4096, 16, "NTFS", true, 1},
    {"NtfsToNtfs64kQuick", VolumeKind::Ntfs, 65536, 16, "NTFS", true, 5},
    {"NtfsToNtfs512Full", VolumeKind::Ntfs, 512, 16, "NTFS", false, 1},
    {"NtfsToNtfs4kFull", VolumeKind::Ntfs, 4096, 16, "NTFS", false, 0},
    {"NtfsToNtfs64kFull", VolumeKind::Ntfs, 65536, 16, "NTFS", false, 2},
    {"Fat32ToNtfsQuick", VolumeKind::Fat32, 512, 34, "NTFS", true, 0},
    {"Fat32ToNtfsFull", VolumeKind::Fat32, 512, 34, "NTFS", false, 1},
    {"NtfsToFat32_512Quick", VolumeKind::Ntfs, 512, 34, "FAT32", true, 0},
    {"NtfsToFat32_4kQuick", VolumeKind::Ntfs, 4096, 34, "FAT32", true, 5},
    {"NtfsToFat32_64kQuick", VolumeKind::Ntfs, 65536, 34, "FAT32", true, 1},
    {"NtfsToFat32_4kFull", VolumeKind::Ntfs, 4096, 34, "FAT32", false, 0},
    {"Fat16ToFat32_1kQuick", VolumeKind::Fat16, 1024, 34, "FAT32", true, 1},
    {"Fat16ToFat32_4kQuick", VolumeKind::Fat16, 4096, 34, "FAT32", true, 0},
    {"Fat16ToFat32_4kFull", VolumeKind::Fat16, 4096, 34, "FAT32", false, 5},
    {"Fat32ToFat32Quick", VolumeKind::Fat32, 512, 34, "FAT32", true, 0},
    {"Fat32ToFat32QuickRandom", VolumeKind::Fat32, 512, 34, "FAT32", true, 1},
    {"Fat32ToFat32Full", VolumeKind::Fat32, 512, 34, "FAT32", false, 0},
    {"Fat16ToFat16_2kQuick", VolumeKind::Fat16, 2048, 16, "FAT", true, 0},
    {"Fat16ToFat16_4kQuick", VolumeKind::Fat16, 4096, 16, "FAT", true, 1},
}};

// ntfs-3g (FUSE, as root) mounts the wiped volume, writes a few files (new
// file records out of the ones the wipe formatted) and unmounts it cleanly.
std::string checkFreshNtfs3gMount(const fs::path& image, const fs::path& dir) {
  if (geteuid() != 0) return {};
  if (!toolAvailable("ntfs-3g") || !toolAvailable("fusermount3") || access("/dev/fuse", R_OK | W_OK) != 0) return {};
  fs::create_directories(dir);
  const CommandResult mounted = runCommand({"ntfs-3g", image.string(), dir.string()});
  if (mounted.exitCode != 0) return "ntfs-3g cannot mount the wiped volume:\n" + mounted.output;
  std::string problem;
  for (int i = 0; i < 40 && problem.empty(); ++i) {
    std::ofstream out(dir / ("after-" + std::to_string(i) + ".txt"));
    out << "written after the wipe " << i;
    out.close();
    if (!out) problem = "ntfs-3g cannot write a file on the wiped volume";
  }
  if (runCommand({"fusermount3", "-u", dir.string()}).exitCode != 0) {
    runCommand({"fusermount3", "-u", "-z", dir.string()});
    if (problem.empty()) problem = "ntfs-3g did not unmount the wiped volume";
  }
  if (!problem.empty()) return problem;
  const CommandResult check = runCommand({"ntfsfix", "-n", image.string()});
  if (check.exitCode != 0) return "ntfsfix -n after the ntfs-3g mount:\n" + check.output;
  return {};
}

class WholeImage : public CliWorld, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(WholeImage, HoldsNoByteOfTheOldVolume) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("ntfsfix");
  NULLVANE_REQUIRE_TOOL("fsck.fat");
  const ScanCase& c = GetParam();
  const fs::path image = temp_ / "drive.img";
  std::string error;
  // An odd size leaves sectors past the last cluster.
  ASSERT_TRUE(makeVolume(image, c.from, c.mib, c.clusterBytes, &error, 7)) << error;
  OldData old;
  ASSERT_TRUE(writeHostileFiles(image, &old, &error)) << error;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));

  std::vector<std::string> args{"wipe", std::string(1, letter), "--fs", c.to, "--pattern", std::to_string(c.pattern), "--yes"};
  if (c.quick) args.push_back("--quick");
  const BoundedRun run = cli(args);
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(checkJobEnded(run.lines(), letter), "");
  ASSERT_EQ(checkCleanVolume(image), "");

  EXPECT_EQ(findOldData(image, old), std::vector<std::string>{});
  if (std::string(c.to) == "NTFS") {
    EXPECT_EQ(checkFreshNtfs3gMount(image, temp_ / "mnt"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(OldVolumes, WholeImage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ScanCase>& param) { return param.param.name; });

// The scan can fail: it finds every kind of old data on the hostile volume,
// and still finds old data after a quick format that nothing filled.
TEST(WholeImageScan, SeesTheOldDataOfAVolumeThatWasNotWiped) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  struct Control {
    VolumeKind kind;
    int mib;
    std::vector<std::string> reformat;
  };
  for (const Control& c : {Control{VolumeKind::Ntfs, 16, {"mkntfs", "-Q", "-F", "-q"}},
                           Control{VolumeKind::Fat32, 34, {"mkfs.fat", "-F", "32"}}}) {
    SCOPED_TRACE(volumeKindName(c.kind));
    TempDir temp;
    const fs::path image = temp / "drive.img";
    std::string error;
    ASSERT_TRUE(makeVolume(image, c.kind, c.mib, &error)) << error;
    OldData old;
    ASSERT_TRUE(writeHostileFiles(image, &old, &error)) << error;
    const auto found = findOldData(image, old);
    const bool ntfs = c.kind == VolumeKind::Ntfs;
    // NTFS keeps no short names for these files (libntfs-3g makes none).
    EXPECT_EQ(found.size(), ntfs ? old.needles.size() - 1 : old.needles.size()) << ::testing::PrintToString(found);
    std::vector<std::string> reformat = c.reformat;
    reformat.push_back(image.string());
    ASSERT_EQ(runCommand(reformat).exitCode, 0);
    EXPECT_GE(findOldData(image, old).size(), 3u) << "a quick format alone leaves the old files";
  }
}

}  // namespace
}  // namespace nullvane::test
