// A wipe touches the drive it was given and nothing else: two other image
// drives and a loop-device drive attached at the same time, and a file that
// lies beside the wiped image, keep every byte and their times, and no
// process opens any of them for writing.

#include <fstream>

#include "tests/reliability/isolation/file_watch.h"
#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

struct Untouched {
  fs::path path;
  std::vector<uint8_t> bytes;
  fs::file_time_type modified;
};

Untouched snapshot(const fs::path& path) { return {path, readFileBytes(path), fs::last_write_time(path)}; }

class Isolation : public CliWorld {};

TEST_F(Isolation, AWipeLeavesEveryOtherDriveAsItWas) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mcopy");
  const auto marker = randomMarker();
  std::string error;
  const fs::path target = temp_ / "target.img";
  const fs::path fatNeighbour = temp_ / "neighbour-fat.img";
  const fs::path ntfsNeighbour = temp_ / "neighbour-ntfs.img";
  ASSERT_TRUE(makeVolume(target, VolumeKind::Fat16, 16, &error)) << error;
  ASSERT_TRUE(writeMarkerFiles(target, VolumeKind::Fat16, marker, temp_.path(), &error)) << error;
  ASSERT_TRUE(makeVolume(fatNeighbour, VolumeKind::Fat16, 16, &error)) << error;
  ASSERT_TRUE(writeMarkerFiles(fatNeighbour, VolumeKind::Fat16, marker, temp_.path(), &error)) << error;
  ASSERT_TRUE(makeVolume(ntfsNeighbour, VolumeKind::Ntfs, 16, &error)) << error;
  ASSERT_TRUE(writeMarkerFiles(ntfsNeighbour, VolumeKind::Ntfs, marker, temp_.path(), &error)) << error;
  const fs::path beside = temp_ / "notes.txt";
  std::ofstream(beside) << "a file next to the image that is wiped\n";

  char fatLetter = 0;
  char targetLetter = 0;
  char ntfsLetter = 0;
  ASSERT_TRUE(attach(fatNeighbour, &fatLetter));
  ASSERT_TRUE(attach(target, &targetLetter));
  ASSERT_TRUE(attach(ntfsNeighbour, &ntfsLetter));
  std::vector<fs::path> watched{fatNeighbour, ntfsNeighbour, beside};

  // A drive on a loop device too, when this machine lets us make one.
  const fs::path loopImage = temp_ / "neighbour-loop.img";
  ASSERT_TRUE(makeVolume(loopImage, VolumeKind::Fat16, 16, &error)) << error;
  std::unique_ptr<LoopDevice> loop;
  if (runningAsRoot() && toolAvailable("losetup")) {
    loop = std::make_unique<LoopDevice>(loopImage);
    ASSERT_TRUE(loop->ok()) << loop->error();
    char loopLetter = 0;
    ASSERT_TRUE(attach(loop->device(), &loopLetter));
    watched.push_back(loopImage);
    watched.push_back(loop->device());
  } else {
    std::printf("no loop device drive: needs root and losetup\n");
  }

  std::vector<Untouched> before;
  for (const auto& path : watched) before.push_back(snapshot(path));
  FileWatch watch(watched);
  ASSERT_TRUE(watch.ok());

  const BoundedRun run = cli({"wipe", std::string(1, targetLetter), "--fs", "NTFS", "--pattern", "1", "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(checkJobEnded(run.lines(), targetLetter), "");
  EXPECT_EQ(probedType(target), "ntfs");
  EXPECT_FALSE(findInFile(target, marker).has_value()) << "the wiped drive still holds its old data";

  for (const auto& [file, mask] : watch.events())
    EXPECT_EQ(mask & FileWatch::writeEventsOf(file), 0u) << file << ":" << FileWatch::describe(mask);
  EXPECT_FALSE(watch.overflowed());
  for (const Untouched& old : before) {
    EXPECT_TRUE(readFileBytes(old.path) == old.bytes) << old.path << " changed";
    EXPECT_TRUE(fs::last_write_time(old.path) == old.modified) << old.path << " has a new time";
  }
  // And they are still the drives they were.
  const BoundedRun drives = cli({"drives"});
  for (char letter : {fatLetter, ntfsLetter})
    EXPECT_NE(drives.out.find("\n" + std::string(1, letter) + ":"), std::string::npos) << drives.out;
  EXPECT_EQ(probedType(fatNeighbour), "vfat");
  EXPECT_EQ(probedType(ntfsNeighbour), "ntfs");
}

}  // namespace
}  // namespace nullvane::test
