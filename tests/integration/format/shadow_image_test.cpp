// The stand-in a device is formatted through when only udisks2 may open it:
// mkfs.fat and mkntfs write into a sparse file, and what they wrote, and
// only that, lands on the device at the same offsets.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/fmifs/shadow_image.h"
#include "platform/system/volume_probe.h"
#include "tests/support/test_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSize = 32ull << 20;
constexpr uint8_t kOld = 0x5A;

struct ToolCase {
  const char* name;
  std::vector<std::string> argv;  // the stand-in's path is appended
  const char* probed;
};

void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.name; }

class ShadowImageCopy : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ShadowImageCopy, OnlyWhatTheToolWroteReachesTheDevice) {
  const ToolCase& tool = GetParam();
  NULLVANE_REQUIRE_TOOL(tool.argv.front());
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  // The "device": every byte old data.
  const fs::path device = temp / "device.img";
  {
    std::ofstream out(device, std::ios::binary);
    const std::vector<char> chunk(1 << 20, static_cast<char>(kOld));
    for (uint64_t i = 0; i < kSize; i += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  std::string error;
  auto shadow = fmifs::ShadowImage::create(kSize, &error);
  ASSERT_TRUE(shadow) << error;
  EXPECT_EQ(fs::file_size(shadow->path()), kSize);
  EXPECT_EQ(fs::status(fs::path(shadow->path()).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "the stand-in's folder is the user's alone";
  std::vector<std::string> argv = tool.argv;
  argv.push_back(shadow->path());
  const CommandResult made = runCommand(argv);
  ASSERT_EQ(made.exitCode, 0) << made.output;

  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const fmifs::ExtentCopyResult copied = shadow->copyWrittenExtents(fd);
  ::close(fd);
  ASSERT_TRUE(copied.completed) << std::strerror(copied.error) << " at " << copied.errorOffset;
  EXPECT_GT(copied.bytesCopied, 0u);
  EXPECT_LT(copied.bytesCopied, kSize / 2) << "holes are not copied";

  ProbeResult probe;
  ASSERT_EQ(probeVolume(device.string(), &probe, &error), ProbeStatus::Found) << error;
  EXPECT_EQ(probe.type, tool.probed);
  // The stand-in and the device agree wherever the tool wrote; elsewhere the
  // device keeps its old bytes.
  const auto after = readFileBytes(device);
  const auto written = readFileBytes(shadow->path());
  ASSERT_EQ(after.size(), kSize);
  const uint64_t old = static_cast<uint64_t>(std::count(after.begin(), after.end(), kOld));
  EXPECT_GE(old, kSize - copied.bytesCopied) << "bytes outside the written extents changed";
  uint64_t differing = 0;
  for (size_t i = 0; i < after.size(); ++i) differing += after[i] != written[i] && after[i] != kOld;
  EXPECT_EQ(differing, 0u) << "the device holds bytes the tool did not write";

  const std::string folder = fs::path(shadow->path()).parent_path().string();
  shadow.reset();
  EXPECT_FALSE(fs::exists(folder)) << "the stand-in was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ShadowImageCopy,
    ::testing::Values(ToolCase{"MkfsFat", {"mkfs.fat", "-F", "16", "-n", "SHADOW"}, "vfat"},
                      ToolCase{"Mkntfs", {"mkntfs", "-Q", "-F", "-s", "512", "-p", "0", "-H", "0", "-S", "0"}, "ntfs"}),
    [](const ::testing::TestParamInfo<ToolCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nullvane::test
