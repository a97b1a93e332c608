// Scenarios of the wipe on FAT12, FAT16 and FAT32 images: after each one
// fsck.fat finds the volume clean and mtools sees what our driver reports.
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
namespace {

namespace fs = std::filesystem;
using nullvane::fat::FatOptions;

constexpr uint32_t kHiddenArchive = kAttrHidden | kAttrArchive;  // 0x22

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

TEST_P(FatScenario, CreateWriteDeleteCyclesLeaveACleanVolume) {
  auto v = open();
  ASSERT_TRUE(v);
  EXPECT_EQ(static_cast<uint64_t>(v->freeSpace()->totalFree), initialFree_);
  const uint32_t cs = clusterBytes(*v);
  ASSERT_GT(cs, 0u);
  const std::vector<uint64_t> sizes = {0, 1, cs - 1, cs, cs + 1, 3ull * cs + 100, 200 * 1024 + 17};

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(v->createDirectory("$nullvane")) << fatVolumeLastError(*v);
    ASSERT_TRUE(v->setAttributes("$nullvane", kHiddenArchive));
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto f = v->createFile("$nullvane/" + fillName(static_cast<int>(i) + 1));
      ASSERT_TRUE(f) << fatVolumeLastError(*v);
      ASSERT_TRUE(f->setAttributes(kHiddenArchive));
      const WriteOutcome w = writeLikeTheEngine(*f, static_cast<int>(i) + cycle, sizes[i], 1000, 3);
      ASSERT_EQ(w.accepted, sizes[i]) << "last writeAt " << w.last;
      EXPECT_EQ(f->size(), sizes[i]);
      EXPECT_TRUE(f->sync());
      EXPECT_TRUE(f->close());
      EXPECT_FALSE(f->close());  // closed once, then every call fails
      EXPECT_LT(f->writeAt(0, "x", 1), 0);
    }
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
    expectFreeSpaceAgrees(*v);

    for (const DirEntry& e : *listed) EXPECT_TRUE(v->deleteFile("$nullvane/" + e.name)) << fatVolumeLastError(*v);
    ASSERT_TRUE(v->removeDirectory("$nullvane")) << fatVolumeLastError(*v);
    ASSERT_TRUE(v->flush());
    expectClean("after deleting");
    EXPECT_EQ(static_cast<uint64_t>(v->freeSpace()->totalFree), initialFree_);
    expectFreeSpaceAgrees(*v);
    EXPECT_FALSE(mtoolsList(image_, "")->count("$nullvane"));
  }
}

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
  const std::string last = sizes.rbegin()->first;
  const auto bytes = mtoolsRead(image_, "$nullvane/" + last);
  ASSERT_TRUE(bytes);
  std::string expected = expectedBytes(static_cast<int>(sizes.size()), 1, sizes[last]);
  for (size_t i = 0; i < std::min<size_t>(10, expected.size()); ++i) expected[i] = 1;
  EXPECT_TRUE(*bytes == expected);

  for (const auto& [name, size] : sizes) EXPECT_TRUE(v->deleteFile("$nullvane/" + name));
  EXPECT_TRUE(v->removeDirectory("$nullvane"));
  v.reset();
  expectClean("emptied");
  EXPECT_EQ(mtoolsFreeBytes(image_), initialFree_);
}

TEST_P(FatScenario, LeftoverOfACrashedRunIsFoundAndRemoved) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A run that dies mid-fill: no close, no flush, no destructor.
    std::string error;
    auto v = openFatVolume(image_.string(), &error);
    if (!v || !v->createDirectory("$nullvane") || !v->setAttributes("$nullvane", kHiddenArchive)) _exit(2);
    auto first = v->createFile("$nullvane/tmp0001");
    if (!first || writeLikeTheEngine(*first, 1, 100000, 1024, 2).accepted != 100000 || !first->close()) _exit(3);
    auto second = v->createFile("$nullvane/tmp0002");
    if (!second || writeLikeTheEngine(*second, 2, 50000, 1024, 2).accepted != 50000 || !v->flush()) _exit(4);
    std::vector<uint8_t> block(1024, 0x77);
    for (uint64_t at = 50000; at < 3000000; at += block.size()) {
      if (second->writeAt(at, block.data(), block.size()) != 1024) _exit(5);
    }
    _exit(0);
  }
  int status = 0;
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
  EXPECT_EQ(mtoolsFreeBytes(image_), initialFree_);
  EXPECT_FALSE(mtoolsList(image_, "")->count("$nullvane"));
}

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
  EXPECT_EQ(mtoolsRead(image_, "$nullvane/tmp0001"), "data");

  // One marked read-only by another system.
  ASSERT_TRUE(mtoolsWriteFile(image_, "$nullvane/other.txt", "theirs", tmp_ / "scratch"));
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
      ASSERT_EQ(f->writeAt(0, name.data(), name.size()), static_cast<int64_t>(name.size()));
    }
    ASSERT_TRUE(v->createDirectory("$nullvane/Sub Directory"));
    // Names compare without case; the same file is found and replaced.
    EXPECT_EQ(v->attributes("$NULLVANE/TMP0001"), kAttrArchive);
    auto again = v->createFile("$nullvane/Tmp0001");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->writeAt(0, "x", 1), 1);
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
    EXPECT_EQ(seen, std::set<std::string>(foreign.begin(), foreign.end()));
    for (const std::string& name : foreign) EXPECT_TRUE(v->deleteFile("Their Dir/" + name)) << name;
    EXPECT_TRUE(v->removeDirectory("Their Dir"));
  }
  expectClean("their names");
  EXPECT_FALSE(mtoolsList(image_, "")->count("Their Dir"));
}

TEST_P(FatScenario, DirectoriesGrowAndTheFixedRootFillsUp) {
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->createDirectory("$nullvane"));
    // Long names take three slots each: the directory spans many clusters.
    for (int n = 1; n <= 290; ++n) {
      ASSERT_TRUE(v->createDirectory("$nullvane/directory number " + std::to_string(n))) << n;
    }
    for (int n = 1; n <= 10; ++n) ASSERT_TRUE(v->createFile("$nullvane/" + fillName(n))) << n;
    ASSERT_TRUE(v->createDirectory("$nullvane/deeper"));
    ASSERT_TRUE(v->createFile("$nullvane/deeper/a long name in a subdirectory"));
  }
  expectClean("grown");
  EXPECT_EQ(mtoolsList(image_, "$nullvane")->size(), 301u);
  EXPECT_TRUE(mtoolsList(image_, "$nullvane")->at("directory number 290").directory);
  EXPECT_TRUE(mtoolsList(image_, "$nullvane/deeper")->count("a long name in a subdirectory"));
  {
    auto v = open();
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->removeDirectory("$nullvane/deeper"));
    EXPECT_TRUE(v->deleteFile("$nullvane/deeper/a long name in a subdirectory"));
    EXPECT_TRUE(v->removeDirectory("$nullvane/deeper"));
    for (int n = 1; n <= 290; ++n) {
      ASSERT_TRUE(v->removeDirectory("$nullvane/directory number " + std::to_string(n))) << n;
    }
    for (int n = 1; n <= 10; ++n) ASSERT_TRUE(v->deleteFile("$nullvane/" + fillName(n))) << n;
    EXPECT_TRUE(v->removeDirectory("$nullvane"));
  }
  expectClean("emptied");
  EXPECT_EQ(mtoolsFreeBytes(image_), initialFree_);

  if (std::string(GetParam().name) == "FAT32") return;  // its root is a chain that grows
  {
    auto v = open();
    ASSERT_TRUE(v);
    int made = 0;
    while (made < 10000 && v->createDirectory("d" + std::to_string(made))) ++made;
    EXPECT_EQ(made, 512);  // mkfs.fat's root of 512 entries, one each
    EXPECT_NE(fatVolumeLastError(*v).find("root directory is full"), std::string::npos) << fatVolumeLastError(*v);
    EXPECT_FALSE(v->createFile("one more"));
  }
  expectClean("root full");
  EXPECT_EQ(mtoolsList(image_, "")->size(), 512u);
}

TEST_P(FatScenario, TruncateAndWritesPastTheEndFillWithZeros) {
  uint64_t cs = 0;
  {
    auto v = open();
    ASSERT_TRUE(v);
    auto f = v->createFile("gaps.bin");
    ASSERT_TRUE(f);
    cs = f->clusterSize();
    const std::string head(100, 'h');
    ASSERT_EQ(f->writeAt(0, head.data(), head.size()), 100);
    ASSERT_EQ(f->writeAt(5000, "0123456789", 10), 10);  // a gap of zeros before it
    EXPECT_EQ(f->size(), 5010u);
    ASSERT_TRUE(f->truncate(3000));
    EXPECT_EQ(f->size(), 3000u);
    ASSERT_TRUE(f->truncate(9000));
    ASSERT_EQ(f->writeAt(8990, "abcdefghijklmnopqrst", 20), 20);
    EXPECT_EQ(f->size(), 9010u);
    EXPECT_EQ(f->writeAt(0xFFFFFFFFull, "x", 1), -EFBIG);  // FAT's 4 GiB - 1 limit
    EXPECT_EQ(f->writeAt(0, nullptr, 5), -EINVAL);
    EXPECT_FALSE(f->truncate(0x100000000ull));
    ASSERT_TRUE(f->close());

    auto g = v->createFile("shrunk.bin");
    ASSERT_TRUE(g);
    ASSERT_EQ(writeLikeTheEngine(*g, 9, 300000, 4096, 1).accepted, 300000u);
    ASSERT_TRUE(g->truncate(0));
    ASSERT_TRUE(g->close());
  }
  expectClean("after truncating");
  std::string expected(9010, '\0');
  std::memset(expected.data(), 'h', 100);
  std::memcpy(expected.data() + 8990, "abcdefghijklmnopqrst", 20);
  EXPECT_TRUE(mtoolsRead(image_, "gaps.bin") == expected);
  EXPECT_EQ(mtoolsList(image_, "")->at("shrunk.bin").size, 0u);
  // Only the clusters of gaps.bin stay allocated; shrinking freed the rest.
  EXPECT_EQ(mtoolsFreeBytes(image_), initialFree_ - (9010 + cs - 1) / cs * cs);
}

TEST_P(FatScenario, WritesNeverLeaveTheVolume) {
  // The volume covers the first part of a larger image; a canary fills the
  // rest and the reserved sectors that nothing of ours owns.
  const uint64_t volumeBytes = GetParam().imageBytes;
  const uint64_t tail = 1u << 20;
  const fs::path big = makeFatImage(tmp_ / "bigger.img", volumeBytes + tail, GetParam().mkfsArgs, volumeBytes / 1024);
  const CommandResult info = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "minfo", "-i", big.string(), "::"});
  const size_t at = info.output.find("reserved (boot) sectors: ");
  ASSERT_NE(at, std::string::npos) << info.output;
  const uint64_t reserved = std::stoull(info.output.substr(at + 25));
  const bool fat32 = std::string(GetParam().name) == "FAT32";
  std::vector<uint64_t> canarySectors;
  for (uint64_t s = 1; s < reserved; ++s) {
    if (fat32 && (s == 1 || s == 6 || s == 7)) continue;  // FSInfo, backup boot sector and its FSInfo
    canarySectors.push_back(s);
  }
  std::vector<char> canary(512, static_cast<char>(0xA5));
  {
    std::fstream io(big, std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t s : canarySectors) {
      io.seekp(static_cast<std::streamoff>(s * 512));
      io.write(canary.data(), 512);
    }
    for (uint64_t o = volumeBytes; o < volumeBytes + tail; o += 512) {
      io.seekp(static_cast<std::streamoff>(o));
      io.write(canary.data(), 512);
    }
  }
  {
    std::string error;
    auto v = openFatVolume(big.string(), &error);
    ASSERT_TRUE(v) << error;
    ASSERT_TRUE(v->createDirectory("$nullvane"));
    for (int n = 1; n < 200; ++n) {
      auto f = v->createFile("$nullvane/" + fillName(n));
      if (!f) break;
      const WriteOutcome w = writeLikeTheEngine(*f, n, 8u << 20, 1024, 2);
      f->close();
      if (w.accepted < (8u << 20)) break;
    }
    EXPECT_EQ(v->freeSpace()->totalFree, 0);
    const auto left = v->list("$nullvane");
    ASSERT_TRUE(left);
    for (const DirEntry& e : *left) v->deleteFile("$nullvane/" + e.name);
    v->removeDirectory("$nullvane");
  }
  const FsckReport r = fsck(big);
  EXPECT_TRUE(r.clean) << r.output;
  std::ifstream in(big, std::ios::binary);
  std::vector<char> got(512);
  for (uint64_t s : canarySectors) {
    in.seekg(static_cast<std::streamoff>(s * 512));
    in.read(got.data(), 512);
    EXPECT_TRUE(got == canary) << "reserved sector " << s << " was written";
  }
  for (uint64_t o = volumeBytes; o < volumeBytes + tail; o += 512) {
    in.seekg(static_cast<std::streamoff>(o));
    in.read(got.data(), 512);
    ASSERT_TRUE(got == canary) << "byte range at " << o << " past the volume was written";
  }
}

TEST_P(FatScenario, TheMediumIsConsistentWhileAFileIsBeingWritten) {
  auto v = open();
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->createDirectory("$nullvane"));
  auto f = v->createFile("$nullvane/tmp0001");
  ASSERT_TRUE(f);
  // Far more than one write window, so data reaches the image before any flush.
  ASSERT_EQ(writeLikeTheEngine(*f, 1, 3u << 20, 1024, 2).accepted, 3u << 20);
  expectClean("while writing, before any flush");
  ASSERT_TRUE(v->flush());
  expectClean("after a flush, file still open");
  EXPECT_EQ(mtoolsList(image_, "$nullvane")->at("tmp0001").size, 3u << 20);
  ASSERT_EQ(writeLikeTheEngine(*f, 2, 4u << 20, 1024, 1).accepted, 4u << 20);
  expectClean("growing again");
  ASSERT_TRUE(f->close());
  expectClean("closed");
  EXPECT_TRUE(*mtoolsRead(image_, "$nullvane/tmp0001") == expectedBytes(2, 1, 4u << 20));
}

TEST_P(FatScenario, FatCopiesEndIdenticalAndForeignDirtyMarksStay) {
  // Make the second FAT differ: a free cluster marked used in copy 2 only.
  const CommandResult info = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "minfo", "-i", image_.string(), "::"});
  auto field = [&](const std::string& key) {
    const size_t at = info.output.find(key);
    EXPECT_NE(at, std::string::npos) << key << "\n" << info.output;
    return at == std::string::npos ? 0 : std::stoull(info.output.substr(at + key.size()));
  };
  const bool fat32 = std::string(GetParam().name) == "FAT32";
  const bool fat12 = std::string(GetParam().name) == "FAT12";
  const uint64_t reserved = field("reserved (boot) sectors: ");
  const uint64_t fatSectors = fat32 ? field("Big fatlen=") : field("sectors per fat: ");
  const uint64_t cluster = 1000;
  uint64_t entry = (reserved + fatSectors) * 512;
  std::string mark;
  if (fat12) {
    entry += cluster + cluster / 2;  // even cluster: the low 12 bits of the pair
    mark = std::string("\xFF\x0F", 2);
  } else if (fat32) {
    entry += cluster * 4;
    mark = std::string("\xFF\xFF\xFF\x0F", 4);
  } else {
    entry += cluster * 2;
    mark = std::string("\xFF\xFF", 2);
  }
  {
    std::fstream io(image_, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(entry));
    io.write(mark.data(), static_cast<std::streamsize>(mark.size()));
  }
  FsckReport before = fsck(image_);
  ASSERT_FALSE(before.clean);
  EXPECT_NE(before.output.find("FATs differ"), std::string::npos) << before.output;
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->createDirectory("$nullvane"));
  }
  expectClean("after our first change");

  if (fat12) return;  // FAT12 has no dirty mark
  // Someone else's unclean shutdown: the mark stays until a checker clears it.
  {
    std::fstream io(image_, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff state = fat32 ? 65 : 37;
    io.seekg(state);
    char b = 0;
    io.read(&b, 1);
    b = static_cast<char>(b | 1);
    io.seekp(state);
    io.write(&b, 1);
  }
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->removeDirectory("$nullvane"));
    ASSERT_TRUE(v->flush());
  }
  const FsckReport after = fsck(image_);
  EXPECT_FALSE(after.clean);
  EXPECT_NE(after.output.find("Dirty bit is set"), std::string::npos) << after.output;
  EXPECT_EQ(after.output.find("FATs differ"), std::string::npos) << after.output;
  EXPECT_FALSE(mtoolsList(image_, "")->count("$nullvane"));
}

// The write window at its edges: tiny windows, direct I/O or not, passes
// that straddle a window boundary, and writes that run backwards.
TEST_P(FatScenario, WriteWindowsAndDirectIoKeepEveryByte) {
  struct Mode {
    bool direct;
    size_t window;
  };
  const Mode modes[] = {{false, 4096}, {true, 4096}, {true, 3 * 4096}, {false, 1u << 20}, {true, 1u << 20}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(std::string(m.direct ? "direct" : "streamed") + " window " + std::to_string(m.window));
    FatOptions options;
    options.directIo = m.direct;
    options.writeWindowBytes = m.window;
    {
      auto v = open(options);
      ASSERT_TRUE(v);
      auto f = v->createFile("forward.bin");
      ASSERT_TRUE(f);
      ASSERT_EQ(writeLikeTheEngine(*f, 4, 100000, 1000, 3).accepted, 100000u);
      std::vector<uint8_t> big(3 * m.window + 123);
      for (size_t i = 0; i < big.size(); ++i) big[i] = patternByte(4, 3, 100000 + i);
      ASSERT_EQ(f->writeAt(100000, big.data(), big.size()), static_cast<int64_t>(big.size()));
      ASSERT_TRUE(f->close());

      auto b = v->createFile("backward.bin");
      ASSERT_TRUE(b);
      ASSERT_TRUE(b->truncate(50000));
      for (int64_t at = 50000 - 700; at >= 0; at -= 700) {
        uint8_t block[700];
        for (int i = 0; i < 700; ++i) block[i] = patternByte(5, 1, static_cast<uint64_t>(at + i));
        ASSERT_EQ(b->writeAt(static_cast<uint64_t>(at), block, 700), 700);
      }
      ASSERT_TRUE(b->close());
    }
    expectClean("after the writes");
    const std::string fwd = expectedBytes(4, 3, 100000 + 3 * m.window + 123);
    EXPECT_TRUE(*mtoolsRead(image_, "forward.bin") == fwd);
    std::string back = expectedBytes(5, 1, 50000);
    std::memset(back.data(), 0, 50000 % 700);  // the head the backward blocks never reached
    EXPECT_TRUE(*mtoolsRead(image_, "backward.bin") == back);
  }
}

TEST_P(FatScenario, RefusedDeletionsAndReplacementsSayWhyAndChangeNothing) {
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->createDirectory("d"));
    ASSERT_TRUE(v->createDirectory("d/sub"));
    for (const char* name : {"d/sub/inner", "d/file", "d/ro"}) {
      auto f = v->createFile(name);
      ASSERT_TRUE(f) << name << ": " << fatVolumeLastError(*v);
      ASSERT_EQ(f->writeAt(0, "kept", 4), 4);
      ASSERT_TRUE(f->close());
    }
    ASSERT_TRUE(v->setAttributes("d/ro", kAttrReadOnly | kAttrArchive));
    auto openFile = v->createFile("d/open");
    ASSERT_TRUE(openFile);
    ASSERT_EQ(openFile->writeAt(0, "kept", 4), 4);

    struct Refusal {
      const char* what;
      std::function<bool()> attempt;
      const char* message;
    };
    const Refusal refusals[] = {
        {"delete a missing file", [&] { return v->deleteFile("d/missing"); }, "\"d/missing\" does not exist"},
        {"delete a directory", [&] { return v->deleteFile("d/sub"); }, "\"d/sub\" is a directory"},
        {"delete a read-only file", [&] { return v->deleteFile("d/ro"); },
         "\"d/ro\" is read-only and cannot be deleted"},
        {"delete an open file", [&] { return v->deleteFile("d/open"); }, "\"d/open\" is open"},
        {"replace a directory", [&] { return v->createFile("d/sub") != nullptr; }, "\"d/sub\" is a directory"},
        {"replace a read-only file", [&] { return v->createFile("d/ro") != nullptr; },
         "\"d/ro\" is read-only and cannot be replaced"},
        {"replace an open file", [&] { return v->createFile("d/open") != nullptr; }, "\"d/open\" is open"},
        {"remove a file", [&] { return v->removeDirectory("d/file"); }, "\"d/file\" is not a directory"},
        {"remove a directory with entries", [&] { return v->removeDirectory("d/sub"); }, "\"d/sub\" is not empty"},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.what);
      EXPECT_FALSE(r.attempt());
      EXPECT_EQ(fatVolumeLastError(*v), r.message);
    }
    ASSERT_TRUE(openFile->close());
  }
  expectClean("after the refusals");
  const auto listed = mtoolsList(image_, "d");
  ASSERT_TRUE(listed);
  for (const char* name : {"sub", "file", "ro", "open"}) EXPECT_EQ(listed->count(name), 1u) << name;
  for (const char* path : {"d/sub/inner", "d/file", "d/ro", "d/open"}) EXPECT_EQ(mtoolsRead(image_, path), "kept") << path;
  EXPECT_EQ(listed->at("ro").attributes, "AR");
}

INSTANTIATE_TEST_SUITE_P(AllFatTypes, FatScenario, ::testing::ValuesIn(fatFlavours()),
                         [](const ::testing::TestParamInfo<FatFlavour>& flavour) { return std::string(flavour.param.name); });

}  // namespace
}  // namespace nullvane::test::fat
