/*
 * Checks file access through a mounted directory, first call by call and then with whole erasing
 * jobs on real mounts. The direct tests open a folder or mount with openMountedVolume and compare
 * its answers with what std::filesystem sees from outside. The job tests pass a MountedAccess to
 * TNullvaner, so a job told to erase "T:\" works inside the mount, while a TestWindow callback
 * inspects the fill file or asks for a stop. The declaration order TempDir, loop device, Mount
 * matters: destruction runs backwards, so the unmount comes first. Tests that mount something need
 * root.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "engine/patterns.h"
#include "engine/wiper_u.h"
#include "platform/posix/mounted_files.h"
#include "tests/integration/engine/test_mount.h"
#include "tests/support/test_support.h"
#include "tests/unit/engine/engine_doubles.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A file system mounted on "mnt" inside a TempDir.
class Mount : public test::TestMount {
 public:
  // The TempDir has to be declared before the Mount, so that the base class unmounts before the
  // folder's owner is destroyed.
  Mount(const TempDir& dir, std::vector<std::string> argvBeforeTarget)
      : TestMount(dir / "mnt", std::move(argvBeforeTarget)) {}
};

// Maps whatever drive a job names to one folder and reports a fixed drive type for it, which lets
// a test pick the type independently of the real file system.
class MountedAccess final : public VolumeAccess {
 public:
  MountedAccess(fs::path point, DriveType type) : point_(std::move(point)), type_(type) {}
  DriveType driveType(const std::string&) override { return type_; }
  // The root argument is ignored. A failed open comes back as openMountedVolume reports it, with
  // its text in `error`.
  std::unique_ptr<VolumeFiles> openFiles(const std::string&, std::string* error) override {
    return openMountedVolume(point_.string(), error);
  }

 private:
  fs::path point_;
  DriveType type_;
};

// Free bytes as an unprivileged caller may use them: f_bavail counts in units of f_frsize, so 8192
// blocks of 4096 bytes give 33554432. A failed statvfs gives -1, which no real volume returns.
// Both factors are widened before the multiplication.
int64_t availableBytes(const fs::path& point) {
  struct statvfs st {};
  if (statvfs(point.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::vector<uint8_t> readAll(const fs::path& path) { return test::readFileBytes(path); }

// --------------------------------------------------------- backend basics

TEST(MountedFiles, FilesDirectoriesAndListingInADirectory) {
  TempDir dir;
  std::string error;
  auto files = openMountedVolume(dir.path().string(), &error);
  ASSERT_TRUE(files) << error;
  ASSERT_TRUE(files->createDirectory("$nullvane"));
  EXPECT_FALSE(files->createDirectory("$nullvane")) << "already there";
  EXPECT_TRUE(files->setAttributes("$nullvane", 34)) << "no such bits here: skipped quietly";
  // value_or(0) turns a missing answer into a failed comparison, since 0 lacks the directory bit.
  EXPECT_EQ(files->attributes("$nullvane").value_or(0) & kAttrDirectory, kAttrDirectory);
  EXPECT_FALSE(files->attributes("nothing").has_value());

  auto file = files->createFile("$nullvane/tmp0001");
  ASSERT_TRUE(file);
  // A vector's storage carries no promise of 4096-byte alignment, unlike the buffer below, so the
  // two buffers exercise both kinds of write.
  std::vector<uint8_t> block(8192, 0x5A);
  // Aligned writes may go direct; the unaligned tail goes through the cache.
  auto* aligned = static_cast<uint8_t*>(std::aligned_alloc(4096, 8192));
  std::memset(aligned, 0xA5, 8192);
  EXPECT_EQ(file->writeAt(0, aligned, 8192), 8192);
  // The tail takes the file to 8192 + 1000 = 9192 bytes. The rewrite of bytes 4096 to 8191 that
  // follows must leave that size alone.
  EXPECT_EQ(file->writeAt(8192, block.data(), 1000), 1000);
  EXPECT_EQ(file->writeAt(4096, block.data(), 4096), 4096);  // a second pass over one part
  std::free(aligned);
  EXPECT_TRUE(file->sync());
  EXPECT_EQ(file->size(), 9192u);
  // Cuts 192 bytes off the unaligned tail, so the size read back later must be 9000, not 9192.
  EXPECT_TRUE(file->truncate(9000));
  EXPECT_GT(file->clusterSize(), 0u);
  EXPECT_TRUE(file->close());
  // Closing works once; a second close reports failure, and a write after it returns a negative
  // value instead of a count.
  EXPECT_FALSE(file->close());
  EXPECT_LT(file->writeAt(0, block.data(), 1), 0);

  const auto bytes = readAll(dir / "$nullvane/tmp0001");
  ASSERT_EQ(bytes.size(), 9000u);
  // Bytes 0 to 4095 still come from the first write. From 4096 on, the second pass and the tail
  // both wrote 0x5A, so one check covers them.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 4096, [](uint8_t b) { return b == 0xA5; }));
  EXPECT_TRUE(std::all_of(bytes.begin() + 4096, bytes.end(), [](uint8_t b) { return b == 0x5A; }));

  { std::ofstream(dir / "$nullvane/.hidden") << "x"; }
  fs::create_directory(dir / "$nullvane/sub");
  // The listing has to include dot files and subfolders, because a name left out here could not be
  // cleaned up and would keep the folder from being removed.
  auto entries = files->list("$nullvane");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.isDirectory() ? "/" : ""));
  // A directory listing has no promised order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "sub/", "tmp0001"}));
  EXPECT_FALSE(files->deleteFile("$nullvane/sub")) << "a directory is no file";
  EXPECT_FALSE(files->removeDirectory("$nullvane")) << "not empty";
  EXPECT_TRUE(files->deleteFile("$nullvane/tmp0001"));
  EXPECT_TRUE(files->deleteFile("$nullvane/.hidden"));
  EXPECT_TRUE(files->removeDirectory("$nullvane/sub"));
  EXPECT_TRUE(files->removeDirectory("$nullvane"));
  EXPECT_FALSE(fs::exists(dir / "$nullvane"));
  auto space = files->freeSpace();
  ASSERT_TRUE(space);
  EXPECT_GT(space->totalBytes, 0);
  // A file system may hold back blocks for privileged users; those count as free but not as
  // available to the caller, hence "at least" and not "equal".
  EXPECT_GE(space->totalFree, space->availableToCaller);
}

// A read-only file or folder a crashed run (or another system) left in the
// scratch directory stays, as on the offline volumes, also for root, whom
// the kernel would let remove it; clearing the mark makes it removable.
TEST(MountedFiles, ReadOnlyLeftoversAreNeitherDeletedNorReplaced) {
  TempDir dir;
  std::string error;
  auto files = openMountedVolume(dir.path().string(), &error);
  ASSERT_TRUE(files) << error;
  ASSERT_TRUE(files->createDirectory("$nullvane"));
  { std::ofstream(dir / "$nullvane/tmp0001") << "left"; }
  // No write bit is left for anyone, which the backend reports as kAttrReadOnly. The folder below
  // gets the same treatment through its own mode.
  fs::permissions(dir / "$nullvane/tmp0001", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directory(dir / "$nullvane/sub");
  fs::permissions(dir / "$nullvane/sub", fs::perms::owner_read | fs::perms::owner_exec);

  EXPECT_EQ(files->attributes("$nullvane/tmp0001").value_or(0) & kAttrReadOnly, kAttrReadOnly);
  EXPECT_FALSE(files->deleteFile("$nullvane/tmp0001"));
  EXPECT_FALSE(files->createFile("$nullvane/tmp0001")) << "a read-only file is not replaced";
  EXPECT_FALSE(files->removeDirectory("$nullvane/sub"));
  EXPECT_FALSE(files->removeDirectory("$nullvane")) << "not empty";
  // The four bytes of "left" are still there, so the refused createFile did not truncate the file
  // on its way to failing.
  EXPECT_EQ(readAll(dir / "$nullvane/tmp0001").size(), 4u);
  EXPECT_TRUE(fs::is_directory(dir / "$nullvane/sub"));

  // Writable entries in the same folder go as before.
  { std::ofstream(dir / "$nullvane/tmp0002") << "x"; }
  EXPECT_TRUE(files->deleteFile("$nullvane/tmp0002"));

  // Setting attributes without kAttrReadOnly is what clears the mark; there is no separate call
  // for it.
  ASSERT_TRUE(files->setAttributes("$nullvane/tmp0001", kAttrArchive));
  ASSERT_TRUE(files->setAttributes("$nullvane/sub", kAttrArchive));
  // The fallback is kAttrReadOnly here, so that missing attributes fail the check instead of
  // passing as writable.
  EXPECT_EQ(files->attributes("$nullvane/tmp0001").value_or(kAttrReadOnly) & kAttrReadOnly, 0u);
  EXPECT_TRUE(files->deleteFile("$nullvane/tmp0001"));
  EXPECT_TRUE(files->removeDirectory("$nullvane/sub"));
  EXPECT_TRUE(files->removeDirectory("$nullvane"));
  EXPECT_FALSE(fs::exists(dir / "$nullvane"));
}

// The scratch folder's name is itself a link to a sibling of the volume, so anything that followed
// it would leave traces in "elsewhere".
TEST(MountedFiles, NeverFollowsALinkOrLeavesTheVolume) {
  TempDir dir;
  fs::create_directories(dir / "vol");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "vol/$nullvane");
  std::string error;
  auto files = openMountedVolume((dir / "vol").string(), &error);
  ASSERT_TRUE(files) << error;
  EXPECT_EQ(files->createFile("$nullvane/tmp0001"), nullptr);
  EXPECT_FALSE(files->createDirectory("$nullvane/x"));
  EXPECT_FALSE(files->list("$nullvane").has_value());
  EXPECT_EQ(files->createFile("../escape"), nullptr);
  // Resolved from "vol", this path enters "a", comes back and then climbs out to the same "escape"
  // as the one above; a check of the first component alone would miss it.
  EXPECT_EQ(files->createFile("a/../../escape"), nullptr);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "escape"));
  // A link as the leaf is replaced by nothing: O_NOFOLLOW refuses it.
  fs::create_symlink(dir / "elsewhere/target", dir / "vol/link");
  // The link's target does not exist, so a create that followed the link would make
  // "elsewhere/target", which the next check looks for.
  EXPECT_EQ(files->createFile("link"), nullptr);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/target"));
}

TEST(MountedFiles, OpenReportsAMissingRoot) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(openMountedVolume((dir / "missing").string(), &error), nullptr);
  // The system's own reason has to reach the caller's text, not just a null result.
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// ------------------------------------------------------------- on a tmpfs

TEST(MountedFiles, AFullTmpfsRefusesWithENOSPCAfterAShortWrite) {
  NULLVANE_REQUIRE_ROOT();
  TempDir dir;
  Mount tmpfs(dir, {"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs"});
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.error();
  std::string error;
  auto files = openMountedVolume(tmpfs.point().string(), &error);
  ASSERT_TRUE(files) << error;
  auto file = files->createFile("fill");
  ASSERT_TRUE(file);
  // Half as much again as the volume holds, so the first write cannot be taken whole.
  std::vector<uint8_t> chunk(3 << 19, 0);  // 1.5 MiB
  const int64_t first = file->writeAt(0, chunk.data(), chunk.size());
  EXPECT_EQ(first, 1 << 20) << "what fits is written";
  // With the volume full, nothing more fits and the result is the negated errno, which callers can
  // tell from a short count of zero or more.
  EXPECT_EQ(file->writeAt(static_cast<uint64_t>(first), chunk.data(), 1024), -ENOSPC);
  EXPECT_EQ(files->freeSpace()->availableToCaller, 0);
  // Running out of space must not spoil the file or the volume: close and flush still succeed.
  EXPECT_TRUE(file->close());
  EXPECT_TRUE(files->flush());
}

// One row of the job test. `pattern` indexes erasingPatterns(), and `type` is what MountedAccess
// reports, whatever the mount really is.
struct MountedJob {
  int pattern;
  DriveType type;
  bool ext4 = false;  // an ext4 image on a loop device (direct writes, real syncs) instead of a tmpfs
};

class MountedJobTest : public ::testing::TestWithParam<MountedJob> {};

// A block of the fill file as the pattern's last pass leaves it: zeros, 0xAA,
// or random bytes that are never 0xFF.
void expectLastPassBlock(int pattern, const std::vector<uint8_t>& firstBlock) {
  const size_t block = firstBlock.size();
  switch (pattern) {
    case 0:
      EXPECT_EQ(firstBlock, std::vector<uint8_t>(block, 0x00));
      break;
    case 5:
      EXPECT_EQ(firstBlock, std::vector<uint8_t>(block, 0xAA));
      break;
    default:
      EXPECT_EQ(std::count(firstBlock.begin(), firstBlock.end(), 0xFF), 0);
      // Guards against a constant fill passing as random: a 64-byte block needs more than 8
      // different values, a 1024-byte block more than 128.
      EXPECT_GT(std::set<uint8_t>(firstBlock.begin(), firstBlock.end()).size(), block / 8);
  }
}

// Runs a complete job on a small volume and samples the fill file from the window's callback,
// because the file is gone by the time the job ends. The results collected there are judged after
// runJob returns.
TEST_P(MountedJobTest, FillsTheVolumeWithThePatternAndLeavesNothing) {
  NULLVANE_REQUIRE_ROOT();
  const MountedJob& c = GetParam();
  if (c.ext4) NULLVANE_REQUIRE_TOOL("mkfs.ext4");
  // The period at which the fill file is expected to repeat: 64 bytes on a removable drive, 1024
  // otherwise. Random passes are held to it too, since each block is compared with the first.
  const size_t block = c.type == DriveType::Removable ? 64 : 1024;
  TempDir dir;
  std::optional<test::LoopDevice> loop;  // detached after the unmount
  std::vector<std::string> mountArgv = {"mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs"};
  if (c.ext4) {
    const fs::path image = dir / "ext4.img";
    test::makeSparseFile(image, 32 << 20);
    auto made = test::runCommand({"mkfs.ext4", "-q", "-F", image.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    loop.emplace(image);
    ASSERT_TRUE(loop->ok()) << loop->error();
    mountArgv = {"mount", loop->device()};
  }
  // Despite the variable's name, this is the ext4 mount when the row asks for one.
  Mount tmpfs(dir, mountArgv);
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.error();
  const int64_t freeBefore = availableBytes(tmpfs.point());

  MountedAccess access(tmpfs.point(), c.type);
  test::FakeRegistry registry;
  test::TestWindow window;
  const fs::path fill = tmpfs.point() / "$nullvane" / "tmp0001";
  int64_t leastFree = freeBefore;
  int looks = 0;
  std::vector<uint8_t> firstBlock;
  bool uniform = true;
  window.onUiCall = [&](const std::string& what) {
    // The worker waits during a hand-over: the file on disk is at rest. Only
    // between runs does every block hold the last pass; within one, the
    // update after pass k shows the run holding pass k.
    if (what != "setProgressPosition" || !fs::exists(fill)) return;
    // With no status recorded yet the look goes ahead; otherwise the latest one must name pass 1.
    if (!window.statuses.empty() && window.statuses.back().pass != 1) return;
    // Measured before the thinning below, so that the low point near the end of the fill is not
    // lost between two looks.
    leastFree = std::min(leastFree, availableBytes(tmpfs.point()));
    // Look at the file a few times as it grows: after 1, 2, 4, 8, ... updates.
    const int look = ++looks;
    // look & (look - 1) is zero just for powers of two: 4 & 3 is 0, but 6 & 5 is 4. Reading a file
    // of up to 32 MiB on each update would make the test slow.
    if ((look & (look - 1)) != 0) return;
    const auto bytes = readAll(fill);
    if (bytes.size() < block) return;
    firstBlock.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(block));
    // A tail shorter than a block is left out: of 2500 bytes with a block of 1024, the blocks at 0
    // and 1024 are compared and the last 452 bytes are not. `uniform` is never set back, so one
    // bad look fails the test.
    for (size_t at = 0; at + block <= bytes.size(); at += block) {
      if (!std::equal(firstBlock.begin(), firstBlock.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
        uniform = false;
        break;
      }
    }
  };
  // The last argument takes a duration and returns at once, so waits made through it cost the test
  // no time. The job works with access, registry and window, which are declared earlier and
  // outlive it.
  auto job = TNullvaner::Create({access, registry, window, [](std::chrono::milliseconds) {}});
  job->FRootPath = "T:\\";
  job->FPatternIndex = static_cast<uint8_t>(c.pattern);
  // Taken from the same table entry as the index, since the first log line is compared with this
  // name.
  job->FPatternName = std::string(erasingPatterns()[static_cast<size_t>(c.pattern)].listText);
  ASSERT_TRUE(window.runJob(std::move(job)));

  EXPECT_EQ(window.offThreadCalls, 0);
  ASSERT_GT(looks, 0) << "the fill was seen on disk";
  EXPECT_TRUE(uniform) << "every block of the fill file holds the last pass";
  ASSERT_EQ(firstBlock.size(), block);
  expectLastPassBlock(c.pattern, firstBlock);
  // Free space is sampled at progress updates, so the exact moment of zero may be missed; under 64
  // KiB counts as full.
  EXPECT_LT(leastFree, 64 * 1024) << "the fill reached the end of the volume";
  EXPECT_FALSE(fs::exists(tmpfs.point() / "$nullvane")) << "nothing is left";
  // Equal free space shows that the blocks were given back, not just that the names are gone.
  EXPECT_EQ(availableBytes(tmpfs.point()), freeBefore);
  ASSERT_GE(window.log.size(), 4u);
  EXPECT_EQ(window.log.front().text, "Start erasing disk T: (" +
                                         std::string(erasingPatterns()[static_cast<size_t>(c.pattern)].listText) + ")");
  EXPECT_EQ(window.log.back().text, "Completed.");
  // The ASSERT above protects front() and back(); this one pins the exact count, so an extra line
  // fails.
  EXPECT_EQ(window.log.size(), 4u) << "no warning lines";
  EXPECT_EQ(window.position, 100);
  EXPECT_EQ(registry.policyValue(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Patterns, MountedJobTest,
                         ::testing::Values(MountedJob{0, DriveType::Fixed}, MountedJob{1, DriveType::Fixed},
                                           MountedJob{5, DriveType::Fixed}, MountedJob{4, DriveType::Removable},
                                           MountedJob{5, DriveType::Fixed, true}),
                         [](const ::testing::TestParamInfo<MountedJob>& p) {
                           // Names must be unique within the suite: pattern 5 on a fixed drive
                           // appears twice and differs just in the "Tmpfs" or "Ext4" ending.
                           return "Pattern" + std::to_string(p.param.pattern) +
                                  (p.param.type == DriveType::Removable ? "Removable" : "Fixed") +
                                  (p.param.ext4 ? "Ext4" : "Tmpfs");
                         });

TEST(TmpfsJob, StopEndsTheFillAndRemovesItsFiles) {
  NULLVANE_REQUIRE_ROOT();
  TempDir dir;
  Mount tmpfs(dir, {"mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs"});
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.error();
  MountedAccess access(tmpfs.point(), DriveType::Fixed);
  test::FakeRegistry registry;
  test::TestWindow window;
  window.onUiCall = [&](const std::string& what) {
    // Waits for the position to pass 4096, so that the stop arrives with work under way and not
    // before it starts. Later updates may ask again.
    if (what == "setProgressPosition" && window.position > 4096) window.requestStop();
  };
  auto job = TNullvaner::Create({access, registry, window, [](std::chrono::milliseconds) {}});
  job->FRootPath = "T:\\";
  job->FPatternIndex = 3;
  job->FPatternName = "British HMG IS5 (3 passes - slow)";
  ASSERT_TRUE(window.runJob(std::move(job)));
  std::vector<std::string> texts;
  for (const auto& l : window.log) texts.push_back(l.text);
  // Six lines against the four of an undisturbed run. The full list is printed on a mismatch, as
  // the indexes below depend on it.
  ASSERT_EQ(texts.size(), 6u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[2], "Canceled.");
  EXPECT_EQ(texts[3], "The free space of drive T: was only partly erased.");
  EXPECT_EQ(texts[5], "Completed.");
  // A stopped job puts the position back to 0, where a finished one ends at 100.
  EXPECT_EQ(window.position, 0);
  EXPECT_FALSE(fs::exists(tmpfs.point() / "$nullvane"));
}

// The read-back through POSIX calls: on ext4 over a loop device, after the
// sync the pages are dropped and the bytes come from the device; a job with
// verification reads back every byte of its fill and finds them all.
TEST(MountedVerify, ReadsTheFillBackFromTheDevice) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.ext4");
  TempDir dir;
  const fs::path image = dir / "ext4.img";
  test::makeSparseFile(image, 32 << 20);
  auto made = test::runCommand({"mkfs.ext4", "-q", "-F", image.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::optional<test::LoopDevice> loop;
  loop.emplace(image);
  ASSERT_TRUE(loop->ok()) << loop->error();
  Mount ext4(dir, {"mount", loop->device()});
  ASSERT_TRUE(ext4.ok()) << ext4.error();

  std::string error;
  auto files = openMountedVolume(ext4.point().string(), &error);
  ASSERT_NE(files, nullptr) << error;
  auto file = files->createFile("probe");
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> written(1 << 20);
  // i * 7 alone would repeat every 256 bytes; i / 1024 shifts each KiB by one, so data from the
  // neighbouring KiB is noticed. Byte 0 is 0, while byte 1024 is 7168 + 1, which is 1 modulo 256.
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  ASSERT_EQ(file->writeAt(0, written.data(), written.size()), static_cast<int64_t>(written.size()));
  ASSERT_TRUE(file->sync());
  // Asks for 4096 bytes more than the file has, so the count must be 1048576 and not the size of
  // the request.
  std::vector<uint8_t> read(written.size() + 4096);
  EXPECT_EQ(file->readBack(0, read.data(), read.size()), static_cast<int64_t>(written.size())) << "stops at the end";
  // Drops the surplus before the comparison, because vectors of different length are never equal.
  read.resize(written.size());
  EXPECT_EQ(read, written);
  // Reading at the very end gives 0, which differs from the negative result of a closed file.
  EXPECT_EQ(file->readBack(written.size(), read.data(), 16), 0);
  ASSERT_TRUE(file->close());
  EXPECT_LT(file->readBack(0, read.data(), 16), 0) << "a closed file reads nothing";
  // Frees the probe's space, so that the job below can fill it.
  ASSERT_TRUE(files->deleteFile("probe"));

  MountedAccess access(ext4.point(), DriveType::Fixed);
  test::FakeRegistry registry;
  test::TestWindow window;
  auto job = TNullvaner::Create({access, registry, window, [](std::chrono::milliseconds) {}});
  job->FRootPath = "T:\\";
  job->FPatternIndex = 2;
  job->FPatternName = std::string(erasingPatterns()[2].listText);
  job->FVerifyLastPass = true;
  // Shared, because the job is moved into runJob; the test keeps its own reference to read the
  // figures afterwards.
  auto outcome = std::make_shared<WipeOutcome>();
  job->SetOutcome(outcome);
  ASSERT_TRUE(window.runJob(std::move(job)));
  EXPECT_TRUE(outcome->warnings.empty()) << ::testing::PrintToString(outcome->warnings);
  // Half the 32 MiB image as a floor, leaving room for ext4's own structures. Without it, the
  // equality below would also hold for 0 and 0.
  EXPECT_GT(outcome->bytesVerified, uint64_t{16} << 20);
  EXPECT_EQ(outcome->bytesVerified, outcome->bytesPerPass);
  ASSERT_GE(window.log.size(), 3u);
  EXPECT_EQ(window.log[window.log.size() - 3].text, "Verified " + std::to_string(outcome->bytesVerified) +
                                                        " bytes of drive T: against the last pass; all matched.");
}

// ------------------------------------------------------ on an ntfs-3g image

TEST(NtfsMount, HiddenAndArchiveReachTheNtfsAttributes) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("ntfs-3g");
  TempDir dir;
  const fs::path image = dir / "ntfs.img";
  test::makeSparseFile(image, 16 << 20);
  auto made = test::runCommand({"mkntfs", "-F", "-f", "-q", image.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  Mount ntfs(dir, {"ntfs-3g", image.string()});
  // A failed mount skips the test here, where the tmpfs and ext4 tests fail: having the ntfs-3g
  // program does not mean the machine lets it mount.
  if (!ntfs.ok()) GTEST_SKIP() << "ntfs-3g cannot mount here: " << ntfs.error();
  MountedAccess access(ntfs.point(), DriveType::Fixed);
  std::string error;
  auto files = access.openFiles("N:\\", &error);
  ASSERT_TRUE(files) << error;
  ASSERT_TRUE(files->createDirectory("$nullvane"));
  // 34 is 0x22, hidden (0x02) plus archive (0x20). The folder gets it by path, the file below
  // through its open handle, so both routes are covered.
  ASSERT_TRUE(files->setAttributes("$nullvane", 34));
  auto file = files->createFile("$nullvane/tmp0001");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->setAttributes(34));
  EXPECT_TRUE(file->close());
  // Reads the attribute word from ntfs-3g's extended attribute, past the backend under test. The
  // bytes are big-endian and are put together by shifts, so the host's byte order does not matter:
  // 00 00 00 22 gives 0x22. A failed read gives all ones, which masks to 0x37 and matches neither
  // expected value.
  auto read = [](const fs::path& p) {
    unsigned char be[4] = {};
    if (getxattr(p.c_str(), "system.ntfs_attrib_be", be, 4) != 4) return uint32_t{0xFFFFFFFF};
    return (uint32_t{be[0]} << 24) | (uint32_t{be[1]} << 16) | (uint32_t{be[2]} << 8) | uint32_t{be[3]};
  };
  // The mask keeps read-only, hidden, system, directory and archive and ignores other bits the
  // driver may set. 0x32 is 0x20 + 0x10 + 0x02.
  EXPECT_EQ(read(ntfs.point() / "$nullvane") & 0x37u, 0x32u) << "hidden, archive, directory";
  EXPECT_EQ(read(ntfs.point() / "$nullvane/tmp0001") & 0x37u, 0x22u) << "hidden and archive";
  // The backend must report the same two bits back, not just store them.
  EXPECT_EQ(files->attributes("$nullvane/tmp0001").value_or(0) & 0x22u, 0x22u);
  EXPECT_TRUE(files->deleteFile("$nullvane/tmp0001"));
  EXPECT_TRUE(files->removeDirectory("$nullvane"));
}

}  // namespace
}  // namespace nullvane
