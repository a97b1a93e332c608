// The format library's zeroing pass on image files, and its Chkdsk entry
// point loaded the way the service loads the library.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format/fmifs_loader.h"
#include "platform/fmifs/zero_fill.h"
#include "tests/integration/format/format_fixture.h"
#include "platform/core/unique_fd.h"

namespace nullvane::test {
namespace {

// Writes real data over the file in 1 MiB pieces, the last one shortened to what is left. The file
// must exist already, since the open does not create it.
void fillWith(const std::filesystem::path& path, uint64_t size, uint8_t value) {
  std::vector<uint8_t> chunk(1 << 20, value);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  for (uint64_t off = 0; off < size; off += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
    ASSERT_EQ(::pwrite(fd.get(), chunk.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
  }
}

TEST(ZeroFillTest, EveryByteBecomesZeroAndTheFileKeepsItsSize) {
  TempDir dir;
  // Not a multiple of the chunk size, to reach the short last write.
  const uint64_t size = 37 * kMiB + 4096 + 17;
  auto path = dir / "data.img";
  makeSparseFile(path, size);
  // The sparse file would read as zeros anyway, so without this pattern the count of zero bytes
  // below would prove nothing.
  fillWith(path, size, 0xA5);
  std::vector<int> seen;
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    auto result = fmifs::zeroFill(fd.get(), size, [&](int p) {
      seen.push_back(p);
      return true;
    });
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.bytesWritten, size);
  }
  EXPECT_EQ(std::filesystem::file_size(path), size);
  auto bytes = readFileBytes(path);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(size));
  ASSERT_FALSE(seen.empty());
  // Percentages have to start at 0 and end at 100; they may repeat but not go back.
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(ZeroFillTest, AFalseAnswerStopsThePass) {
  TempDir dir;
  const uint64_t size = 64 * kMiB;
  auto path = dir / "data.img";
  makeSparseFile(path, size);
  fillWith(path, size, 0x5A);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  int calls = 0;
  // The first call answers true and the second false, so a count of exactly 2 shows that the pass
  // did not ask again after being told to stop.
  auto result = fmifs::zeroFill(fd.get(), size, [&](int) { return ++calls < 2; });
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.completed);
  EXPECT_EQ(calls, 2);
  EXPECT_LT(result.bytesWritten, size);
  auto bytes = readFileBytes(path);
  EXPECT_EQ(bytes.back(), 0x5A) << "nothing was written after the stop";
}

TEST(ZeroFillTest, AWriteErrorIsReportedWithItsPlace) {
  TempDir dir;
  auto path = dir / "data.img";
  makeSparseFile(path, 4 * kMiB);
  // A read-only descriptor makes the very first write fail with EBADF, which is why the expected
  // offset is 0.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto result = fmifs::zeroFill(fd.get(), 4 * kMiB, [](int) { return true; });
  EXPECT_FALSE(result.completed);
  EXPECT_EQ(result.error, EBADF);
  EXPECT_EQ(result.errorOffset, 0u);
}


// Runs the same check twice on one attached image, before and after overwriting part of it, so
// that the differing results come from the damage.
TEST_F(FormatFixture, ChkdskChecksAFreshVolumeCleanAndFindsADamagedOne) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("fsck.fat");
  auto image = makeImage("check.img", 16 * kMiB);
  const char letter = attach(image.string());
  ASSERT_TRUE(format(letter, ffFAT, true)) << eventsText();
  FmifsLoader& loader = processFmifsLoader();
  ASSERT_TRUE(loader.load());
  ASSERT_NE(loader.chkdsk(), nullptr);
  const std::string root = rootOf(letter);

  // The log outlives a single run, so it is emptied before each check; otherwise an old entry
  // could pass for the new result.
  libraryCallbacks().clear();
  loader.chkdsk()(root.c_str(), "FAT", 0, 0, 0, 0, nullptr, nullptr, &recordLibraryCallback);
  ASSERT_FALSE(libraryCallbacks().empty());
  // The result has to be the last callback, after whatever text the check reports.
  EXPECT_EQ(libraryCallbacks().back(), "11:ok");

  // Garbage over the start of the first FAT (media byte, end-of-chain
  // markers), which begins after the boot sector's reserved sectors.
  {
    UniqueFd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    uint8_t boot[512];
    ASSERT_EQ(::pread(fd.get(), boot, sizeof boot, 0), static_cast<ssize_t>(sizeof boot));
    // Both fields are 16-bit little-endian values. Bytes 0x00 and 0x02 give 0x00 | (0x02 << 8) =
    // 512 bytes per sector; with 4 reserved sectors the garbage would then go to offset 2048.
    const unsigned bytesPerSector = boot[11] | (boot[12] << 8);
    const unsigned reserved = boot[14] | (boot[15] << 8);
    const uint8_t garbage[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    ASSERT_EQ(::pwrite(fd.get(), garbage, sizeof garbage, static_cast<off_t>(bytesPerSector) * reserved),
              static_cast<ssize_t>(sizeof garbage));
  }
  libraryCallbacks().clear();
  loader.chkdsk()(root.c_str(), "FAT", 0, 0, 0, 0, nullptr, nullptr, &recordLibraryCallback);
  ASSERT_FALSE(libraryCallbacks().empty());
  EXPECT_EQ(libraryCallbacks().back(), "11:failed");
}

}  // namespace
}  // namespace nullvane::test
