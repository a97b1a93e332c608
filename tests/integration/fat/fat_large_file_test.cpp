// A fill file as the wipe writes it: 2^31 + 1024 bytes, past what 31 bits
// hold, on a sparse FAT32 image (the written gigabytes are real; the image is
// deleted at once).
#include "platform/fat/fat_volume.h"
#include "tests/integration/fat/fat_oracles.h"
#include "tests/integration/fat/fat_test_util.h"
#include "tests/support/test_support.h"

namespace nullvane::test::fat {
namespace {

// One file crosses the 2^31 size boundary and a small one is created after it, so the free-space
// figure, fsck.fat, the listing and the final deletion all have to cope with a chain that long.
// The big file is checked by size, not by content; tmp0002 is read back in full to show that its
// data landed apart from the big file's.
TEST(FatLargeFile, AFillFilePastTwoGibibytes) {
  NULLVANE_REQUIRE_FAT_TOOLS();
  TempDir tmp;
  const auto image = makeFatImage(tmp / "large.img", 2300ull << 20, {"-F", "32"});
  const uint64_t initialFree = *mtoolsFreeBytes(image);
  // 2^31 is a multiple of 1024, so the loop below reaches exactly 2^31, still passes its <= test
  // and writes one more block.
  const uint64_t full = (1ull << 31) + 1024;
  {
    std::string error;
    auto v = openFatVolume(image.string(), &error);
    ASSERT_TRUE(v) << error;
    ASSERT_TRUE(v->createDirectory("$nullvane"));
    auto f = v->createFile("$nullvane/tmp0001");
    ASSERT_TRUE(f);
    // The wipe's loop: 1024-byte blocks until the size exceeds 2^31.
    std::vector<uint8_t> block(1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 5);
    uint64_t at = 0;
    while (f->size() <= (1ull << 31)) {
      ASSERT_EQ(f->writeAt(at, block.data(), block.size()), 1024) << "at " << at;
      at += block.size();
    }
    EXPECT_EQ(f->size(), full);
    ASSERT_TRUE(f->close());
    auto g = v->createFile("$nullvane/tmp0002");
    ASSERT_TRUE(g);
    ASSERT_EQ(writeLikeTheEngine(*g, 2, 1u << 20, 1024, 1).accepted, 1u << 20);
    ASSERT_TRUE(g->close());
    ASSERT_TRUE(v->flush());
    // mdir reads the image through its own process while the volume is still open, so the flush
    // above has to come first.
    EXPECT_EQ(static_cast<uint64_t>(v->freeSpace()->totalFree), *mtoolsFreeBytes(image));
  }
  const FsckReport r = fsck(image);
  EXPECT_TRUE(r.clean) << r.output;
  const auto listed = mtoolsList(image, "$nullvane");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("tmp0001").size, full);
  EXPECT_TRUE(*mtoolsRead(image, "$nullvane/tmp0002") == expectedBytes(2, 1, 1u << 20));
  {
    std::string error;
    auto v = openFatVolume(image.string(), &error);
    ASSERT_TRUE(v) << error;
    const auto ours = v->list("$nullvane");
    ASSERT_TRUE(ours);
    // Index 0 relies on list() giving entries in the order they were created.
    EXPECT_EQ((*ours)[0].size, full);
    EXPECT_TRUE(v->deleteFile("$nullvane/tmp0001"));
    EXPECT_TRUE(v->deleteFile("$nullvane/tmp0002"));
    EXPECT_TRUE(v->removeDirectory("$nullvane"));
  }
  EXPECT_TRUE(fsck(image).clean);
  EXPECT_EQ(*mtoolsFreeBytes(image), initialFree);
}

}  // namespace
}  // namespace nullvane::test::fat
