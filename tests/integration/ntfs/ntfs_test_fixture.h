// What the NTFS backend's tests share: images mkntfs makes in a folder of
// the test's own, and the figures the ntfs-3g tools read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ntfs/ntfs_volume.h"
#include "platform/ntfs/ntfs_volume_impl.h"
#include "tests/integration/ntfs/ntfs_oracles.h"
#include "tests/integration/ntfs/ntfs_tamper.h"
#include "tests/support/test_support.h"

namespace nullvane::test::ntfs_suite {

namespace fs = std::filesystem;
using namespace nullvane::test;
using namespace nullvane::test::ntfs;

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint32_t kHiddenArchive = kAttrHidden | kAttrArchive;

// The do/while wrapper makes the loop one statement that takes a semicolon like a call.
#define NULLVANE_REQUIRE_NTFS_TOOLS()                                            \
  do {                                                                           \
    for (const char* tool : {"mkntfs", "ntfsfix", "ntfsls", "ntfsinfo", "ntfscat"}) { \
      NULLVANE_REQUIRE_TOOL(tool);                                               \
    }                                                                            \
  } while (0)

// The expectation does not stop the test, so null can be returned and the caller must check for
// it.
inline std::unique_ptr<VolumeFiles> openOrFail(const fs::path& image) {
  std::string error;
  auto volume = openNtfsVolume(image.string(), &error);
  EXPECT_NE(volume, nullptr) << error;
  return volume;
}

// Writes `size` bytes of pattern `seed` in pieces of `chunk`; the file's size afterwards.
inline uint64_t writePattern(FillFile& file, uint32_t seed, uint64_t size, size_t chunk) {
  uint64_t offset = 0;
  while (offset < size) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, size - offset));
    const std::string bytes = patternBytes(seed, offset, length);
    // A short write is fine: offset moves by what was written and the next piece is generated from
    // there. Zero or less ends the loop, which would otherwise never finish.
    int64_t written = file.writeAt(offset, bytes.data(), bytes.size());
    if (written <= 0) {
      ADD_FAILURE() << "write at " << offset << " returned " << written;
      break;
    }
    offset += static_cast<uint64_t>(written);
  }
  return file.size();
}

inline uint64_t freeBytes(VolumeFiles& volume) {
  auto space = volume.freeSpace();
  EXPECT_TRUE(space.has_value());
  // EXPECT_TRUE carries on after a failure, so this return guards the dereferences below.
  if (!space) return 0;
  EXPECT_EQ(space->availableToCaller, space->totalFree);
  return static_cast<uint64_t>(space->totalFree);
}

// ntfsinfo counts clusters and the backend bytes: 15758 free clusters of 4096 must match 64544768.
// ASSERT_TRUE leaves only this helper, not the calling test.
inline void expectFreeMatches(const fs::path& image, uint64_t reportedFree) {
  auto figures = ntfsVolume(image);
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->freeClusters * figures->clusterSize, reportedFree)
      << "free clusters on the volume: " << figures->freeClusters;
}

// Pads to four digits, so 1 gives "tmp0001". writeRound parses the number back from the fourth
// character on, so the prefix must stay three long.
inline std::string fileName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "tmp%04d", number);
  return name;
}

// Loads the whole image into memory. The value is meant for comparison within one run, as
// std::hash promises nothing across runs.
inline uint64_t imageHash(const fs::path& image) {
  const std::vector<uint8_t> bytes = readFileBytes(image);
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Each test gets its own fixture object and so its own dir_, which keeps images with the same
// default name apart.
class NtfsTest : public ::testing::Test {
 protected:
  void SetUp() override { NULLVANE_REQUIRE_NTFS_TOOLS(); }
  fs::path makeImage(uint64_t size, uint32_t clusterSize = 0, const std::string& name = "volume.img") {
    fs::path image = dir_ / name;
    auto failure = makeNtfsImage(image, size, clusterSize);
    // The message is only evaluated when the expectation fails, which is exactly when failure
    // holds a value to dereference.
    EXPECT_FALSE(failure.has_value()) << *failure;
    return image;
  }
  TempDir dir_;
};

}  // namespace nullvane::test::ntfs_suite
