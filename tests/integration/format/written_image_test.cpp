// An image file written through a job's exclusive descriptor: once the job
// gives the image up, nothing a program remembered of it while the writes
// were under way stands for it, and an image nothing was written to keeps
// its times.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fmifs/volume_target.h"
#include "platform/system/volume_probe.h"
#include "tests/support/test_support.h"

namespace nullvane::test {
namespace {

struct GiveUp {
  const char* name;
  std::function<std::string(fmifs::ExclusiveVolume&)> run;  // the failure, or empty
};

const GiveUp kGiveUps[] = {
    {"ClosedForATool", [](fmifs::ExclusiveVolume& v) {
       std::string error;
       return v.closeDevice(&error) ? std::string() : error.empty() ? "closeDevice failed" : error;
     }},
    {"GivenBackAfterAStop", [](fmifs::ExclusiveVolume& v) {
       std::string out;
       for (const auto& line : v.restoreMounts()) out += line;
       return out;
     }},
};

void PrintTo(const GiveUp& giveUp, std::ostream* out) { *out << giveUp.name; }

class WrittenImageTest : public ::testing::TestWithParam<GiveUp> {
 protected:
  void SetUp() override {
    makeSparseFile(image, 4 << 20);
    fmifs::TargetProblem problem;
    auto target = fmifs::inspectTarget(image.string(), "E:\\", &problem);
    ASSERT_TRUE(target.has_value()) << problem.message;
    volume = fmifs::ExclusiveVolume::acquire(*target, "E:\\", "", &problem);
    ASSERT_TRUE(volume) << problem.message;
  }
  timespec changeTime() const {
    struct stat st {};
    EXPECT_EQ(::stat(image.c_str(), &st), 0);
    return st.st_ctim;
  }

  TempDir dir;
  ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
  std::filesystem::path image = dir / "volume.img";
  std::unique_ptr<fmifs::ExclusiveVolume> volume;
};

TEST_P(WrittenImageTest, WhatWasReadWhileItWasWrittenIsNotRecalledAfterwards) {
  const std::string bytes = "a new boot sector";
  ASSERT_EQ(::pwrite(volume->fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  // A program that looked once the write had stamped the file, and read the
  // bytes that were there before it.
  VolumeFacts(image.string()).keep("label", "OLD");
  ASSERT_EQ(VolumeFacts(image.string()).recall("label"), "OLD") << "the image looks unchanged since";
  EXPECT_EQ(GetParam().run(*volume), "");
  EXPECT_EQ(VolumeFacts(image.string()).recall("label"), std::nullopt);
}

TEST_P(WrittenImageTest, AnImageNothingWasWrittenToKeepsItsTimes) {
  const timespec before = changeTime();
  VolumeFacts(image.string()).keep("label", "OLD");
  EXPECT_EQ(GetParam().run(*volume), "");
  const timespec after = changeTime();
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
  EXPECT_EQ(VolumeFacts(image.string()).recall("label"), "OLD");
}

INSTANTIATE_TEST_SUITE_P(Jobs, WrittenImageTest, ::testing::ValuesIn(kGiveUps),
                         [](const auto& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace nullvane::test
