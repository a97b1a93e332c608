/*
 * Checks read-only access to a disk through image files made on the spot. The image has a known
 * pattern, so data read at an offset can be compared with the same stretch of the file, and the
 * descriptors listed in /proc prove how it was opened. The remaining tests cover reads beyond the
 * end, paths that are not disks, and an access refusal that is provoked in a forked child.
 */
#include "platform/system/raw_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A 4 KiB image whose every byte says where it is.
fs::path makePatternImage(const TempDir& dir, size_t size = 4096) {
  const fs::path path = dir / "disk.img";
  std::ofstream out(path, std::ios::binary);
  // Multiples of 7 repeat after 256 bytes, so the block number is added on top: bytes 0, 256 and
  // 512 become 0, 1 and 2. A read that is off by a whole sector therefore shows.
  for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + i / 256) & 0xFF));
  return path;
}

// The access mode of every descriptor this process has open on `path`.
std::vector<int> accessModesOpenOn(const fs::path& path) {
  std::vector<int> modes;
  // The links in /proc/self/fd show resolved paths, so the target must be resolved too.
  const std::string target = fs::canonical(path).string();
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // With an error code a link that cannot be read yields an empty path and is skipped instead of
    // throwing.
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      // The flags are printed in octal, hence base 8, and the mask leaves only the read and write
      // mode.
      if (line.rfind("flags:", 0) == 0) modes.push_back(static_cast<int>(std::stol(line.substr(6), nullptr, 8)) & O_ACCMODE);
    }
  }
  return modes;
}

TEST(RawDisk, ImageFileReadsExactlyAndReadOnly) {
  TempDir dir;
  const fs::path path = makePatternImage(dir);
  const auto bytes = test::readFileBytes(path);
  std::string error;
  auto disk = RawDisk::open(path.string(), &error);
  ASSERT_TRUE(disk) << error;
  EXPECT_EQ(disk->sectorSize(), 512u);
  EXPECT_EQ(disk->sizeBytes(), 4096u);
  // Expects exactly one descriptor, so a second one or a writable one would fail.
  EXPECT_EQ(accessModesOpenOn(path), std::vector<int>{O_RDONLY});

  // The range at 3 with length 17 shows that callers need not align to the 512-byte sector.
  struct Range {
    uint64_t offset;
    size_t length;
  } ranges[] = {{0, 512}, {512, 1024}, {4096 - 512, 512}, {3, 17}, {0, 4096}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.offset);
    std::vector<uint8_t> buffer(r.length, 0xEE);
    ASSERT_TRUE(disk->readAt(r.offset, buffer.data(), buffer.size(), &error)) << error;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(r.offset)));
  }
}

TEST(RawDisk, ShortReadsAndBadRangesFail) {
  TempDir dir;
  const fs::path path = makePatternImage(dir);
  auto disk = RawDisk::open(path.string(), nullptr);
  ASSERT_TRUE(disk);
  std::vector<uint8_t> buffer(1024);
  std::string error;
  // Only 512 bytes remain from offset 3584, which is why the message must say 512 of 1024.
  EXPECT_FALSE(disk->readAt(4096 - 512, buffer.data(), 1024, &error));  // runs past the end
  EXPECT_NE(error.find("512 of 1024"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(disk->readAt(1u << 20, buffer.data(), 512, &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  // Adding 512 to this offset wraps round to 501, which would look like a valid end to a check
  // made on the sum.
  EXPECT_FALSE(disk->readAt(UINT64_MAX - 10, buffer.data(), 512, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(disk->readAt(100, buffer.data(), 0, &error));  // nothing asked, nothing to fail
}

TEST(RawDisk, OpenFailuresSayWhy) {
  TempDir dir;
  struct Case {
    std::string path;
    const char* expected;
  } cases[] = {
      {"", "No device"},
      {(dir / "missing.img").string(), "There is no disk"},
      {dir.path().string(), "neither a block device nor an image file"},
      {"/dev/null", "neither a block device nor an image file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(RawDisk::open(c.path, &error), nullptr);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(RawDisk, RefusedAccessIsInsufficientRights) {
  TempDir dir;
  // The folder stays passable, so the refusal comes from the file itself.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const fs::path path = makePatternImage(dir);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // Under root the file belongs to root with mode 0600, so it is closed to the child once that has
  // changed user. The -1 leaves the group alone.
  ASSERT_EQ(chown(path.c_str(), geteuid() == 0 ? 0 : geteuid(), static_cast<gid_t>(-1)), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Exit code 3 means the setup failed, 4 that the disk opened after all, and 5 that the refusal
  // had the wrong text.
  if (pid == 0) {
    // Root may read anything; the refusal is checked as an ordinary user.
    if (geteuid() != 0) {
      if (chmod(path.c_str(), 0) != 0) _exit(3);
    } else if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(3);
    }
    std::string error;
    auto disk = RawDisk::open(path.string(), &error);
    if (disk) _exit(4);
    _exit(error.find("Insufficient Rights") != std::string::npos ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nullvane
