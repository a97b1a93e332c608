// An NTFS image on a loop device, mounted with ntfs-3g: a file held open on
// it makes the format refuse with "Drive In Use: "; without it the volume is
// formatted and mounted again where and as it was.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/core/unique_fd.h"
#include "platform/fmifs/tool_process.h"
#include "platform/fmifs/volume_target.h"
#include "platform/system/volume_probe.h"
#include "tests/integration/format/format_fixture.h"

namespace nullvane::test {
namespace {

// Builds a stack in a fixed order: image, NTFS on it, loop device, mount, drive letter. The letter
// is attached to the loop device rather than the image file, so a format meets the mounted volume.
class MountedNtfsTest : public FormatFixture {
 protected:
  void SetUp() override {
    NULLVANE_REQUIRE_ROOT();
    NULLVANE_REQUIRE_TOOL("losetup");
    NULLVANE_REQUIRE_TOOL("ntfs-3g");
    NULLVANE_REQUIRE_TOOL("mkntfs");
    image = makeImage("ntfs.img", 64 * kMiB);
    preformat(image, "NTFS");
    loop = std::make_unique<LoopDevice>(image);
    ASSERT_TRUE(loop->ok()) << loop->error();
    mountPoint = dir.path() / "mnt";
    mount = std::make_unique<NtfsMount>(loop->device(), mountPoint, "rw,nosuid,nodev,noatime");
    ASSERT_TRUE(mount->ok()) << mount->error();
    {
      // The inner scope closes the stream. Left open, the file would itself keep the volume in
      // use, and the tests that expect a format to go ahead would be refused.
      std::ofstream out(mountPoint / "keep.txt");
      out << "old data";
    }
    // Taken before any format, as the reference for the tests that compare device, source, type
    // and options afterwards.
    before = mountAt(mountPoint);
    ASSERT_TRUE(before.has_value());
    letter = attach(loop->device());
    ASSERT_NE(letter, 0);
  }
  void TearDown() override {
    // The mount goes before the loop device it sits on.
    mount.reset();
    // Both pointers are still null when SetUp skipped early, and reset does nothing then.
    loop.reset();
  }

  std::filesystem::path image;
  std::unique_ptr<LoopDevice> loop;
  std::filesystem::path mountPoint;
  std::unique_ptr<NtfsMount> mount;
  std::optional<MountLine> before;
  char letter = 0;
};

TEST_F(MountedNtfsTest, AFileHeldOpenMakesTheDriveInUseAndNothingChanges) {
  // Opened for reading only: a reader is enough to make the volume count as in use.
  int held = ::open((mountPoint / "keep.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  try {
    // The descriptor is closed on both ways out, and before FAIL, which returns from the test at
    // once; a descriptor left open would still hold the volume when TearDown unmounts it.
    format(letter, ffNTFS, true);
    ::close(held);
    FAIL() << "no exception\n" << eventsText();
  } catch (const FmtChkException& e) {
    ::close(held);
    EXPECT_EQ(std::string(e.what()), "Drive In Use: " + rootOf(letter));
  }
  EXPECT_TRUE(sawInfoContaining(rootOf(letter) + " is in use: files or directories on it are open")) << eventsText();
  // The missing start message shows that the refusal came before the format began, not halfway
  // through.
  EXPECT_FALSE(sawInfo(rootOf(letter) + " Starting to Format Drive"));
  auto now = mountAt(mountPoint);
  ASSERT_TRUE(now.has_value()) << "still mounted";
  EXPECT_EQ(now->device, before->device);
  std::ifstream in(mountPoint / "keep.txt");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "old data");
}

TEST_F(MountedNtfsTest, WithoutOpenFilesItIsFormattedAndMountedAgainAsItWas) {
  ASSERT_TRUE(format(letter, ffNTFS, true)) << eventsText();
  const std::string root = rootOf(letter);
  // This describes the volume before the format, with the label preformat gave it; the BLANK DISK
  // line below describes the result.
  EXPECT_TRUE(sawInfo(root + " Volume Label: OLD, File System: NTFS")) << eventsText();
  EXPECT_TRUE(sawInfo("Format Disk: Finished OK")) << eventsText();
  EXPECT_TRUE(sawInfo(root + " Volume Label: BLANK DISK, File System: NTFS")) << eventsText();
  EXPECT_FALSE(sawInfoContaining("could not be mounted again")) << eventsText();

  auto after = mountAt(mountPoint);
  ASSERT_TRUE(after.has_value()) << "mounted again\n" << eventsText();
  EXPECT_EQ(after->device, before->device);
  EXPECT_EQ(after->fsType, before->fsType);
  EXPECT_EQ(after->source, before->source);
  // The options given in SetUp, such as nosuid and noatime, must survive the new mount, not just
  // the mount point.
  EXPECT_EQ(after->options, before->options);
  EXPECT_FALSE(std::filesystem::exists(mountPoint / "keep.txt")) << "a new, empty file system";
  EXPECT_EQ(blkidValue(loop->device(), "LABEL"), "BLANK DISK");
  // The free space comes from the mounted volume again.
  const std::string prefix = root + " New Volume Space: ";
  // rfind with position 0 can match only at the start, so this is a "starts with" test. It must
  // hold before substr cuts the prefix off and stoll reads the number.
  ASSERT_EQ(infos.back().rfind(prefix, 0), 0u) << infos.back();
  EXPECT_GT(std::stoll(infos.back().substr(prefix.size())), 0);
}

TEST_F(MountedNtfsTest, AFormatAsFat32IsMountedAgainOnlyIfTheSystemCanMountFat) {
  ASSERT_TRUE(format(letter, ffFAT32, true)) << eventsText();
  EXPECT_EQ(blkidValue(loop->device(), "TYPE"), "vfat");
  bool kernelHasFat = false;
  std::ifstream filesystems("/proc/filesystems");
  for (std::string line; std::getline(filesystems, line);) {
    // A line in /proc/filesystems may have "nodev" and a tab before the name, so only its end is
    // compared. The size check keeps the subtraction from wrapping on lines shorter than four
    // characters.
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "vfat") == 0) kernelHasFat = true;
  }
  if (kernelHasFat) {
    EXPECT_TRUE(mountAt(mountPoint).has_value()) << eventsText();
  } else {
    // This kernel has no FAT driver: the user is told, the format still stands.
    EXPECT_TRUE(sawInfoContaining(rootOf(letter) + " could not be mounted again at " + mountPoint.string()))
        << eventsText();
    EXPECT_FALSE(mountAt(mountPoint).has_value());
  }
}

TEST_F(MountedNtfsTest, AStoppedFormatStillTriesToMountAgainAndSaysWhyItCannot) {
  // Cancels at the first report of 1 percent or more, when zeros have already gone over the start
  // of the volume. The full format matters: a quick one over the same file system reports no
  // progress to cancel from.
  onProgress = [](int32_t p, bool& cancel) { cancel = p >= 1; };
  EXPECT_FALSE(format(letter, ffNTFS, /*quick=*/false));
  EXPECT_TRUE(sawInfoContaining("was stopped while writing zeros")) << eventsText();
  EXPECT_TRUE(sawInfo(rootOf(letter) + " was not mounted again at " + mountPoint.string() +
                      ": it holds no file system now"))
      << eventsText();
  EXPECT_EQ(infos.back(), "Format Disk: Unable to Finish");
  EXPECT_FALSE(mountAt(mountPoint).has_value());
}

// What a stopped or failed job wrote is on the device before the volume is
// looked at again to mount it: a probe that remembers the volume by its
// backing file's times would otherwise still see the old NTFS while the
// writes wait in the loop device's cache. Another program holding the device
// (udev's probe, a drive list) keeps our close from flushing them; plain
// writes with no writeback started stay there until the kernel's dirty
// data expires (30 s by default).
TEST_F(MountedNtfsTest, WhatWasWrittenReachesTheDeviceBeforeItIsMountedAgain) {
  const UniqueFd holder(::open(loop->device().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  fmifs::TargetProblem problem;
  auto target = fmifs::inspectTarget(loop->device(), rootOf(letter), &problem);
  ASSERT_TRUE(target.has_value()) << problem.message;
  auto volume = fmifs::ExclusiveVolume::acquire(*target, rootOf(letter),
                                                fmifs::findTool("ntfs-3g", fmifs::systemToolDirs()), &problem);
  ASSERT_TRUE(volume) << problem.message;
  // Looked at once the volume is ours, as the in-use test before a format
  // does when it mounts the volume again.
  ProbeResult probe;
  EXPECT_EQ(probeVolume(loop->device(), &probe, nullptr), ProbeStatus::Found);
  EXPECT_EQ(probe.type, "ntfs");
  const std::vector<char> zeros(kMiB, 0);
  const ssize_t written = ::pwrite(volume->fd(), zeros.data(), zeros.size(), 0);
  const auto messages = volume->restoreMounts();
  ASSERT_EQ(written, static_cast<ssize_t>(zeros.size()));
  const std::string expected = rootOf(letter) + " was not mounted again at " + mountPoint.string() +
                               ": it holds no file system now";
  EXPECT_EQ(messages, std::vector<std::string>{expected});
  EXPECT_FALSE(mountAt(mountPoint).has_value());
}

// A mount namespace made while the volume is mounted (the sandbox of another
// test's udisks2 or sshd) starts with a copy of the ntfs-3g mount, which our
// unmount does not reach: ntfs-3g would hold the device for as long as the
// sandbox lives, unless the sandbox lets go of the copy first.
TEST_F(MountedNtfsTest, ASandboxMadeWhileItIsMountedLeavesItFreeToFormat) {
  NULLVANE_REQUIRE_TOOL("unshare");
  SpawnedProcess sandbox({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                          "sh \"$0\" && echo ready && exec sleep 3600", NULLVANE_LET_GO_SCRIPT});
  ASSERT_TRUE(sandbox.started());
  const auto ready = sandbox.readLine(60000);
  const bool formatted = ready == std::optional<std::string>("ready") && format(letter, ffNTFS, true);
  sandbox.sendSignal(SIGKILL);
  sandbox.wait();
  ASSERT_EQ(ready, std::optional<std::string>("ready"));
  EXPECT_TRUE(formatted) << eventsText();
  EXPECT_TRUE(mountAt(mountPoint).has_value()) << eventsText();
}

TEST_F(MountedNtfsTest, AVolumeWithAFileSystemMountedInsideItIsRefused) {
  // No file is held open here, so the nested mount alone must cause the refusal. As a local,
  // `inner` is destroyed when the test body ends, before TearDown unmounts the volume beneath it.
  TmpfsMount inner(mountPoint / "inner", 1 << 20);
  ASSERT_TRUE(inner.ok()) << inner.error();
  try {
    format(letter, ffNTFS, true);
    FAIL() << "no exception\n" << eventsText();
  } catch (const FmtChkException& e) {
    EXPECT_EQ(std::string(e.what()), "Drive In Use: " + rootOf(letter));
  }
  EXPECT_TRUE(sawInfo(rootOf(letter) + " has other file systems mounted inside it (" + (mountPoint / "inner").string() +
                      ")"))
      << eventsText();
  EXPECT_TRUE(mountAt(mountPoint).has_value());
  EXPECT_TRUE(std::filesystem::exists(mountPoint / "keep.txt"));
}

// Adds nothing to FormatFixture; a class of its own keeps these tests clear of the NTFS mount that
// MountedNtfsTest sets up.
class ImageOnLoopTest : public FormatFixture {};

TEST_F(ImageOnLoopTest, AnImageThatIsAlsoALoopDeviceIsNotFormatted) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("losetup");
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  // The same conflict ends in two ways: an image with a file system makes FormatDisk throw, while
  // a blank one makes it return false after "Unable to Finish".
  for (bool formatted : {false, true}) {
    SCOPED_TRACE(formatted ? "with a file system" : "without one");
    auto image = makeImage(formatted ? "formatted.img" : "blank.img", 16 * kMiB);
    if (formatted) preformat(image, "FAT");
    const char letter = attach(image.string());
    // The loop device is made after the letter is attached, and the letter stays on the image
    // file, so the format has to find out by itself that the file also backs a device.
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok()) << loop.error();
    const std::string digest = digestOf(image);
    // These starting values cover both outcomes: after a throw `formattedNow` is still false, and
    // after a plain return `error` is still empty.
    bool formattedNow = false;
    std::string error;
    try {
      formattedNow = format(letter, ffFAT, false);
    } catch (const FmtChkException& e) {
      error = e.what();
    }
    EXPECT_FALSE(formattedNow);
    EXPECT_TRUE(sawInfoContaining(rootOf(letter) + " is attached to " + loop.device())) << eventsText();
    if (formatted) {
      EXPECT_EQ(error, "Drive In Use: " + rootOf(letter));
    } else {
      EXPECT_EQ(infos.back(), "Format Disk: Unable to Finish");
    }
    EXPECT_EQ(digestOf(image), digest);
  }
}

}  // namespace
}  // namespace nullvane::test
