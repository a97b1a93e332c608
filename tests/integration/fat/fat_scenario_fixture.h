// The fixture of the FAT scenarios: a fresh FAT12, FAT16 or FAT32 image per
// case, and the checks fsck.fat and mtools make of it. Named (not file-local)
// so every file of scenarios adds to one parameterised suite.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "platform/fat/fat_file_system.h"
#include "platform/fat/fat_volume.h"
#include "tests/integration/fat/fat_oracles.h"
#include "tests/integration/fat/fat_test_util.h"
#include "tests/support/test_support.h"

namespace nullvane::test::fat {

namespace fs = std::filesystem;
using nullvane::fat::FatOptions;

inline constexpr uint32_t kHiddenArchive = kAttrHidden | kAttrArchive;  // 0x22

class FatScenario : public ::testing::TestWithParam<FatFlavour> {
 protected:
  void SetUp() override {
    NULLVANE_REQUIRE_FAT_TOOLS();
    image_ = makeFatImage(tmp_ / "volume.img", GetParam().imageBytes, GetParam().mkfsArgs);
    const auto free = mtoolsFreeBytes(image_);
    ASSERT_TRUE(free);
    initialFree_ = *free;
  }

  std::unique_ptr<VolumeFiles> open(const FatOptions& options = FatOptions{}) {
    std::string error;
    auto v = nullvane::fat::openFatVolumeWith(image_.string(), options, &error);
    EXPECT_TRUE(v) << error;
    return v;
  }

  void expectClean(const char* when) {
    const FsckReport r = fsck(image_);
    EXPECT_TRUE(r.clean) << when << ":\n" << r.output;
  }

  // Our free space, mdir's and (FAT32) the FSInfo count agree.
  void expectFreeSpaceAgrees(VolumeFiles& v) {
    const auto ours = v.freeSpace();
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->availableToCaller, ours->totalFree);
    const auto theirs = mtoolsFreeBytes(image_);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(static_cast<uint64_t>(ours->totalFree), *theirs);
    if (std::string(GetParam().name) == "FAT32") {
      const auto clusters = mtoolsFsInfoFreeClusters(image_);
      ASSERT_TRUE(clusters);
      EXPECT_EQ(*clusters * clusterBytes(v), static_cast<uint64_t>(ours->totalFree));
    }
  }

  uint32_t clusterBytes(VolumeFiles& v) {
    auto f = v.createFile("probe.tmp");
    if (!f) return 0;
    const uint32_t cs = f->clusterSize();
    f->close();
    v.deleteFile("probe.tmp");
    return cs;
  }

  TempDir tmp_;
  fs::path image_;
  uint64_t initialFree_ = 0;
};

}  // namespace nullvane::test::fat
