// The driver on a block device (a loop device over an image), and the
// exclusive use of what it opens.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/fat/fat_file_system.h"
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

// Where the volume's clusters lie off the 4096-byte grid (512-byte clusters
// after reserved sectors and FATs that do not add up to whole pages), the
// fill's aligned buffers never line up with the device offsets. Their data
// still goes past the page cache, not into it: on a loop device the cached
// way cost three times as long, and it fills the memory of the machine.
TEST(FatDevice, ClustersOffTheDirectGridAreStillWrittenPastThePageCache) {
  NULLVANE_REQUIRE_FAT_TOOLS();
  TempDir tmp;
  constexpr uint64_t kImage = 64ull << 20;
  constexpr uint64_t kWritten = 16ull << 20;
  constexpr size_t kBlock = 1u << 20;
  std::filesystem::path image;
  uint64_t dataOffset = 0;
  // Reserved sectors that put the data area off the grid; mkfs.fat's own
  // choice of FAT size decides which count does.
  for (int reserved = 32; reserved < 40 && dataOffset % 4096 == 0; ++reserved) {
    image = makeFatImage(tmp / ("offgrid" + std::to_string(reserved) + ".img"), kImage,
                         {"-F", "32", "-s", "1", "-a", "-R", std::to_string(reserved)});
    std::ifstream in(image, std::ios::binary);
    uint8_t boot[512] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(boot), sizeof boot));
    const uint64_t sector = boot[11] | (boot[12] << 8);
    const uint64_t reservedSectors = boot[14] | (boot[15] << 8);
    const uint64_t fatSectors = boot[36] | (boot[37] << 8) | (boot[38] << 16) | (uint64_t{boot[39]} << 24);
    dataOffset = (reservedSectors + boot[16] * fatSectors) * sector;
  }
  ASSERT_NE(dataOffset % 4096, 0u) << "no reserved-sector count put the data area off the 4096-byte grid";
  {
    const int probe = ::open(image.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "the temporary folder's file system takes no direct I/O";
    ::close(probe);
  }
  // What mkfs.fat left in the cache is dropped, so that whatever is cached
  // afterwards came from our writes.
  {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
  {
    nullvane::fat::FatOptions options;
    options.directIo = nullvane::fat::FatDirectIo::Always;
    std::string error;
    auto v = nullvane::fat::openFatVolumeWith(image.string(), options, &error);
    ASSERT_TRUE(v) << error;
    auto f = v->createFile("offgrid.bin");
    ASSERT_TRUE(f);
    // Aligned as the engine's pass buffers are.
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(std::aligned_alloc(4096, kBlock)),
                                                          &std::free);
    ASSERT_TRUE(buffer);
    for (uint64_t at = 0; at < kWritten; at += kBlock) {
      for (size_t i = 0; i < kBlock; ++i) buffer.get()[i] = patternByte(1, 1, at + i);
      ASSERT_EQ(f->writeAt(at, buffer.get(), kBlock), static_cast<int64_t>(kBlock));
    }
    ASSERT_TRUE(f->close());
    ASSERT_TRUE(v->flush());
  }
  // The file's clusters follow the root directory's on a fresh volume.
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, kImage, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t from = (dataOffset + 4096) / page * page;
  const size_t pages = static_cast<size_t>(kWritten / page);
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(static_cast<uint8_t*>(map) + from, pages * page, resident.data()), 0);
  ::munmap(map, kImage);
  size_t cached = 0;
  for (unsigned char r : resident) cached += r & 1;
  // Only the pages where one write's end meets the next one's start (two
  // per write) go through the cache.
  EXPECT_LE(cached, 2 * (kWritten / kBlock) + 2) << cached << " of " << pages << " pages of the file's data are cached";

  const FsckReport r = fsck(image);
  EXPECT_TRUE(r.clean) << r.output;
  EXPECT_TRUE(*mtoolsRead(image, "offgrid.bin") == expectedBytes(1, 1, kWritten));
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
