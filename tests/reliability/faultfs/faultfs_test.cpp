// The fault layer does what the other reliability tests rely on: it passes
// data through untouched, fails exactly the writes it was told to, and a
// write held at the moment of a kill never reaches the image.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

class FaultLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    NULLVANE_REQUIRE_FUSE();
    backing_ = temp_ / "disk.img";
    std::vector<char> stale(kSize, 'S');
    int fd = open(backing_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    close(fd);
    layer_ = std::make_unique<FaultFs>(backing_, temp_ / "mnt");
    ASSERT_TRUE(layer_->ok()) << layer_->error();
  }
  void TearDown() override { layer_.reset(); }

  // One pwrite through the mount: the errno, 0 on success, -1 on a short write.
  int writeAt(off_t offset, size_t size, char fill) {
    const int fd = open(layer_->image().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::vector<char> data(size, fill);
    const ssize_t n = pwrite(fd, data.data(), size, offset);
    const int error = n < 0 ? errno : 0;
    close(fd);
    if (n >= 0 && static_cast<size_t>(n) != size) return -1;
    return error;
  }
  char backingByte(size_t at) { return static_cast<char>(readFileBytes(backing_)[at]); }

  static constexpr size_t kSize = 1 << 20;
  TempDir temp_;
  fs::path backing_;
  std::unique_ptr<FaultFs> layer_;
};

TEST_F(FaultLayer, PassesDataThroughAndCountsIt) {
  EXPECT_EQ(writeAt(4096, 8192, 'x'), 0);
  EXPECT_EQ(backingByte(4096), 'x');
  EXPECT_EQ(backingByte(4096 + 8191), 'x');
  EXPECT_EQ(backingByte(4095), 'S');
  EXPECT_EQ(backingByte(4096 + 8192), 'S');
  EXPECT_EQ(fs::file_size(layer_->image()), kSize);
  const auto bytesThrough = readFileBytes(layer_->image());
  EXPECT_TRUE(bytesThrough == readFileBytes(backing_));
  EXPECT_EQ(layer_->value("writes"), 1u);
  EXPECT_EQ(layer_->value("bytes"), 8192u);
  EXPECT_EQ(layer_->value("failed"), 0u);
  EXPECT_FALSE(layer_->command("no-such-command"));
  EXPECT_FALSE(layer_->command("fail-after lots"));
}

struct FaultCase {
  const char* name;
  std::vector<const char*> commands;
  // Three writes of 4 KiB at 0, 8 KiB and 1 MiB - 2 KiB (across the end of a
  // shrunk image): what each must answer (errno, 0, or -1 for short).
  int first;
  int second;
  int third;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultLayerCases : public FaultLayer, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultLayerCases, FailsTheWritesItWasToldTo) {
  const FaultCase& c = GetParam();
  for (const char* command : c.commands) ASSERT_TRUE(layer_->command(command)) << command;
  EXPECT_EQ(writeAt(0, 4096, 'a'), c.first);
  EXPECT_EQ(writeAt(8192, 4096, 'b'), c.second);
  EXPECT_EQ(writeAt(kSize - 2048, 4096, 'c'), c.third);
  // A failed write leaves the image as it was.
  EXPECT_EQ(backingByte(0), c.first == 0 ? 'a' : 'S');
  EXPECT_EQ(backingByte(8192), c.second == 0 ? 'b' : 'S');
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultLayerCases,
    ::testing::Values(FaultCase{"None", {}, 0, 0, 0},
                      FaultCase{"FailNextIsTransient", {"fail-next"}, EIO, 0, 0},
                      FaultCase{"FailNextOfASize", {"fail-next 4096"}, EIO, 0, 0},
                      FaultCase{"FailNextOfALargerSize", {"fail-next 4097"}, 0, 0, 0},
                      FaultCase{"FailAfterIsADeadDevice", {"fail-after 6000"}, 0, EIO, EIO},
                      FaultCase{"ReadOnly", {"readonly on"}, EROFS, EROFS, EROFS},
                      FaultCase{"ReadOnlyOffAgain", {"readonly on", "readonly off"}, 0, 0, 0},
                      FaultCase{"ResetClearsEverything", {"fail-after 0", "readonly on", "reset"}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

TEST_F(FaultLayer, AShrunkImageTakesNothingBeyondItsEnd) {
  ASSERT_TRUE(layer_->command("shrink 65536"));
  EXPECT_EQ(fs::file_size(backing_), 65536u);
  EXPECT_EQ(writeAt(61440, 8192, 'z'), -1) << "a write across the end is cut short";
  EXPECT_EQ(writeAt(65536, 4096, 'z'), ENOSPC);
  EXPECT_EQ(writeAt(1 << 19, 4096, 'z'), ENOSPC);
  EXPECT_EQ(fs::file_size(backing_), 65536u) << "nothing may grow the image again";
  EXPECT_EQ(backingByte(65535), 'z');
}

TEST_F(FaultLayer, ReadOnlyRefusesOpeningForWriting) {
  ASSERT_TRUE(layer_->command("readonly on"));
  const int fd = open(layer_->image().c_str(), O_RDWR | O_CLOEXEC);
  const int error = errno;
  if (fd >= 0) close(fd);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(error, EROFS);
  const int reader = open(layer_->image().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(reader, 0) << "reading stays possible";
  if (reader >= 0) close(reader);
}

// dd writes four 4 KiB blocks A, B, C, D; the third is held, dd is killed,
// then the hold is let go: A and B are on the image, C and D are not.
TEST_F(FaultLayer, AWriteHeldAtTheMomentOfAKillNeverLands) {
  NULLVANE_REQUIRE_TOOL("dd");
  const fs::path source = temp_ / "blocks";
  {
    std::string data;
    for (char c : {'A', 'B', 'C', 'D'}) data.append(4096, c);
    std::ofstream(source, std::ios::binary) << data;
  }
  const uint64_t before = layer_->value("writes");
  ASSERT_TRUE(layer_->command("freeze-at " + std::to_string(before + 3)));
  ChildProcess dd({"dd", "if=" + source.string(), "of=" + layer_->image().string(), "bs=4096", "seek=16",
                   "conv=notrunc", "status=none"});
  ASSERT_TRUE(dd.started());
  ASSERT_TRUE(layer_->waitUntil([&](const auto& s) { return s.at("frozen") == before + 3; }, 60s));
  dd.signal(SIGKILL);
  // The layer drops the held write once the kernel has told it of the kill
  // (when dd next runs); a thaw before that would let the write land.
  ASSERT_TRUE(layer_->waitUntil([](const auto& s) { return s.at("dropped") == 1; }, 60s));
  ASSERT_TRUE(layer_->command("thaw"));
  const auto status = dd.waitFor(60s);
  ASSERT_TRUE(status.has_value()) << "dd must die once the held write is let go";
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_EQ(layer_->value("dropped"), 1u);
  const auto bytes = readFileBytes(backing_);
  EXPECT_EQ(bytes[16 * 4096], 'A');
  EXPECT_EQ(bytes[17 * 4096 + 4095], 'B');
  EXPECT_EQ(bytes[18 * 4096], 'S');
  EXPECT_EQ(bytes[19 * 4096], 'S');
}

TEST_F(FaultLayer, AHeldWriteThatIsLetGoLands) {
  ASSERT_TRUE(layer_->command("freeze-at " + std::to_string(layer_->value("writes") + 1)));
  std::thread writer([&] { EXPECT_EQ(writeAt(0, 4096, 'w'), 0); });
  const bool held = layer_->waitUntil([](const auto& s) { return s.at("frozen") != 0; }, 60s);
  EXPECT_EQ(backingByte(0), 'S');
  ASSERT_TRUE(layer_->command("thaw"));
  writer.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(backingByte(0), 'w');
  EXPECT_EQ(layer_->value("dropped"), 0u);
}

TEST_F(FaultLayer, AltersOrFailsReadsOfOneRangeOnly) {
  ASSERT_TRUE(layer_->command("alter-reads 8192 100"));
  auto readThrough = [&](off_t offset, size_t size, std::vector<char>* out) {
    const int fd = open(layer_->image().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out->assign(size, 0);
    const ssize_t n = pread(fd, out->data(), size, offset);
    const int error = n < 0 ? errno : 0;
    close(fd);
    return error;
  };
  std::vector<char> got;
  ASSERT_EQ(readThrough(8000, 400, &got), 0);
  EXPECT_EQ(got[191], 'S');                              // 7999 + 192 = 8191: before the range
  EXPECT_EQ(got[192], static_cast<char>('S' ^ 0xFF));    // 8192
  EXPECT_EQ(got[291], static_cast<char>('S' ^ 0xFF));    // 8291, its last byte
  EXPECT_EQ(got[292], 'S');
  EXPECT_EQ(backingByte(8192), 'S');  // the image itself is untouched
  EXPECT_GE(layer_->value("altered"), 1u);

  ASSERT_TRUE(layer_->command("fail-reads 65536 4096"));
  EXPECT_EQ(readThrough(65536 + 4000, 10, &got), EIO);
  EXPECT_EQ(readThrough(0, 4096, &got), 0);
  EXPECT_GE(layer_->value("readfailed"), 1u);
  ASSERT_TRUE(layer_->command("reset"));
  EXPECT_EQ(readThrough(65536, 10, &got), 0);
  ASSERT_EQ(readThrough(8192, 1, &got), 0);
  EXPECT_EQ(got[0], 'S');
  EXPECT_FALSE(layer_->command("alter-reads 10"));
}

}  // namespace
}  // namespace nullvane::test
