// The driver on a block device (a loop device over an image), and the
// exclusive use of what it opens.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>

#include "platform/fat/fat_volume.h"
#include "tests/integration/fat/fat_oracles.h"
#include "tests/integration/fat/fat_test_util.h"
#include "tests/support/test_support.h"

namespace nullvane::test::fat {
namespace {

TEST(FatDevice, AWipeOnALoopDevice) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_FAT_TOOLS();
  NULLVANE_REQUIRE_TOOL("losetup");
  TempDir tmp;
  const auto image = makeFatImage(tmp / "device.img", 48ull << 20, {"-F", "16"});
  {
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

// Another process holding a block device as udev's probe does: open for
// reading, with a shared flock. Until `releaseOnExclusiveOpen` sees someone
// open the device exclusively (its own exclusive open then fails), or for
// good.
class ProbeLikeHolder {
 public:
  ProbeLikeHolder(const std::string& device, bool releaseOnExclusiveOpen) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop_[1]);  // so that the parent's close of its end reads as the end here
      const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) _exit(2);
      if (::write(ready[1], "r", 1) != 1) _exit(2);
      if (!releaseOnExclusiveOpen) {
        char c;
        while (::read(stop_[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
      // Waits for the event, not for a time: an exclusive opener shows by
      // turning this process's own exclusive open away.
      for (int tries = 0; tries < 600000; ++tries) {
        const int probe = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (probe < 0 && errno == EBUSY) _exit(0);  // closing `fd` on exit lets go of the flock
        if (probe >= 0) ::close(probe);
        ::usleep(100);
      }
      _exit(1);
    }
    ::close(ready[1]);
    ::close(stop_[0]);
    char c = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ProbeLikeHolder() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  // The holder's exit code: 0 when it let go as it was meant to.
  int finish() {
    ::close(stop_[1]);
    stop_[1] = -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
  bool ready_ = false;
};

// A device that has just been set up or written is probed by the system for
// a moment (udev's blkid, under a shared flock): the driver waits for such a
// holder instead of calling the drive in use. A holder that stays is one.
TEST(FatDevice, ABriefHolderIsWaitedForAndAHolderThatStaysIsInUse) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_FAT_TOOLS();
  NULLVANE_REQUIRE_TOOL("losetup");
  TempDir tmp;
  const auto image = makeFatImage(tmp / "device.img", 16ull << 20, {"-F", "16"});
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  {
    ProbeLikeHolder brief(loop.device(), true);
    ASSERT_TRUE(brief.ready());
    std::string error;
    auto v = openFatVolume(loop.device(), &error);
    EXPECT_TRUE(v) << error;
    v.reset();
    EXPECT_EQ(brief.finish(), 0) << "the holder let go only when the driver's exclusive open came";
  }
  {
    ProbeLikeHolder stays(loop.device(), false);
    ASSERT_TRUE(stays.ready());
    std::string error;
    EXPECT_FALSE(openFatVolume(loop.device(), &error));
    EXPECT_EQ(error, loop.device() + " is in use by another program");
    EXPECT_EQ(stays.finish(), 0);
  }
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
  first.reset();
  EXPECT_TRUE(openFatVolume(image.string(), &error)) << error;
}

TEST(FatDevice, AnImageWithoutWriteAccessIsRefusedWithTheReason) {
  NULLVANE_REQUIRE_FAT_TOOLS();
  TempDir tmp;
  const auto image = makeFatImage(tmp / "image.img", 8ull << 20, {"-F", "12"});
  namespace fs = std::filesystem;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root may write to any file: the attempt runs as an unprivileged user.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (runningAsRoot() && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string error;
    if (openFatVolume(image.string(), &error)) _exit(2);
    _exit(error.find("no permission to write to " + image.string()) != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message, 2: opened, 3: could not drop root";
}

}  // namespace
}  // namespace nullvane::test::fat
