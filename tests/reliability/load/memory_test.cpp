// The wipe's memory does not grow with the volume: nullvane-cli (with the
// tools it runs) peaks below 64 MiB on a 64 MiB and on a 1 GiB image, for
// FAT32 and NTFS, and with the 35-pass pattern, whose pass buffers are the
// largest. The images lie on a tmpfs of the test's own.

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLimitKiB = 64 * 1024;

struct MemoryCase {
  const char* name;
  VolumeKind kind;
  uint64_t mib;
  const char* fs;
  int pattern;
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class WipeMemory : public CliWorld, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(WipeMemory, PeaksBelow64MiB) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  const MemoryCase& c = GetParam();
  TmpfsMount memory(temp_ / "ram", (c.mib + 64) << 20);
  ASSERT_TRUE(memory.ok()) << memory.error();
  const fs::path image = memory.path() / "drive.img";
  makeSparseFile(image, c.mib << 20);
  const CommandResult made = c.kind == VolumeKind::Ntfs ? runCommand({"mkntfs", "-Q", "-F", image.string()})
                                                        : runCommand({"mkfs.fat", "-F", "32", image.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));
  const BoundedRun run = cli(
      {"wipe", std::string(1, letter), "--fs", c.fs, "--pattern", std::to_string(c.pattern), "--quick", "--yes"}, 300s);
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(checkJobEnded(run.lines(), letter), "");
  ASSERT_GT(run.peakRssKiB, 0u) << "no resource usage came back";
  std::printf("%s: peak resident set %lu KiB\n", c.name, static_cast<unsigned long>(run.peakRssKiB));
  EXPECT_LT(run.peakRssKiB, kLimitKiB);
  // The fill really covered the volume (it was not a short run that stayed small).
  EXPECT_GT(fs::space(memory.path()).capacity - fs::space(memory.path()).available, (c.mib << 20) * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, WipeMemory,
    ::testing::Values(MemoryCase{"Fat32Of64MiB", VolumeKind::Fat32, 64, "FAT32", 1},
                      MemoryCase{"Fat32Of1GiB", VolumeKind::Fat32, 1024, "FAT32", 1},
                      MemoryCase{"Fat32ThirtyFivePasses", VolumeKind::Fat32, 64, "FAT32", 6},
                      MemoryCase{"NtfsOf64MiB", VolumeKind::Ntfs, 64, "NTFS", 1},
                      MemoryCase{"NtfsOf1GiB", VolumeKind::Ntfs, 1024, "NTFS", 1},
                      MemoryCase{"NtfsThirtyFivePasses", VolumeKind::Ntfs, 64, "NTFS", 6}),
    [](const ::testing::TestParamInfo<MemoryCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nullvane::test
