// The wipe job on flash and thin storage, on real file systems the tests
// make: FAT and NTFS volumes in image files on an ext4 and on a tmpfs, used
// directly and through loop devices, and an NTFS volume mounted by ntfs-3g.
// After the fill the overwritten free space is discarded: the image under
// the volume gets holes exactly there, they read back as zeros, and nothing
// that holds live data (a file on the volume, a file beside the image, the
// host's file system) is touched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/patterns.h"
#include "engine/wiper_u.h"
#include "platform/posix/mounted_files.h"
#include "platform/system/drives.h"
#include "platform/system/unused_areas.h"
#include "tests/integration/engine/test_mount.h"
#include "tests/support/test_support.h"
#include "tests/unit/engine/engine_doubles.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::runCommand;
using test::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The drive as the drive table would describe it, with the medium facts the
// test declares (a non-rotating drive that takes discards, or one that
// does not).
class DriveAccess final : public VolumeAccess {
 public:
  // `mounted`: `source` is the mount point of a volume that stays mounted.
  DriveAccess(std::string source, MediumFacts medium, bool mounted = false) : medium_(medium), mounted_(mounted) {
    drive_.letter = 'T';
    drive_.type = DriveType::Fixed;
    drive_.image = true;
    drive_.source = std::move(source);
  }
  DriveType driveType(const std::string&) override { return DriveType::Fixed; }
  MediumFacts mediumFacts(const std::string&) override { return medium_; }
  std::unique_ptr<VolumeFiles> openFiles(const std::string&, std::string* error) override {
    return mounted_ ? openMountedVolume(drive_.source, error) : openVolumeFiles(drive_, error);
  }

 private:
  DriveInfo drive_;
  MediumFacts medium_;
  bool mounted_;
};

uint64_t allocatedBytes(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Whether [offset, offset + length) of the file holds no data block at all.
bool isHole(const fs::path& path, uint64_t offset, uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  ::close(fd);
  // No data from `offset` on at all (ENXIO), or the next data lies past the range.
  return data < 0 || static_cast<uint64_t>(data) >= offset + length;
}

std::vector<uint8_t> readRange(const fs::path& path, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  if (static_cast<uint64_t>(in.gcount()) != length) bytes.clear();
  return bytes;
}

std::vector<uint8_t> pseudoRandomBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A FAT32 or NTFS volume in `image` holding LIVE.BIN (`live`).
void makeVolume(const fs::path& image, const std::string& fileSystem, uint64_t mib, const fs::path& live) {
  test::makeSparseFile(image, mib * kMiB);
  const bool ntfs = fileSystem == "ntfs";
  CommandResult made = ntfs ? runCommand({"mkntfs", "-Q", "-F", "-c", "4096", image.string()})
                            : runCommand({"mkfs.fat", "-F", "32", image.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  CommandResult copied = ntfs ? runCommand({"ntfscp", "-f", image.string(), live.string(), "LIVE.BIN"})
                              : runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image.string(),
                                            live.string(), "::LIVE.BIN"});
  ASSERT_EQ(copied.exitCode, 0) << copied.output;
}

std::string volumeFileText(const fs::path& image, const std::string& fileSystem) {
  return fileSystem == "ntfs"
             ? runCommand({"ntfscat", image.string(), "LIVE.BIN"}).output
             : runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mtype", "-i", image.string(), "::LIVE.BIN"}).output;
}

void expectCleanVolume(const fs::path& image, const std::string& fileSystem) {
  CommandResult check = fileSystem == "ntfs" ? runCommand({"ntfsfix", "-n", image.string()})
                                             : runCommand({"fsck.fat", "-n", image.string()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

struct JobRun {
  test::TestWindow window;
  std::shared_ptr<WipeOutcome> outcome = std::make_shared<WipeOutcome>();
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : window.log) out.push_back(line.text);
    return out;
  }
  bool warned() const {
    for (const auto& line : window.log) {
      if (line.icon == 1) return true;
    }
    return false;
  }
};

void runJob(VolumeAccess& access, JobRun& run, int pattern, std::optional<bool> discard, bool freshRandom = false,
            bool verify = false) {
  test::FakeRegistry registry;
  auto job = TNullvaner::Create({access, registry, run.window, [](std::chrono::milliseconds) {}});
  job->FRootPath = "T:\\";
  job->FPatternIndex = static_cast<uint8_t>(pattern);
  job->FPatternName = std::string(erasingPatterns()[static_cast<size_t>(pattern)].listText);
  job->FDiscardFreeSpace = discard;
  job->FFreshRandom = freshRandom;
  job->FVerifyLastPass = verify;
  job->SetOutcome(run.outcome);
  ASSERT_TRUE(run.window.runJob(std::move(job)));
}

// "Discarded N bytes of the free space of drive T:." -> N
std::optional<uint64_t> discardedInLog(const std::vector<std::string>& texts) {
  const std::regex line(R"(Discarded ([0-9]+) bytes of the free space of drive T:\.)");
  for (const std::string& text : texts) {
    std::smatch m;
    if (std::regex_match(text, m, line)) return std::stoull(m[1].str());
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ cases

struct DiscardCase {
  const char* name;
  const char* host;        // "ext4": an ext4 image the test mounts; "tmpfs"
  const char* fileSystem;  // "fat32" or "ntfs"
  bool loop;               // through a loop device over the image, or the image itself
};

class DiscardJobTest : public ::testing::TestWithParam<DiscardCase> {};

TEST_P(DiscardJobTest, OverwrittenFreeSpaceBecomesHolesThatReadBackAsZerosAndLiveDataStays) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mcopy");
  NULLVANE_REQUIRE_TOOL("mkfs.ext4");
  const DiscardCase& c = GetParam();
  TempDir dir;
  const fs::path hostImage = dir / "host.ext4";
  std::unique_ptr<test::TestMount> host;
  if (std::string(c.host) == "ext4") {
    test::makeSparseFile(hostImage, 160 * kMiB);
    CommandResult made = runCommand({"mkfs.ext4", "-q", "-F", "-b", "4096", hostImage.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    host = std::make_unique<test::TestMount>(dir / "host", std::vector<std::string>{"mount", "-t", "ext4", "-o", "loop",
                                                                               hostImage.string()});
  } else {
    host = std::make_unique<test::TestMount>(dir / "host",
                                       std::vector<std::string>{"mount", "-t", "tmpfs", "-o", "size=160m", "tmpfs"});
  }
  if (!host->ok()) GTEST_SKIP() << "cannot mount a " << c.host << " here: " << host->error();

  // Live data: a file on the volume and one beside its image.
  const std::vector<uint8_t> liveBytes = pseudoRandomBytes(300000, 7);
  const fs::path live = dir / "live.bin";
  writeFile(live, liveBytes);
  const fs::path neighbour = host->point() / "neighbour.bin";
  writeFile(neighbour, pseudoRandomBytes(1 << 20, 11));
  const fs::path image = host->point() / "volume.img";
  makeVolume(image, c.fileSystem, 64, live);

  JobRun run;
  {
    std::optional<test::LoopDevice> loop;
    if (c.loop) {
      loop.emplace(image);
      ASSERT_TRUE(loop->ok()) << loop->error();
    }
    DriveAccess access(c.loop ? loop->device() : image.string(), MediumFacts{false, true, false});
    // Pattern 1 leaves a random block where nothing was discarded: the
    // zeros of a discarded range are the discard's, not the fill's.
    runJob(access, run, 1, std::nullopt);
  }
  const auto texts = run.texts();
  EXPECT_FALSE(run.warned()) << ::testing::PrintToString(texts);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Completed.");
  const auto logged = discardedInLog(texts);
  ASSERT_TRUE(logged.has_value()) << ::testing::PrintToString(texts);
  EXPECT_TRUE(run.outcome->discardRequested);
  EXPECT_EQ(run.outcome->bytesDiscarded, *logged);
  EXPECT_FALSE(run.outcome->freeSpaceTrimmed);
  ASSERT_FALSE(run.outcome->discardedRanges.empty());

  // Most of the 64 MiB was free, and all of that is discarded: what the
  // image still holds is its file system and the live file.
  EXPECT_GT(*logged, 48 * kMiB);
  uint64_t sum = 0;
  for (const auto& [offset, length] : run.outcome->discardedRanges) {
    sum += length;
    EXPECT_EQ(offset % 4096, 0u);
    EXPECT_EQ(length % 4096, 0u);
    EXPECT_TRUE(isHole(image, offset, length)) << "range at " << offset << " of " << length << " bytes";
    const std::vector<uint8_t> bytes = readRange(image, offset, length);
    ASSERT_EQ(bytes.size(), length);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(length));
  }
  EXPECT_EQ(sum, *logged);
  EXPECT_LE(allocatedBytes(image) + *logged, fs::file_size(image) + kMiB);

  // Every discarded byte lies in the volume's free clusters now.
  std::string error;
  const auto areas = listUnusedAreas(image.string(), &error);
  ASSERT_TRUE(areas.has_value()) << error;
  for (const auto& [offset, length] : run.outcome->discardedRanges) {
    const bool inFree = std::any_of(areas->begin(), areas->end(), [&](const UnusedArea& area) {
      return area.kind == UnusedAreaKind::FreeClusters && area.offset <= offset &&
             offset + length <= area.offset + area.length;
    });
    EXPECT_TRUE(inFree) << "range at " << offset;
  }
  expectCleanVolume(image, c.fileSystem);
  EXPECT_EQ(volumeFileText(image, c.fileSystem), std::string(liveBytes.begin(), liveBytes.end()));
  EXPECT_EQ(test::readFileBytes(neighbour), pseudoRandomBytes(1 << 20, 11));

  if (std::string(c.host) == "ext4") {
    ASSERT_TRUE(host->unmount());
    CommandResult fsck = runCommand({"fsck.ext4", "-f", "-n", hostImage.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  }
}

INSTANTIATE_TEST_SUITE_P(FlashDrives, DiscardJobTest,
                         ::testing::Values(DiscardCase{"Fat32LoopOnExt4", "ext4", "fat32", true},
                                           DiscardCase{"NtfsLoopOnTmpfs", "tmpfs", "ntfs", true},
                                           DiscardCase{"Fat32ImageOnTmpfs", "tmpfs", "fat32", false},
                                           DiscardCase{"NtfsImageOnExt4", "ext4", "ntfs", false}),
                         [](const ::testing::TestParamInfo<DiscardCase>& p) { return p.param.name; });

// A medium that takes no discards: a loop device over a file on a ramfs
// (which cannot punch holes, so the loop driver offers no discards), and
// such a file itself. The log says so in words, the medium keeps every byte
// of the fill, and the job ends as usual.
TEST(DiscardJob, ADriveWithoutDiscardsSaysSoAndTheJobCompletes) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  TempDir dir;
  // A ramfs has no size limit: the test writes no more than its image.
  test::TestMount ramfs(dir / "ram", {"mount", "-t", "ramfs", "ramfs"});
  if (!ramfs.ok()) GTEST_SKIP() << "cannot mount a ramfs here: " << ramfs.error();
  const fs::path live = dir / "live.bin";
  writeFile(live, pseudoRandomBytes(5000, 3));
  for (const bool loopDevice : {true, false}) {
    SCOPED_TRACE(loopDevice ? "loop device" : "image file");
    const fs::path image = ramfs.point() / (loopDevice ? "loop.img" : "file.img");
    makeVolume(image, "fat32", 40, live);
    JobRun run;
    {
      std::optional<test::LoopDevice> loop;
      if (loopDevice) {
        loop.emplace(image);
        ASSERT_TRUE(loop->ok()) << loop->error();
      }
      DriveAccess access(loopDevice ? loop->device() : image.string(), MediumFacts{false, false, false});
      runJob(access, run, 1, true);
    }
    const auto texts = run.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Nothing of the free space of drive T: was discarded: this drive does not accept discards."),
              texts.end())
        << ::testing::PrintToString(texts);
    EXPECT_FALSE(run.warned()) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Completed.");
    EXPECT_TRUE(run.outcome->discardRequested);
    EXPECT_EQ(run.outcome->bytesDiscarded, 0u);
    EXPECT_EQ(run.outcome->discardNote, "this drive does not accept discards");
    // The free space still holds the random pass: no range reads as zeros.
    std::string error;
    const auto areas = listUnusedAreas(image.string(), &error);
    ASSERT_TRUE(areas.has_value()) << error;
    for (const UnusedArea& area : *areas) {
      if (area.kind != UnusedAreaKind::FreeClusters) continue;
      const auto bytes = readRange(image, area.offset, std::min<uint64_t>(area.length, 4 * kMiB));
      EXPECT_LT(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size() / 64));
    }
  }
}

// Off unless the drive reports no rotation and takes discards, or asked.
TEST(DiscardJob, ARotatingDriveIsNotDiscardedUnlessAsked) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  TempDir dir;
  const fs::path live = dir / "live.bin";
  writeFile(live, pseudoRandomBytes(5000, 5));
  for (const bool asked : {false, true}) {
    const fs::path image = dir / (asked ? "asked.img" : "default.img");
    makeVolume(image, "fat32", 40, live);
    JobRun run;
    DriveAccess access(image.string(), MediumFacts{true, true, false});
    runJob(access, run, 0, asked ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(run.outcome->discardRequested, asked);
    EXPECT_EQ(discardedInLog(run.texts()).has_value(), asked) << ::testing::PrintToString(run.texts());
    EXPECT_EQ(allocatedBytes(image) < 16 * kMiB, asked) << allocatedBytes(image);
    const auto liveBytes = pseudoRandomBytes(5000, 5);
    EXPECT_EQ(volumeFileText(image, "fat32"), std::string(liveBytes.begin(), liveBytes.end()));
  }
}

// A mounted NTFS volume (ntfs-3g over a loop device) is trimmed through its
// FUSE driver: FITRIM frees the image's blocks under the free space.
TEST(DiscardJob, AMountedNtfsVolumeIsTrimmedThroughNtfs3g) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("ntfs-3g");
  TempDir dir;
  const fs::path live = dir / "live.bin";
  const std::vector<uint8_t> liveBytes = pseudoRandomBytes(200000, 9);
  writeFile(live, liveBytes);
  const fs::path image = dir / "volume.img";
  makeVolume(image, "ntfs", 64, live);
  JobRun run;
  {
    test::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok()) << loop.error();
    test::TestMount mounted(dir / "mnt", {"ntfs-3g", loop.device()});
    if (!mounted.ok()) GTEST_SKIP() << "cannot mount with ntfs-3g here: " << mounted.error();
    DriveAccess access(mounted.point().string(), MediumFacts{false, true, false}, true);
    runJob(access, run, 0, std::nullopt);
    EXPECT_EQ(test::readFileBytes(mounted.point() / "LIVE.BIN"), liveBytes);
    ASSERT_TRUE(mounted.unmount());
  }
  const auto texts = run.texts();
  EXPECT_FALSE(run.warned()) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts.back(), "Completed.");
  const auto logged = discardedInLog(texts);
  ASSERT_TRUE(logged.has_value()) << ::testing::PrintToString(texts);
  EXPECT_GT(*logged, 40 * kMiB);
  EXPECT_TRUE(run.outcome->freeSpaceTrimmed);
  EXPECT_LT(allocatedBytes(image), 24 * kMiB);
  expectCleanVolume(image, "ntfs");
  EXPECT_EQ(volumeFileText(image, "ntfs"), std::string(liveBytes.begin(), liveBytes.end()));
}

// Fresh random data: the free space a random pass leaves keeps its size
// under a general-purpose compressor, where the repeated block shrinks to
// almost nothing; --verify regenerates the stream and finds it all.
uint64_t gzippedSize(const fs::path& path) {
  const CommandResult r = runCommand({"gzip", "-1", "-c", path.string()});
  return r.exitCode == 0 ? r.output.size() : 0;
}

TEST(FreshRandomJob, FreeSpaceOfAFreshStreamDoesNotCompressWhereTheRepeatedBlockDoes) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  NULLVANE_REQUIRE_TOOL("gzip");
  TempDir dir;
  const fs::path live = dir / "live.bin";
  writeFile(live, pseudoRandomBytes(4096, 1));
  for (const bool fresh : {false, true}) {
    const fs::path image = dir / (fresh ? "fresh.img" : "repeated.img");
    makeVolume(image, "fat32", 40, live);
    JobRun run;
    DriveAccess access(image.string(), MediumFacts{});
    runJob(access, run, 1, std::nullopt, fresh, true);
    EXPECT_FALSE(run.warned()) << ::testing::PrintToString(run.texts());
    EXPECT_EQ(run.outcome->randomData, fresh ? "fresh stream" : "repeated block");
    EXPECT_GT(run.outcome->bytesVerified, 30 * kMiB);
    EXPECT_EQ(run.outcome->bytesDiffering, 0u);

    std::string error;
    const auto areas = listUnusedAreas(image.string(), &error);
    ASSERT_TRUE(areas.has_value()) << error;
    const fs::path freeBytes = dir / "free.bin";
    std::ofstream out(freeBytes, std::ios::binary | std::ios::trunc);
    uint64_t total = 0;
    for (const UnusedArea& area : *areas) {
      if (area.kind != UnusedAreaKind::FreeClusters) continue;
      const auto bytes = readRange(image, area.offset, area.length);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      total += bytes.size();
    }
    out.close();
    ASSERT_GT(total, 30 * kMiB);
    const uint64_t packed = gzippedSize(freeBytes);
    ASSERT_GT(packed, 0u);
    if (fresh) {
      EXPECT_GE(static_cast<double>(packed), 0.99 * static_cast<double>(total)) << packed << " of " << total;
    } else {
      EXPECT_LT(static_cast<double>(packed), 0.01 * static_cast<double>(total)) << packed << " of " << total;
    }
  }
}

// On a mounted volume the fill file reads its own bytes back: the stream is
// regenerated there too, and every byte matches.
TEST(FreshRandomJob, AMountedVolumeVerifiesTheStreamItWrote) {
  NULLVANE_REQUIRE_ROOT();
  TempDir dir;
  test::TestMount tmpfs(dir / "mnt", {"mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs"});
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.error();
  JobRun run;
  DriveAccess access(tmpfs.point().string(), MediumFacts{}, true);
  runJob(access, run, 4, false, true, true);
  EXPECT_FALSE(run.warned()) << ::testing::PrintToString(run.texts());
  EXPECT_EQ(run.outcome->randomData, "fresh stream");
  EXPECT_GT(run.outcome->bytesVerified, 16 * kMiB);
  EXPECT_EQ(run.outcome->bytesDiffering, 0u);
  EXPECT_EQ(run.outcome->bytesUnreadable, 0u);
}

}  // namespace
}  // namespace nullvane
