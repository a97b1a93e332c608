// Scenarios of the wipe on FAT12, FAT16 and FAT32 images: after each one
// fsck.fat finds the volume clean and mtools sees what our driver reports.
//
// Here: the wipe's cycle, the fill, leftovers, read-only files and names;
// every FatScenario case runs on each FAT type listed below.
#include "tests/integration/fat/fat_scenario_fixture.h"

namespace nullvane::test::fat {
namespace {

namespace fs = std::filesystem;
using nullvane::fat::FatOptions;


// Runs the full life of a fill directory twice on one open volume: create, write, compare with
// mtools, delete. The second round has to reuse the directory slots and clusters that the first
// gave back, and the free space must return to its starting figure each time.
TEST_P(FatScenario, CreateWriteDeleteCyclesLeaveACleanVolume) {
  auto v = open();
  ASSERT_TRUE(v);
  EXPECT_EQ(static_cast<uint64_t>(v->freeSpace()->totalFree), initialFree_);
  const uint32_t cs = clusterBytes(*v);
  ASSERT_GT(cs, 0u);
  // The sizes sit on both sides of a cluster boundary, where the chain length changes: with
  // 2048-byte clusters 2047, 2048 and 2049, then 6244 and 204817. Zero covers a file with no data
  // at all.
  const std::vector<uint64_t> sizes = {0, 1, cs - 1, cs, cs + 1, 3ull * cs + 100, 200 * 1024 + 17};

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(v->createDirectory("$nullvane")) << fatVolumeLastError(*v);
    ASSERT_TRUE(v->setAttributes("$nullvane", kHiddenArchive));
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto f = v->createFile("$nullvane/" + fillName(static_cast<int>(i) + 1));
      ASSERT_TRUE(f) << fatVolumeLastError(*v);
      ASSERT_TRUE(f->setAttributes(kHiddenArchive));
      // The seed shifts with the cycle, so data left in a reused cluster from the first round
      // would not match what the second round expects.
      const WriteOutcome w = writeLikeTheEngine(*f, static_cast<int>(i) + cycle, sizes[i], 1000, 3);
      ASSERT_EQ(w.accepted, sizes[i]) << "last writeAt " << w.last;
      EXPECT_EQ(f->size(), sizes[i]);
      EXPECT_TRUE(f->sync());
      EXPECT_TRUE(f->close());
      EXPECT_FALSE(f->close());  // closed once, then every call fails
      EXPECT_LT(f->writeAt(0, "x", 1), 0);
    }
    // The volume stays open while the tools read the image, so pending changes have to be written
    // out first; the flush after the deletions does the same.
    ASSERT_TRUE(v->flush());
    expectClean("after writing");

    EXPECT_EQ(v->attributes("$nullvane"), kHiddenArchive | kAttrDirectory);
    const auto root = mtoolsList(image_, "");
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->count("$nullvane"));
    EXPECT_TRUE(root->at("$nullvane").directory);
    EXPECT_EQ(root->at("$nullvane").attributes, "AH");

    const auto listed = v->list("$nullvane");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), sizes.size());
    const auto theirs = mtoolsList(image_, "$nullvane");
    ASSERT_TRUE(theirs);
    ASSERT_EQ(theirs->size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = fillName(static_cast<int>(i) + 1);
      // Comparing by index requires list() to return the files in creation order, also in the
      // second cycle, when the slots are reused.
      EXPECT_EQ((*listed)[i].name, name);
      EXPECT_EQ((*listed)[i].attributes, kHiddenArchive);
      EXPECT_EQ((*listed)[i].size, sizes[i]);
      ASSERT_TRUE(theirs->count(name)) << name;
      EXPECT_EQ(theirs->at(name).size, sizes[i]) << name;
      EXPECT_EQ(theirs->at(name).attributes, "AH") << name;
      const auto bytes = mtoolsRead(image_, "$nullvane/" + name);
      ASSERT_TRUE(bytes) << name;
      EXPECT_TRUE(*bytes == expectedBytes(static_cast<int>(i) + cycle, 3, sizes[i])) << name << " differs";
    }
    // On FAT32 this creates and deletes a probe file in the root to learn the cluster size, so it
    // comes after the listings have been compared.
    expectFreeSpaceAgrees(*v);

    for (const DirEntry& e : *listed) EXPECT_TRUE(v->deleteFile("$nullvane/" + e.name)) << fatVolumeLastError(*v);
    ASSERT_TRUE(v->removeDirectory("$nullvane")) << fatVolumeLastError(*v);
    ASSERT_TRUE(v->flush());
    expectClean("after deleting");
    // Includes the cluster of $nullvane itself, which is freed by removing the directory.
    EXPECT_EQ(static_cast<uint64_t>(v->freeSpace()->totalFree), initialFree_);
    expectFreeSpaceAgrees(*v);
    EXPECT_FALSE(mtoolsList(image_, "")->count("$nullvane"));
  }
}

// Fills the volume with files of at most 1 MiB until a write comes up short, checks how the full
// volume behaves, and then empties it again. The map of accepted sizes is the reference for what
// mtools must list afterwards.
TEST_P(FatScenario, FillToFullEndsWithAShortWriteThenNoSpace) {
  auto v = open();
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->createDirectory("$nullvane"));
  ASSERT_TRUE(v->setAttributes("$nullvane", kHiddenArchive));
  const uint64_t cap = 1u << 20;  // many files, so the directory grows while space runs out
  std::map<std::string, uint64_t> sizes;
  bool sawShortOrFull = false;
  for (int n = 1; n < 500 && !sawShortOrFull; ++n) {
    const std::string name = fillName(n);
    auto f = v->createFile("$nullvane/" + name);
    if (!f) break;  // no room left even for the directory entry
    f->setAttributes(kHiddenArchive);
    const WriteOutcome w = writeLikeTheEngine(*f, n, cap, 1000, 1);
    sizes[name] = w.accepted;
    EXPECT_EQ(f->size(), w.accepted);
    if (w.accepted < cap) {
      sawShortOrFull = true;
      // The last block either went in partly (a short count) or not at all;
      // after that the answer is ENOSPC.
      EXPECT_TRUE(w.last == -ENOSPC || (w.last > 0 && w.last < 1000)) << w.last;
      std::vector<uint8_t> block(1000, 1);
      // A refused append must report the lack of space and leave the size as it was.
      EXPECT_EQ(f->writeAt(f->size(), block.data(), block.size()), -ENOSPC);
      EXPECT_EQ(f->size(), w.accepted);
      // Rewriting what the file holds still works on a full volume.
      EXPECT_EQ(f->writeAt(0, block.data(), 10), 10);
    }
    EXPECT_TRUE(f->close());
  }
  ASSERT_TRUE(sawShortOrFull);
  EXPECT_EQ(v->freeSpace()->totalFree, 0);
  ASSERT_TRUE(v->flush());
  expectClean("full");
  EXPECT_EQ(mtoolsFreeBytes(image_), 0u);
  const auto theirs = mtoolsList(image_, "$nullvane");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), sizes.size());
  for (const auto& [name, size] : sizes) {
    ASSERT_TRUE(theirs->count(name)) << name;
    EXPECT_EQ(theirs->at(name).size, size) << name;
  }
  // The map is sorted by name, so its last key is the file written last as long as the names sort
  // in number order. The number of entries is then also that file's n, which serves as the seed of
  // its pattern.
  const std::string last = sizes.rbegin()->first;
  const auto bytes = mtoolsRead(image_, "$nullvane/" + last);
  ASSERT_TRUE(bytes);
  std::string expected = expectedBytes(static_cast<int>(sizes.size()), 1, sizes[last]);
  // Accounts for the ten bytes of value 1 written over the start of the file once the volume was
  // full.
  for (size_t i = 0; i < std::min<size_t>(10, expected.size()); ++i) expected[i] = 1;
  EXPECT_TRUE(*bytes == expected);

  for (const auto& [name, size] : sizes) EXPECT_TRUE(v->deleteFile("$nullvane/" + name));
  EXPECT_TRUE(v->removeDirectory("$nullvane"));
  // Destroying the volume object stands in for a flush and close here, so the tools see its final
  // state.
  v.reset();
  expectClean("emptied");
  EXPECT_EQ(mtoolsFreeBytes(image_), initialFree_);
}

// A child process plays the crashed run, because leaving through _exit skips destructors and
// buffered state is lost as in a real crash. The parent then inspects the image and cleans it up
// through a new volume, as the next run would.
TEST_P(FatScenario, LeftoverOfACrashedRunIsFoundAndRemoved) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A run that dies mid-fill: no close, no flush, no destructor.
    std::string error;
    auto v = openFatVolume(image_.string(), &error);
    // Assertions in the child would not reach the parent's test result, so each step has its own
    // exit code, 2 to 5, and the parent expects 0.
    if (!v || !v->createDirectory("$nullvane") || !v->setAttributes("$nullvane", kHiddenArchive)) _exit(2);
    auto first = v->createFile("$nullvane/tmp0001");
    if (!first || writeLikeTheEngine(*first, 1, 100000, 1024, 2).accepted != 100000 || !first->close()) _exit(3);
    auto second = v->createFile("$nullvane/tmp0002");
    // This flush fixes the state that the parent expects: tmp0002 at 50000 bytes.
    if (!second || writeLikeTheEngine(*second, 2, 50000, 1024, 2).accepted != 50000 || !v->flush()) _exit(4);
    std::vector<uint8_t> block(1024, 0x77);
    // 2881 further blocks, 2950144 bytes, are accepted after that flush and never flushed. They
    // may reach the image in part, but the recorded size must stay at 50000 and the FAT must
    // remain consistent.
    for (uint64_t at = 50000; at < 3000000; at += block.size()) {
      if (second->writeAt(at, block.data(), block.size()) != 1024) _exit(5);
    }
    _exit(0);
  }
  int status = 0;
  // The image may be examined only once the child has ended, and waitpid guarantees that.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Everything up to the last flush is there, and nothing is inconsistent.
  expectClean("after the crash");
  auto theirs = mtoolsList(image_, "$nullvane");
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 2u);
  EXPECT_EQ(theirs->at("tmp0001").size, 100000u);
  EXPECT_EQ(theirs->at("tmp0002").size, 50000u);
  EXPECT_TRUE(*mtoolsRead(image_, "$nullvane/tmp0001") == expectedBytes(1, 2, 100000));

  auto v = open();
  ASSERT_TRUE(v);
  const auto listed = v->list("$nullvane");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const DirEntry& e : *listed) EXPECT_TRUE(v->deleteFile("$nullvane/" + e.name)) << e.name;
  EXPECT_TRUE(v->removeDirectory("$nullvane"));
  EXPECT_FALSE(v->attributes("$nullvane"));
  v.reset();
  expectClean("after the clean-up");
  // Nothing allocated after the last flush may stay behind as lost clusters, so the figure must
  // equal the one taken on the fresh image.
  EXPECT_EQ(mtoolsFreeBytes(image_), initialFree_);
  EXPECT_FALSE(mtoolsList(image_, "")->count("$nullvane"));
}

// The mark is set once through the driver and once by mtools, and it must block deletion in both
// cases. The driver's volume is closed before mtools changes the image and opened anew afterwards,
// so that neither side works from outdated metadata.
TEST_P(FatScenario, ReadOnlyFilesCannotBeDeletedOrReplaced) {
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->createDirectory("$nullvane"));
    auto f = v->createFile("$nullvane/tmp0001");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->writeAt(0, "data", 4), 4);
    ASSERT_TRUE(f->setAttributes(kAttrReadOnly | kHiddenArchive));
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(v->deleteFile("$nullvane/tmp0001"));
    EXPECT_NE(fatVolumeLastError(*v).find("read-only"), std::string::npos) << fatVolumeLastError(*v);
    EXPECT_FALSE(v->createFile("$nullvane/tmp0001"));
    EXPECT_FALSE(v->removeDirectory("$nullvane"));
    EXPECT_NE(fatVolumeLastError(*v).find("not empty"), std::string::npos) << fatVolumeLastError(*v);
  }
  expectClean("ours");
  auto theirs = mtoolsList(image_, "$nullvane");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->at("tmp0001").attributes, "AHR");
  // Shows that the refused createFile did not cut the file down before it failed.
  EXPECT_EQ(mtoolsRead(image_, "$nullvane/tmp0001"), "data");

  // One marked read-only by another system.
  ASSERT_TRUE(mtoolsWriteFile(image_, "$nullvane/other.txt", "theirs", tmp_ / "scratch"));
  // "+r" adds to the archive mark the file already has, which is why both bits are expected when
  // the driver reads it.
  ASSERT_TRUE(mtoolsSetAttributes(image_, "$nullvane/other.txt", {"+r"}));
  {
    auto v = open();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->attributes("$nullvane/other.txt"), kAttrReadOnly | kAttrArchive);
    EXPECT_FALSE(v->deleteFile("$nullvane/other.txt"));
    // Clearing the mark, as a user may, makes it deletable.
    ASSERT_TRUE(v->setAttributes("$nullvane/other.txt", kAttrArchive));
    EXPECT_TRUE(v->deleteFile("$nullvane/other.txt"));
  }
  expectClean("theirs");
  EXPECT_FALSE(mtoolsList(image_, "$nullvane")->count("other.txt"));
}

TEST_P(FatScenario, NamesReadTheSameOnBothSides) {
  const std::vector<std::string> ours = {
      "tmp0001", "TMP0002", "Mixed Case Name.txt", "unicode-\xC3\xA9\xE4\xB8\xAD\xE2\x82\xAC",
      std::string(200, 'n'), "Long File Name 1.txt", "Long File Name 2.txt", "a.b.c", "lower.ext"};
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->createDirectory("$nullvane"));
    for (const std::string& name : ours) {
      auto f = v->createFile("$nullvane/" + name);
      ASSERT_TRUE(f) << name << ": " << fatVolumeLastError(*v);
      // Each file holds its own name as content, so a lookup that ends at the wrong entry shows up
      // when the file is read back. This matters for the two "Long File Name" files, whose short
      // names start alike.
      ASSERT_EQ(f->writeAt(0, name.data(), name.size()), static_cast<int64_t>(name.size()));
    }
    ASSERT_TRUE(v->createDirectory("$nullvane/Sub Directory"));
    // Names compare without case; the same file is found and replaced.
    EXPECT_EQ(v->attributes("$NULLVANE/TMP0001"), kAttrArchive);
    // Replaces the file but keeps its first spelling: the set compared below still holds
    // "tmp0001", and its content is the single byte "x" with nothing left of the old seven.
    auto again = v->createFile("$nullvane/Tmp0001");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->writeAt(0, "x", 1), 1);
    // Nine files and one directory; a tenth file would mean that the different case had created a
    // second entry.
    EXPECT_EQ(v->list("$nullvane")->size(), ours.size() + 1);
    EXPECT_FALSE(v->createDirectory("$nullvane/sub directory"));
  }
  expectClean("our names");
  auto theirs = mtoolsList(image_, "$nullvane");
  ASSERT_TRUE(theirs);
  std::set<std::string> names;
  for (const auto& [name, e] : *theirs) names.insert(name);
  std::set<std::string> expected(ours.begin(), ours.end());
  expected.insert("Sub Directory");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(mtoolsRead(image_, "$nullvane/tmp0001"), "x");
  EXPECT_EQ(mtoolsRead(image_, "$nullvane/Long File Name 2.txt"), "Long File Name 2.txt");

  // Names mtools wrote read back exactly, and can be deleted by them.
  // "\xC3\xBCn\xC3\xA9.txt" fits 8.3: mtools stores it as a short name only, in its
  // code page (the same bytes as ours for these letters) with the case bits.
  const std::vector<std::string> foreign = {"MixedCase.Txt", "\xC3\xBCn\xC3\xA9.txt", "UPPER.TXT", "lower.txt",
                                            "with space", "long \xE2\x82\xAC name"};
  for (const std::string& name : foreign) {
    // The pointer difference is the index of the name in the vector, so the files in the root are
    // called theirs_0 to theirs_5. They stay there; the copies under their real names go into
    // "Their Dir" and are the ones compared and deleted.
    ASSERT_TRUE(mtoolsWriteFile(image_, "theirs_" + std::to_string(&name - foreign.data()), name, tmp_ / "s"));
  }
  ASSERT_TRUE(mtoolsMakeDirectory(image_, "Their Dir"));
  for (const std::string& name : foreign) ASSERT_TRUE(mtoolsWriteFile(image_, "Their Dir/" + name, name, tmp_ / "s"));
  {
    auto v = open();
    ASSERT_TRUE(v);
    const auto listed = v->list("Their Dir");
    ASSERT_TRUE(listed);
    std::set<std::string> seen;
    for (const DirEntry& e : *listed) seen.insert(e.name);
    // Compared as sets, as the order of the entries does not matter here, while a missing, extra
    // or misread name does.
    EXPECT_EQ(seen, std::set<std::string>(foreign.begin(), foreign.end()));
    for (const std::string& name : foreign) EXPECT_TRUE(v->deleteFile("Their Dir/" + name)) << name;
    EXPECT_TRUE(v->removeDirectory("Their Dir"));
  }
  expectClean("their names");
  EXPECT_FALSE(mtoolsList(image_, "")->count("Their Dir"));
}

// Each TEST_P of the fixture runs once per flavour. The lambda makes the flavour's name the suffix
// of the test name, so the names in fatFlavours() have to be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(AllFatTypes, FatScenario, ::testing::ValuesIn(fatFlavours()),
                         [](const ::testing::TestParamInfo<FatFlavour>& flavour) { return std::string(flavour.param.name); });

}  // namespace
}  // namespace nullvane::test::fat
