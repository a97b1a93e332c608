// The wipe's memory does not grow with the volume: nullvane-cli (with the
// tools it runs) peaks below 64 MiB on a 64 MiB and on a 1 GiB image, for
// FAT32 and NTFS, and with the 35-pass pattern, whose pass buffers are the
// largest. The images lie on a tmpfs of the test's own. A 2 TiB FAT32
// volume, whose allocation table alone is 256 MiB, stays below the same
// bound through its format and the start of its fill.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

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

// Too large to fill in a test: the wipe is stopped once its fill file has
// grown by a good stretch, which has read and changed the allocation table
// the way a whole fill does at its start. The image is sparse, in the
// test's own folder (ext4 and tmpfs both take 2 TiB files).
class HugeVolumeMemory : public CliWorld {};

TEST_F(HugeVolumeMemory, Fat32Of2TiBPeaksBelow64MiB) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const fs::path image = temp_.path() / "huge.img";
  {
    std::error_code ec;
    makeSparseFile(image, 2ull << 40);
    if (fs::file_size(image, ec) != 2ull << 40 || ec) GTEST_SKIP() << "the test's folder takes no 2 TiB sparse file";
  }
  const CommandResult made = runCommand({"mkfs.fat", "-F", "32", "-s", "64", image.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const auto allocated = [&] {
    struct stat st {};
    return ::stat(image.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  };
  const uint64_t formatted = allocated();
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));

  SpawnedProcess wipe(
      cliArgv({"wipe", std::string(1, letter), "--fs", "FAT32", "--pattern", "1", "--quick", "--yes"}));
  ASSERT_TRUE(wipe.started());
  std::vector<std::string> lines;
  bool filling = false;
  while (auto line = wipe.readLine(120000)) {
    lines.push_back(*line);
    if (line->rfind("Secure erasing disk", 0) == 0) {
      filling = true;
      break;
    }
  }
  ASSERT_TRUE(filling) << testing::PrintToString(lines);
  // The fill under way: its file has taken 256 MiB more of the image.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (allocated() < formatted + (256ull << 20) && wipe.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wipe.running()) << "the wipe ended before it was stopped";
  ASSERT_GE(allocated(), formatted + (256ull << 20)) << "the fill did not grow within two minutes";
  wipe.sendSignal(SIGINT);
  std::vector<std::string> rest;
  EXPECT_EQ(wipe.wait(&rest), 1);
  lines.insert(lines.end(), rest.begin(), rest.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Canceled."), lines.end()) << testing::PrintToString(lines);

  // The highest peak of every program this test waited for: mkfs.fat, the
  // attach and the wipe (with what it ran).
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const auto peakKiB = static_cast<uint64_t>(usage.ru_maxrss);
  std::printf("Fat32Of2TiB: peak resident set %lu KiB\n", static_cast<unsigned long>(peakKiB));
  EXPECT_LT(peakKiB, kLimitKiB);
  // Stopped is left as it was: the fill file gone, the volume clean.
  EXPECT_EQ(checkCleanVolume(image), "");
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
