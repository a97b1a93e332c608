// The probe leaves libblkid's ZFS prober out where it cannot match (fewer
// than four uberblock magics where it looks): over images with magics
// planted in their labels, the probe says exactly what `blkid -p` says.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/system/volume_probe.h"
#include "tests/support/test_support.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLabel = 256 * 1024;
constexpr uint64_t kMagic = 0x00bab10c;

struct Planted {
  int label;      // 0 and 1 at the start, 2 and 3 at the end
  int slot;       // 0..127: which KiB of the label's uberblock half
  bool bigEndian;
  int skew = 0;   // bytes past the KiB boundary (the prober looks only at boundaries)
};

struct ZfsCase {
  const char* name;
  uint64_t bytes;
  bool fat32;  // made by mkfs.fat first (a file system beside the labels)
  std::vector<Planted> magics;
};

void plant(const fs::path& image, uint64_t size, const Planted& p) {
  const uint64_t align = size % kLabel;
  const uint64_t labels[] = {0, kLabel, size - 2 * kLabel - align, size - kLabel - align};
  const uint64_t at = labels[p.label] + kLabel / 2 + static_cast<uint64_t>(p.slot) * 1024 + static_cast<uint64_t>(p.skew);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[p.bigEndian ? 7 - i : i] = static_cast<unsigned char>(kMagic >> (8 * i));
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  ASSERT_TRUE(file.good());
}

class ZfsLabels : public ::testing::TestWithParam<ZfsCase> {};

TEST_P(ZfsLabels, TheProbeSaysWhatBlkidSays) {
  NULLVANE_REQUIRE_TOOL("blkid");
  const ZfsCase& c = GetParam();
  if (c.fat32) NULLVANE_REQUIRE_TOOL("mkfs.fat");
  test::TempDir dir;
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const fs::path image = dir.path() / "labels.img";
  test::makeSparseFile(image, c.bytes);
  if (c.fat32) {
    const auto made = test::runCommand({"mkfs.fat", "-F", "32", "-n", "BESIDE", image.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
  for (const Planted& p : c.magics) plant(image, c.bytes, p);

  // blkid: 0 with KEY=value lines, 2 when nothing is found, 8 when the
  // result is ambivalent (more than one signature).
  const auto blkid = test::runCommand({"blkid", "-p", "-o", "export", image.string()});
  std::map<std::string, std::string> found;
  std::istringstream lines(blkid.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) found[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ProbeResult probe;
  std::string error;
  const ProbeStatus status = probeVolume(image.string(), &probe, &error);
  switch (blkid.exitCode) {
    case 0:
      ASSERT_EQ(status, ProbeStatus::Found) << error;
      EXPECT_EQ(probe.type, found["TYPE"]);
      EXPECT_EQ(probe.version, found["VERSION"]);
      EXPECT_EQ(probe.label, found["LABEL"]);
      EXPECT_EQ(probe.uuid, found["UUID"]);
      EXPECT_EQ(probe.usage, found["USAGE"]);
      break;
    case 2:
      EXPECT_EQ(status, ProbeStatus::Nothing) << probe.type;
      EXPECT_EQ(error, "");
      break;
    case 8:
      EXPECT_EQ(status, ProbeStatus::Nothing) << probe.type;
      EXPECT_NE(error.find("more than one file system"), std::string::npos) << error;
      break;
    default:
      FAIL() << "blkid -p: " << blkid.exitCode << "\n" << blkid.output;
  }
}

constexpr uint64_t k64 = 64ull << 20;

INSTANTIATE_TEST_SUITE_P(
    Images, ZfsLabels,
    ::testing::Values(
        ZfsCase{"Fat32WithoutMagics", k64, true, {}},
        ZfsCase{"Fat32WithThreeMagics", k64, true, {{1, 4, false}, {2, 10, false}, {3, 127, true}}},
        ZfsCase{"Fat32WithFourMagics", k64, true, {{1, 0, false}, {1, 1, false}, {2, 5, false}, {3, 6, false}}},
        ZfsCase{"BlankWithFourMagicsInTheFirstLabel", k64, false, {{0, 0, false}, {0, 1, false}, {0, 2, false}, {0, 127, false}}},
        ZfsCase{"BlankWithFourBigEndianMagics", k64, false, {{1, 3, true}, {1, 4, true}, {1, 5, true}, {1, 6, true}}},
        ZfsCase{"UnalignedSizeWithMagicsInTheEndLabels", k64 + 100 * 1024, false,
                {{2, 0, false}, {2, 64, false}, {3, 1, false}, {3, 100, false}}},
        // In a sparse image each area's data starts past the area's start.
        ZfsCase{"BlankWithMagicsPastHoles", k64, false, {{1, 20, false}, {1, 40, false}, {2, 60, false}, {2, 90, true}}},
        ZfsCase{"BlankWithMagicsOffTheBoundaries", k64, false, {{1, 0, false, 8}, {1, 1, false, 8}, {2, 2, false, 512}, {3, 3, false, 16}}},
        ZfsCase{"TooSmallForAPool", 32ull << 20, false, {{0, 0, false}, {0, 1, false}, {1, 2, false}, {1, 3, false}}},
        ZfsCase{"BlankWithoutMagics", k64, false, {}}),
    [](const ::testing::TestParamInfo<ZfsCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace nullvane
