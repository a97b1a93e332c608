// The driver on a block device (a loop device over an image), and the
// exclusive use of what it opens.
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

TEST(FatDevice, AReadOnlyImageIsRefusedWithTheReason) {
  NULLVANE_REQUIRE_FAT_TOOLS();
  if (runningAsRoot()) GTEST_SKIP() << "root may write to any file";
  TempDir tmp;
  const auto image = makeFatImage(tmp / "image.img", 8ull << 20, {"-F", "12"});
  std::filesystem::permissions(image, std::filesystem::perms::owner_read);
  std::string error;
  EXPECT_FALSE(openFatVolume(image.string(), &error));
  EXPECT_NE(error.find("no permission"), std::string::npos) << error;
}

}  // namespace
}  // namespace nullvane::test::fat
