// The driver on a block device (a loop device over an image), and the
// exclusive use of what it opens.
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fat/fat_volume.h"
#include "tests/integration/fat/fat_oracles.h"
#include "tests/integration/fat/fat_test_util.h"
#include "tests/support/test_support.h"

namespace nullvane::test::fat {
namespace {

// Writes go in through the loop device and are checked through the image file behind it, so the
// checks see what really reached the image.
TEST(FatDevice, AWipeOnALoopDevice) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_FAT_TOOLS();
  NULLVANE_REQUIRE_TOOL("losetup");
  TempDir tmp;
  const auto image = makeFatImage(tmp / "device.img", 48ull << 20, {"-F", "16"});
  {
    // The volume is declared after the loop device and so destroyed before it; both are gone by
    // the time the image is checked below.
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok()) << loop.error();
    std::string error;
    auto v = openFatVolume(loop.device(), &error);
    ASSERT_TRUE(v) << error;
    // Held exclusively: a second opener, ours or anyone's, is turned away.
    std::string second;
    EXPECT_FALSE(openFatVolume(loop.device(), &second));
    EXPECT_NE(second.find("in use"), std::string::npos) << second;

    ASSERT_TRUE(v->createDirectory("$nullvane"));
    ASSERT_TRUE(v->setAttributes("$nullvane", kAttrHidden | kAttrArchive));
    for (int n = 1; n <= 3; ++n) {
      auto f = v->createFile("$nullvane/" + fillName(n));
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->setAttributes(kAttrHidden | kAttrArchive));
      // Three files of 5 MiB take 15 MiB of the 48 MiB image, so a short count cannot be put down
      // to a full volume.
      ASSERT_EQ(writeLikeTheEngine(*f, n, 5u << 20, 1024, 2).accepted, 5u << 20);
      ASSERT_TRUE(f->close());
    }
    ASSERT_TRUE(v->flush());
  }
  const FsckReport r = fsck(image);
  EXPECT_TRUE(r.clean) << r.output;
  const auto listed = mtoolsList(image, "$nullvane");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->at("tmp0003").attributes, "AH");
  EXPECT_TRUE(*mtoolsRead(image, "$nullvane/tmp0002") == expectedBytes(2, 2, 5u << 20));
}

TEST(FatDevice, AnImageIsOpenedOnceAtATime) {
  NULLVANE_REQUIRE_FAT_TOOLS();
  TempDir tmp;
  const auto image = makeFatImage(tmp / "image.img", 8ull << 20, {"-F", "12"});
  std::string error;
  auto first = openFatVolume(image.string(), &error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(openFatVolume(image.string(), &error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  // Destroying the holder is what gives the image up: the next open shows that the refusal lasts
  // no longer than the volume object.
  first.reset();
  EXPECT_TRUE(openFatVolume(image.string(), &error)) << error;
}

TEST(FatDevice, AnImageWithoutWriteAccessIsRefusedWithTheReason) {
  NULLVANE_REQUIRE_FAT_TOOLS();
  TempDir tmp;
  const auto image = makeFatImage(tmp / "image.img", 8ull << 20, {"-F", "12"});
  namespace fs = std::filesystem;
  // The unprivileged child needs the execute bit to pass through the directory. Without it the
  // open would fail on the path, not on the image's missing write permission.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root may write to any file: the attempt runs as an unprivileged user.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (runningAsRoot() && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string error;
    // _exit skips destructors and exit handlers, so the child neither runs the parent's TempDir
    // cleanup nor carries on as a second test runner.
    if (openFatVolume(image.string(), &error)) _exit(2);
    _exit(error.find("no permission to write to " + image.string()) != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message, 2: opened, 3: could not drop root";
}

}  // namespace
}  // namespace nullvane::test::fat
