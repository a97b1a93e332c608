// The NTFS backend's scratch folder, its open fill files and the names it
// accepts, on images mkntfs made; the ntfs-3g tools check the result.
#include "tests/integration/ntfs/ntfs_test_fixture.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using namespace nullvane::test;
using namespace nullvane::test::ntfs;
using namespace nullvane::test::ntfs_suite;

// ------------------------------------------------------ the scratch folder

TEST_F(NtfsTest, LeftoverDirectoryOfACrashedRunIsFoundReplacedAndRemoved) {
  const fs::path image = makeImage(32 * kMiB);
  // Only this copy is examined later. The original image goes on to a normal close when the block
  // ends, so the state of the interrupted run survives nowhere else.
  const fs::path crashed = dir_ / "crashed.img";
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    ASSERT_TRUE(volume->setAttributes("$nullvane", kHiddenArchive));
    auto first = volume->createFile("$nullvane/tmp0001");
    auto second = volume->createFile("$nullvane/tmp0002");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->setAttributes(kHiddenArchive) && second->setAttributes(kHiddenArchive));
    EXPECT_EQ(writePattern(*first, 1, 3 * kMiB, kMiB), 3 * kMiB);
    EXPECT_EQ(writePattern(*second, 2, kMiB + 10, kMiB), kMiB + 10);
    // The copy below reads the image file and not the backend's memory, so both files are synced
    // first. Neither is closed, which is what makes the copy look like an interrupted run.
    ASSERT_TRUE(first->sync() && second->sync());
    // The process dies here: the image is what the medium holds at this moment.
    fs::copy_file(image, crashed);
  }
  // Checked before the backend opens the copy again, so a problem reported here comes from what
  // sync left behind and not from the later clean-up.
  EXPECT_EQ(ntfsfixProblems(crashed), "");

  auto volume = openOrFail(crashed);
  ASSERT_NE(volume, nullptr);
  // createDirectory fails on a name that exists, and that refusal is how a new run can tell that
  // an earlier one left its folder.
  EXPECT_FALSE(volume->createDirectory("$nullvane")) << "the leftover directory exists";
  auto leftovers = volume->list("$nullvane");
  ASSERT_TRUE(leftovers.has_value());
  ASSERT_EQ(leftovers->size(), 2u);
  // Sizes are matched by name, so the order of the listing does not matter: tmp0001 must show 3
  // MiB and the other file 1 MiB + 10 bytes, both without ever having been closed.
  for (const DirEntry& entry : *leftovers) {
    EXPECT_EQ(entry.attributes, kHiddenArchive) << entry.name;
    EXPECT_EQ(entry.size, entry.name == "tmp0001" ? 3 * kMiB : kMiB + 10) << entry.name;
  }
  // The baseline is taken while both leftovers still hold their clusters, so the gain from
  // replacing one of them can be measured against it.
  const uint64_t freeWithLeftovers = freeBytes(*volume);
  {
    // A new fill's first file replaces the old one of that name.
    auto replaced = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(replaced, nullptr) << lastNtfsError(*volume);
    EXPECT_EQ(replaced->size(), 0u);
    // Measured before anything is written to the new file: the old 3 MiB must be free as soon as
    // createFile returns. It is a lower bound, so freeing a little more also passes.
    EXPECT_GE(freeBytes(*volume), freeWithLeftovers + 3 * kMiB) << "the replaced file's clusters must be free";
    EXPECT_EQ(writePattern(*replaced, 3, 5000, 4096), 5000u);
    ASSERT_TRUE(replaced->close());
  }
  auto remaining = volume->list("$nullvane");
  ASSERT_TRUE(remaining.has_value());
  // Still two entries, because the replacement took over the old name instead of adding another
  // one.
  EXPECT_EQ(remaining->size(), 2u);
  for (const DirEntry& entry : *remaining) {
    // The entries carry bare names, so the folder is put in front again. Every file has to go
    // before removeDirectory can succeed, since it refuses a folder that is not empty.
    EXPECT_TRUE(volume->deleteFile("$nullvane/" + entry.name)) << lastNtfsError(*volume);
  }
  EXPECT_TRUE(volume->removeDirectory("$nullvane")) << lastNtfsError(*volume);
  const uint64_t freeAtEnd = freeBytes(*volume);
  // The free count is read while the volume is still open; then the volume is closed, so that the
  // tools below see a finished image to compare with that count.
  volume.reset();
  EXPECT_EQ(ntfsfixProblems(crashed), "");
  EXPECT_TRUE(ntfsList(crashed, "").empty());
  expectFreeMatches(crashed, freeAtEnd);
}

// Works in three sessions on one image: the first writes two files, the second meets one of them
// marked read-only from outside, the third clears the mark and cleans up. Each session closes its
// volume before anything else touches the image.
TEST_F(NtfsTest, ReadOnlyFileCannotBeDeletedAndKeepsItsDirectory) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    for (const char* name : {"tmp0001", "keep"}) {
      auto file = volume->createFile(std::string("$nullvane/") + name);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(writePattern(*file, 5, 10000, 4096), 10000u);
      ASSERT_TRUE(file->close());
    }
  }
  // Marked read-only by someone else.
  ASSERT_TRUE(setAttributesDirectly(image, "$nullvane/keep", kAttrReadOnly | kAttrArchive));
  {
    // A fresh open makes the backend read the attributes from the image, where they were changed
    // without its knowledge.
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->attributes("$nullvane/keep"), kAttrReadOnly | kAttrArchive);
    EXPECT_FALSE(volume->deleteFile("$nullvane/keep"));
    EXPECT_NE(lastNtfsError(*volume).find("read-only"), std::string::npos) << lastNtfsError(*volume);
    EXPECT_EQ(volume->createFile("$nullvane/keep"), nullptr) << "a read-only file must not be replaced";
    // The unprotected neighbour can still be deleted. That leaves exactly one entry, the read-only
    // file, so the refusal to remove the folder can only be due to that file.
    EXPECT_TRUE(volume->deleteFile("$nullvane/tmp0001"));
    EXPECT_FALSE(volume->removeDirectory("$nullvane"));
    EXPECT_NE(lastNtfsError(*volume).find("not empty"), std::string::npos) << lastNtfsError(*volume);
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  auto listed = ntfsList(image, "$nullvane");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.count("keep"), 1u);
  // Comparing all 10000 bytes shows that the refused createFile did not empty the file before
  // giving up.
  EXPECT_TRUE(ntfsCat(image, "$nullvane/keep") == patternBytes(5, 0, 10000));
  {
    // Once the owner clears the bit, it goes like any other file.
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    // The bits passed take the place of the old ones: giving the archive bit alone drops
    // read-only. Changing attributes must therefore work on a read-only file, or the mark could
    // never be taken off.
    ASSERT_TRUE(volume->setAttributes("$nullvane/keep", kAttrArchive));
    EXPECT_TRUE(volume->deleteFile("$nullvane/keep")) << lastNtfsError(*volume);
    EXPECT_TRUE(volume->removeDirectory("$nullvane")) << lastNtfsError(*volume);
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_TRUE(ntfsList(image, "").empty());
}

// --------------------------------------------------------- open fill files

TEST_F(NtfsTest, AnOpenFileIsReachedThroughItsOwnHandleOnly) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    auto file = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(writePattern(*file, 1, kMiB, 65536), kMiB);

    // By path, while it is open: these must act on the open file, or refuse.
    EXPECT_TRUE(volume->setAttributes("$nullvane/tmp0001", kHiddenArchive | kAttrSystem));
    // The value set by path is read back by path while the handle is open, so both calls have to
    // agree on the state of the open file.
    EXPECT_EQ(volume->attributes("$nullvane/tmp0001"), kHiddenArchive | kAttrSystem);
    EXPECT_FALSE(volume->deleteFile("$nullvane/tmp0001")) << "an open file must not be deleted";
    EXPECT_NE(lastNtfsError(*volume).find("open"), std::string::npos) << lastNtfsError(*volume);
    EXPECT_EQ(volume->createFile("$nullvane/tmp0001"), nullptr) << "an open file must not be replaced";
    auto listed = volume->list("$nullvane");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    // The listing has to show the current size of a file that is still open, here 1 MiB, and not
    // the size it had when it was created.
    EXPECT_EQ((*listed)[0].size, kMiB);

    // The file goes on growing after all that; its record must keep both.
    const std::string more = patternBytes(1, kMiB, kMiB);
    // The write starts at the current end of the file and continues pattern 1 from that same
    // offset, so the finished file can be compared with one unbroken 2 MiB pattern.
    EXPECT_EQ(file->writeAt(kMiB, more.data(), more.size()), static_cast<int64_t>(kMiB));
    EXPECT_EQ((*volume->list("$nullvane"))[0].size, 2 * kMiB);
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_EQ(ntfsAttributes(image, "$nullvane/tmp0001"), kHiddenArchive | kAttrSystem);
  EXPECT_EQ(ntfsList(image, "$nullvane")["tmp0001"].size, 2 * kMiB);
  EXPECT_TRUE(ntfsCat(image, "$nullvane/tmp0001") == patternBytes(1, 0, 2 * kMiB)) << "the bytes differ";
}

TEST_F(NtfsTest, ClosingTheVolumeClosesItsOpenFilesCleanly) {
  const fs::path image = makeImage(32 * kMiB);
  // Declared outside the block so that the handle outlives the volume, which is destroyed at the
  // closing brace with this file still open.
  std::unique_ptr<FillFile> file;
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
    file = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->setAttributes(kHiddenArchive));
    EXPECT_EQ(writePattern(*file, 4, 2 * kMiB + 3, kMiB), 2 * kMiB + 3);
  }
  // The volume is gone; the file must say so instead of touching freed state.
  const char byte = 'x';
  // A write reports failure as a negative errno value, here -EBADF. The calls after it return
  // false, close included, because the volume has already closed the file.
  EXPECT_EQ(file->writeAt(0, &byte, 1), -EBADF);
  EXPECT_FALSE(file->sync());
  EXPECT_FALSE(file->truncate(0));
  EXPECT_FALSE(file->close());
  // Destroying a handle whose volume is gone has to work as well, and it happens before the tools
  // read the image.
  file.reset();
  EXPECT_EQ(ntfsfixProblems(image), "");
  // No explicit sync or close ever succeeded on this file, so the full size, odd 3 bytes included,
  // must have been stored when the volume closed.
  EXPECT_EQ(ntfsList(image, "$nullvane")["tmp0001"].size, 2 * kMiB + 3);
  EXPECT_EQ(ntfsAttributes(image, "$nullvane/tmp0001"), kHiddenArchive);
}

TEST_F(NtfsTest, SyncLeavesAConsistentVolumeWhileFilesStayOpen) {
  const fs::path image = makeImage(32 * kMiB);
  const fs::path snapshot = dir_ / "snapshot.img";
  auto volume = openOrFail(image);
  ASSERT_NE(volume, nullptr);
  ASSERT_TRUE(volume->createDirectory("$nullvane"));
  ASSERT_TRUE(volume->setAttributes("$nullvane", kHiddenArchive));
  auto file = volume->createFile("$nullvane/tmp0001");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->setAttributes(kHiddenArchive));
  EXPECT_EQ(writePattern(*file, 8, 3 * kMiB + 100, kMiB), 3 * kMiB + 100);
  ASSERT_TRUE(file->sync()) << lastNtfsError(*volume);
  // Nothing is written between the sync, this count and the copy, so the snapshot must hold
  // exactly this much free space.
  const uint64_t reportedFree = freeBytes(*volume);
  fs::copy_file(image, snapshot);

  EXPECT_EQ(ntfsfixProblems(snapshot), "");
  expectFreeMatches(snapshot, reportedFree);
  EXPECT_EQ(ntfsList(snapshot, "$nullvane")["tmp0001"].size, 3 * kMiB + 100);
  EXPECT_EQ(ntfsAttributes(snapshot, "$nullvane/tmp0001"), kHiddenArchive);
  EXPECT_TRUE(ntfsCat(snapshot, "$nullvane/tmp0001") == patternBytes(8, 0, 3 * kMiB + 100)) << "the bytes differ";
  // The live volume goes on after the snapshot: a flush with the file still open, and then the
  // close, must both succeed.
  EXPECT_TRUE(volume->flush());
  EXPECT_TRUE(file->close());
}

TEST_F(NtfsTest, PassesRewriteInPlaceAndTruncateGivesBackOrTakesClusters) {
  const fs::path image = makeImage(32 * kMiB);
  auto volume = openOrFail(image);
  ASSERT_NE(volume, nullptr);
  auto file = volume->createFile("tmp0001");
  ASSERT_NE(file, nullptr);
  // makeImage gets no cluster size here, so the test asks the file for it and derives the expected
  // numbers from the answer.
  const uint32_t cluster = file->clusterSize();
  const uint64_t size = 2 * kMiB + 1000;  // ends inside a cluster
  EXPECT_EQ(writePattern(*file, 1, size, 1024 * 1024), size);
  const uint64_t freeAfterFirstPass = freeBytes(*volume);
  // Every later pass rewrites the same range: no new clusters, same size.
  for (uint32_t pass = 2; pass <= 3; ++pass) {
    // The size is 8 * 256 KiB + 1000, so a pass makes eight full writes and a last one of 1000
    // bytes. The pass number selects the pattern, which shows at the end whose bytes stayed.
    for (uint64_t offset = 0; offset < size; offset += 256 * 1024) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(256 * 1024, size - offset));
      const std::string bytes = patternBytes(pass, offset, length);
      ASSERT_EQ(file->writeAt(offset, bytes.data(), length), static_cast<int64_t>(length));
    }
    EXPECT_EQ(file->size(), size);
    EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass);
  }
  // The slack of the last cluster is written and cut off again.
  const uint64_t clusterEnd = (size + cluster - 1) / cluster * cluster;
  // Rounding up gives the end of the last cluster. With 4096-byte clusters, 2098152 bytes need 513
  // clusters, which end at 2101248 and leave 3096 bytes of slack.
  const std::string slack = patternBytes(9, size, clusterEnd - size);
  // This moves the end of the file up to the cluster boundary but not across it, so the free count
  // may not change.
  EXPECT_EQ(file->writeAt(size, slack.data(), slack.size()), static_cast<int64_t>(slack.size()));
  EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass);
  // Synced while the slack still counts as file data; after the truncate it lies past the end.
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->truncate(size));
  EXPECT_EQ(file->size(), size);
  EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass);
  // Shrinking frees whole clusters past the end; growing takes real ones.
  ASSERT_TRUE(file->truncate(kMiB));
  // The file shrinks from clusterEnd to 1 MiB of clusters. With 4096-byte clusters that frees
  // 2101248 - 1048576 = 1052672 bytes, or 257 clusters.
  EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass + (clusterEnd - kMiB));
  ASSERT_TRUE(file->truncate(4 * kMiB));
  EXPECT_EQ(file->size(), 4 * kMiB);
  // The file now holds 4 MiB of clusters where it held clusterEnd after the first pass, so the
  // free count falls by the difference, 2093056 bytes with 4096-byte clusters.
  EXPECT_EQ(freeBytes(*volume), freeAfterFirstPass + clusterEnd - 4 * kMiB);
  ASSERT_TRUE(file->close());
  const uint64_t reportedFree = freeBytes(*volume);
  volume.reset();

  EXPECT_EQ(ntfsfixProblems(image), "");
  expectFreeMatches(image, reportedFree);
  EXPECT_FALSE(ntfsDataIsStoredSpecially(image, "tmp0001")) << "growing must not make the file sparse";
  auto bytes = ntfsCat(image, "tmp0001");
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 4 * kMiB);
  // The first MiB was never cut off, so it still holds pass 3. The part of pass 3 beyond it was
  // dropped by the shrink and may not reappear when the file grows again.
  EXPECT_TRUE(bytes->substr(0, kMiB) == patternBytes(3, 0, kMiB)) << "the last pass must be what stays";
  EXPECT_TRUE(bytes->substr(kMiB) == std::string(3 * kMiB, '\0')) << "a grown tail reads as zeros";
}

// A growing file takes its clusters in large steps ahead of the writes; at
// every sync the medium must hold it at the size written, and a fill must
// still reach the volume's last cluster with every byte where it belongs.
TEST_F(NtfsTest, AFileGrownAheadShowsItsWrittenSizeAtEachSyncAndFillsEveryCluster) {
  // Synced where a step ends (steps of 64 MiB, at most half the free space):
  // the file then owns exactly what was written, and its record alone says
  // how much of it holds data.
  const fs::path image = makeImage(140 * kMiB);
  const fs::path synced = dir_ / "synced.img";
  auto volume = openOrFail(image);
  ASSERT_NE(volume, nullptr);
  auto file = volume->createFile("fill.bin");
  ASSERT_NE(file, nullptr);
  constexpr uint64_t kSyncedAt = 64 * kMiB;
  uint64_t size = 0;
  for (;;) {
    const size_t length = static_cast<size_t>(size < kSyncedAt ? std::min<uint64_t>(kMiB, kSyncedAt - size) : kMiB);
    const std::string bytes = patternBytes(5, size, length);
    const int64_t written = file->writeAt(size, bytes.data(), length);
    if (written <= 0) break;
    size += static_cast<uint64_t>(written);
    EXPECT_EQ(file->size(), size);
    if (size == kSyncedAt) {
      ASSERT_TRUE(file->sync()) << lastNtfsError(*volume);
      const uint64_t reportedFree = freeBytes(*volume);
      fs::copy_file(image, synced);
      EXPECT_EQ(ntfsfixProblems(synced), "");
      EXPECT_EQ(ntfsList(synced, "")["fill.bin"].size, kSyncedAt);
      expectFreeMatches(synced, reportedFree);
      EXPECT_TRUE(ntfsCat(synced, "fill.bin") == patternBytes(5, 0, kSyncedAt)) << "the synced bytes differ";
    }
  }
  ASSERT_GT(size, kSyncedAt);
  EXPECT_EQ(freeBytes(*volume), 0u) << "the fill left free clusters";
  ASSERT_TRUE(file->close()) << lastNtfsError(*volume);
  volume.reset();
  EXPECT_EQ(ntfsfixProblems(image), "");
  expectFreeMatches(image, 0);
  EXPECT_EQ(ntfsList(image, "")["fill.bin"].size, size);
  EXPECT_TRUE(ntfsCat(image, "fill.bin") == patternBytes(5, 0, size)) << "the bytes differ";
}

TEST_F(NtfsTest, SlackWrittenPastTheEndStaysOnTheVolumeAfterTruncatingBack) {
  // The cluster size is fixed so that the numbers below hold: the data puts 10000 - 8192 = 1808
  // bytes into the third cluster, and the slack fills the other 12288 - 10000 = 2288.
  const fs::path image = makeImage(32 * kMiB, 4096);
  const uint64_t size = 10000;  // ends 2288 bytes into its third cluster
  const uint64_t clusterEnd = 3 * 4096;
  const std::string slack = patternBytes(77, size, clusterEnd - size);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    auto file = volume->createFile("tmp0001");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(writePattern(*file, 76, size, 4096), size);
    ASSERT_EQ(file->writeAt(size, slack.data(), slack.size()), static_cast<int64_t>(slack.size()));
    ASSERT_TRUE(file->sync());
    ASSERT_TRUE(file->truncate(size));
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_EQ(ntfsList(image, "")["tmp0001"].size, size);
  // This read covers the file's own 10000 bytes and cannot show the slack, so the next check goes
  // to the clusters through the runlist.
  EXPECT_TRUE(ntfsCat(image, "tmp0001") == patternBytes(76, 0, size));
  // The cluster's tail past the end of the data keeps the bytes written there.
  EXPECT_TRUE(readThroughRunlist(image, "tmp0001", size, slack.size()) == slack);
}

TEST_F(NtfsTest, FillFilesAreStoredPlainInACompressedDirectory) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("$nullvane"));
  }
  ASSERT_TRUE(setAttributesDirectly(image, "$nullvane", 0x0800 | kHiddenArchive));
  // Confirms the precondition: if the folder were not really marked, the checks below would prove
  // nothing about compression.
  ASSERT_EQ(ntfsAttributes(image, "$nullvane"), 0x0800 | kHiddenArchive);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    // Setting the scratch attributes leaves the directory's compression alone.
    EXPECT_TRUE(volume->setAttributes("$nullvane", kHiddenArchive));
    // Three parts make up the value: the bits just set, the 0x0800 bit that was there before, and
    // the directory bit, which the backend adds to its answer.
    EXPECT_EQ(volume->attributes("$nullvane"), 0x0800 | kHiddenArchive | kAttrDirectory);
    auto file = volume->createFile("$nullvane/tmp0001");
    ASSERT_NE(file, nullptr) << lastNtfsError(*volume);
    // Taken after the file exists, so the difference below counts only what the data itself takes.
    const uint64_t before = freeBytes(*volume);
    // Zeros are the telling input: compressed or sparse storage would keep them in few clusters or
    // none, and the free count would then drop by less than 4 MiB.
    const std::vector<char> zeros(4 * kMiB, 0);
    ASSERT_EQ(file->writeAt(0, zeros.data(), zeros.size()), static_cast<int64_t>(zeros.size()));
    EXPECT_EQ(before - freeBytes(*volume), 4 * kMiB) << "zeros must take as many clusters as they are long";
    // NTFS normally passes a folder's compression on to new files; this one must not have picked
    // up the bit.
    EXPECT_EQ(volume->attributes("$nullvane/tmp0001").value_or(0) & 0x0800, 0u);
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  EXPECT_FALSE(ntfsDataIsStoredSpecially(image, "$nullvane/tmp0001"));
}

// ------------------------------------------------------------- paths/names

TEST_F(NtfsTest, PathsAndNamesAreCheckedAndKeptExactly) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    struct Bad {
      std::string path;
      const char* reason;
    };
    // The table covers empty, absolute and dotted paths, empty components, reserved characters and
    // names, a trailing dot and a name one character over the limit of 255. The bytes 0xff and
    // 0xfe never occur in UTF-8. The last path is well formed and fails only because its parent
    // does not exist.
    const std::vector<Bad> bad = {
        {"", "not valid"},          {"/abs", "not valid"},         {"a//b", "not valid"},
        {"..", "not valid"},        {"a/./b", "not valid"},        {"trailing/", "not valid"},
        {"a:b", "not valid"},       {"what?", "not valid"},        {"CON", "not valid"},
        {"dot.", "not valid"},      {std::string(256, 'n'), "longer than NTFS allows"},
        {"bad\xff\xfeutf8", "not valid"},  {"missing/tmp0001", "does not exist"},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.path);
      EXPECT_FALSE(volume->createDirectory(b.path));
      // The error text is read after each attempt because the next call may replace it; both ways
      // of creating an entry must give the same reason.
      EXPECT_NE(lastNtfsError(*volume).find(b.reason), std::string::npos) << lastNtfsError(*volume);
      EXPECT_EQ(volume->createFile(b.path), nullptr);
      EXPECT_NE(lastNtfsError(*volume).find(b.reason), std::string::npos) << lastNtfsError(*volume);
    }
    // A folder that does not exist gives nullopt, which a caller can tell apart from the empty
    // list of an empty folder.
    EXPECT_EQ(volume->list("missing"), std::nullopt);
    EXPECT_EQ(volume->attributes("missing"), std::nullopt);
    EXPECT_FALSE(volume->deleteFile("missing"));
    EXPECT_FALSE(volume->removeDirectory("missing"));
    EXPECT_FALSE(volume->setAttributes("missing", kHiddenArchive));

    ASSERT_TRUE(volume->createDirectory("Grüße"));
    // Folders are made one level at a time, parent first, since createDirectory does not fill in a
    // parent that does not exist.
    ASSERT_TRUE(volume->createDirectory("Grüße/tiefer"));
    EXPECT_FALSE(volume->createDirectory("Grüße")) << "it exists already";
    // 255 characters is the longest name accepted, against the 256 refused above. The limit
    // applies to the single name, as the whole path here is longer.
    auto file = volume->createFile("Grüße/tiefer/" + std::string(255, 'x'));
    ASSERT_NE(file, nullptr) << lastNtfsError(*volume);
    ASSERT_TRUE(file->close());
    auto file2 = volume->createFile("Grüße/tmp0001");
    ASSERT_NE(file2, nullptr);
    EXPECT_EQ(volume->createFile("Grüße/tmp0001/x"), nullptr) << "a file is not a directory";
    EXPECT_FALSE(volume->removeDirectory("Grüße/tiefer")) << "it is not empty";
    EXPECT_FALSE(volume->deleteFile("Grüße/tiefer")) << "deleteFile does not remove directories";
    EXPECT_FALSE(volume->removeDirectory("Grüße/tmp0001")) << "removeDirectory does not delete files";
    ASSERT_TRUE(file2->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  // A single entry in the root also shows that none of the refused paths left anything behind.
  auto root = ntfsList(image, "");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_TRUE(root["Grüße"].directory);
  auto deeper = ntfsList(image, "Grüße/tiefer");
  ASSERT_EQ(deeper.size(), 1u);
  EXPECT_EQ(deeper.begin()->first, std::string(255, 'x'));
}

TEST_F(NtfsTest, RefusedDeletionsAndReplacementsSayWhyAndChangeNothing) {
  const fs::path image = makeImage(32 * kMiB);
  {
    auto volume = openOrFail(image);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->createDirectory("d"));
    ASSERT_TRUE(volume->createDirectory("d/sub"));
    // The inner file is what makes d/sub non-empty. All the files get the same 5000 bytes, so one
    // comparison at the end serves for each of them.
    for (const char* name : {"d/sub/inner", "d/file", "d/ro"}) {
      auto file = volume->createFile(name);
      ASSERT_NE(file, nullptr) << name << ": " << lastNtfsError(*volume);
      EXPECT_EQ(writePattern(*file, 9, 5000, 4096), 5000u);
      ASSERT_TRUE(file->close());
    }
    ASSERT_TRUE(volume->setAttributes("d/ro", kAttrReadOnly | kAttrArchive)) << lastNtfsError(*volume);
    // Kept open until every refusal has been tried, because the cases on d/open depend on it.
    auto open = volume->createFile("d/open");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(writePattern(*open, 9, 5000, 4096), 5000u);

    // The message must begin with the action and the quoted path and contain the reason somewhere
    // after that.
    struct Refusal {
      const char* what;
      std::string action;
      std::string path;
      std::function<bool()> attempt;
      const char* reason;
    };
    // Each helper only builds a callable, so nothing runs until the loop calls it. The path is
    // captured by value because the helper's parameter is gone by then; the volume outlives the
    // table and is captured by reference.
    auto del = [&](const std::string& path) { return [&volume, path] { return volume->deleteFile(path); }; };
    auto rmdir = [&](const std::string& path) { return [&volume, path] { return volume->removeDirectory(path); }; };
    auto replace = [&](const std::string& path) {
      return [&volume, path] { return volume->createFile(path) != nullptr; };
    };
    const std::string kDelete = "Cannot delete";
    const std::string kRemove = "Cannot remove the directory";
    const std::string kCreate = "Cannot create";
    // The cases also fix which reason wins: removing d/open as a directory reports that it is not
    // one, not that it is open. Every case must leave the volume as it was, since later ones rely
    // on the same entries.
    const Refusal refusals[] = {
        {"delete the root", kDelete, "", del(""), "not valid on NTFS"},
        {"remove the root", kRemove, "", rmdir(""), "not valid on NTFS"},
        {"delete a missing file", kDelete, "d/missing", del("d/missing"), "does not exist"},
        {"delete in a missing directory", kDelete, "gone/file", del("gone/file"), "does not exist"},
        {"delete through a file", kDelete, "d/file/x", del("d/file/x"), "not a directory"},
        {"delete a directory", kDelete, "d/sub", del("d/sub"), "it is a directory"},
        {"remove a file", kRemove, "d/file", rmdir("d/file"), "not a directory"},
        {"remove an open file", kRemove, "d/open", rmdir("d/open"), "not a directory"},
        {"remove a directory with entries", kRemove, "d/sub", rmdir("d/sub"), "not empty"},
        {"delete a read-only file", kDelete, "d/ro", del("d/ro"), "read-only"},
        {"replace a read-only file", kCreate, "d/ro", replace("d/ro"), "read-only"},
        {"delete an open file", kDelete, "d/open", del("d/open"), "it is open"},
        {"replace an open file", kCreate, "d/open", replace("d/open"), "it is open"},
        {"replace a directory", kCreate, "d/sub", replace("d/sub"), "it is a directory"},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.what);
      EXPECT_FALSE(r.attempt());
      const std::string said = lastNtfsError(*volume);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test,
      // for example for: Cannot delete "d/missing".
      EXPECT_EQ(said.rfind(r.action + " \"" + r.path + "\"", 0), 0u) << said;
      EXPECT_NE(said.find(r.reason), std::string::npos) << said;
    }
    ASSERT_TRUE(open->close());
  }
  EXPECT_EQ(ntfsfixProblems(image), "");
  auto listed = ntfsList(image, "d");
  // Four entries together with the four names below rule out both a lost entry and an extra one.
  EXPECT_EQ(listed.size(), 4u);
  for (const char* name : {"sub", "file", "ro", "open"}) EXPECT_EQ(listed.count(name), 1u) << name;
  for (const char* path : {"d/sub/inner", "d/file", "d/ro", "d/open"}) {
    // The refused replacements must not have emptied or changed any file, so each one still holds
    // its full 5000 bytes.
    EXPECT_TRUE(ntfsCat(image, path) == patternBytes(9, 0, 5000)) << path << ": the bytes differ";
  }
  EXPECT_EQ(ntfsAttributes(image, "d/ro"), kAttrReadOnly | kAttrArchive);
}

}  // namespace
}  // namespace nullvane
