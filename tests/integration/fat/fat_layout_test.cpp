// FAT scenarios about where the bytes land: growing directories, truncation,
// writes kept inside the volume, the FAT copies and the write windows; the
// fsck.fat and mtools checks follow each one.
#include "tests/integration/fat/fat_scenario_fixture.h"

namespace nullvane::test::fat {
namespace {

namespace fs = std::filesystem;
using nullvane::fat::FatDirectIo;
using nullvane::fat::FatOptions;

// Builds the tree in one open volume, lets it close, has the outside tools judge the image, then
// reopens it to take everything down again. The second half fills the root directory of FAT12 and
// FAT16, which relies on the first half having left it empty.
TEST_P(FatScenario, DirectoriesGrowAndTheFixedRootFillsUp) {
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->createDirectory("$nullvane"));
    // Long names take three slots each: the directory spans many clusters.
    for (int n = 1; n <= 290; ++n) {
      // These names run to 18 to 20 characters. At 13 per long name slot that is two slots plus
      // the short entry, so 290 of them need 290 * 3 * 32 = 27840 bytes of directory.
      ASSERT_TRUE(v->createDirectory("$nullvane/directory number " + std::to_string(n))) << n;
    }
    for (int n = 1; n <= 10; ++n) ASSERT_TRUE(v->createFile("$nullvane/" + fillName(n))) << n;
    ASSERT_TRUE(v->createDirectory("$nullvane/deeper"));
    ASSERT_TRUE(v->createFile("$nullvane/deeper/a long name in a subdirectory"));
  }
  expectClean("grown");
  // 290 numbered directories, 10 files and "deeper" make 301; "." and ".." must not be counted.
  EXPECT_EQ(mtoolsList(image_, "$nullvane")->size(), 301u);
  EXPECT_TRUE(mtoolsList(image_, "$nullvane")->at("directory number 290").directory);
  EXPECT_TRUE(mtoolsList(image_, "$nullvane/deeper")->count("a long name in a subdirectory"));
  {
    auto v = open();
    ASSERT_TRUE(v);
    // The refusal has to come first, while the file is still inside; the same call succeeds two
    // lines on, once the directory is empty.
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
  // Equality with the figure from SetUp shows that the clusters $nullvane grew by came back too,
  // not just those of its entries.
  EXPECT_EQ(mtoolsFreeBytes(image_), initialFree_);

  if (std::string(GetParam().name) == "FAT32") return;  // its root is a chain that grows
  {
    auto v = open();
    ASSERT_TRUE(v);
    int made = 0;
    while (made < 10000 && v->createDirectory("d" + std::to_string(made))) ++made;
    EXPECT_EQ(made, 512);  // mkfs.fat's root of 512 entries, one each
    // Each new directory also needs a cluster, so the text tells a full root from a full volume.
    // It is read before the next failing call, which could replace it.
    EXPECT_NE(fatVolumeLastError(*v).find("root directory is full"), std::string::npos) << fatVolumeLastError(*v);
    EXPECT_FALSE(v->createFile("one more"));
  }
  expectClean("root full");
  EXPECT_EQ(mtoolsList(image_, "")->size(), 512u);
}

// One file is grown, cut and grown again so that bytes once written lie where zeros are due later.
// Sizes are checked on the way, contents at the end through mtools.
TEST_P(FatScenario, TruncateAndWritesPastTheEndFillWithZeros) {
  uint64_t cs = 0;
  {
    auto v = open();
    ASSERT_TRUE(v);
    auto f = v->createFile("gaps.bin");
    ASSERT_TRUE(f);
    // Kept beyond the volume's scope to round gaps.bin up to whole clusters in the last check:
    // with 2048-byte clusters, 9010 bytes would occupy 5 of them, 10240 bytes.
    cs = f->clusterSize();
    const std::string head(100, 'h');
    ASSERT_EQ(f->writeAt(0, head.data(), head.size()), 100);
    ASSERT_EQ(f->writeAt(5000, "0123456789", 10), 10);  // a gap of zeros before it
    EXPECT_EQ(f->size(), 5010u);
    // This cuts off the digits at 5000 to 5009. Growing to 9000 afterwards must show zeros there,
    // not the old digits left in a reused cluster.
    ASSERT_TRUE(f->truncate(3000));
    EXPECT_EQ(f->size(), 3000u);
    ASSERT_TRUE(f->truncate(9000));
    // Ten of the 20 bytes fall inside the 9000 and ten beyond it, so the size becomes 8990 + 20 =
    // 9010.
    ASSERT_EQ(f->writeAt(8990, "abcdefghijklmnopqrst", 20), 20);
    EXPECT_EQ(f->size(), 9010u);
    // One byte at this offset would make the file 4 GiB long, one more than the size field can
    // hold. The refused calls must leave the 9010 bytes as they are, which the mtools read below
    // confirms.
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

// Fills the volume to its last cluster and empties it again, then looks for damage in sectors it
// had no business writing.
TEST_P(FatScenario, WritesNeverLeaveTheVolume) {
  // The volume covers the first part of a larger image; a canary fills the
  // rest and the reserved sectors that nothing of ours owns.
  const uint64_t volumeBytes = GetParam().imageBytes;
  const uint64_t tail = 1u << 20;
  // The last argument counts KiB, hence the division; the file itself is longer than the file
  // system by the tail.
  const fs::path big = makeFatImage(tmp_ / "bigger.img", volumeBytes + tail, GetParam().mkfsArgs, volumeBytes / 1024);
  const CommandResult info = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "minfo", "-i", big.string(), "::"});
  const size_t at = info.output.find("reserved (boot) sectors: ");
  ASSERT_NE(at, std::string::npos) << info.output;
  // 25 is the length of the label searched for, so the number starts right after it; stoull stops
  // at the first character that is not a digit.
  const uint64_t reserved = std::stoull(info.output.substr(at + 25));
  const bool fat32 = std::string(GetParam().name) == "FAT32";
  std::vector<uint64_t> canarySectors;
  // Sector 0 is the boot sector and stays out. With 32 reserved sectors, FAT32 would get 31 - 3 =
  // 28 canaries; with a single one the list is empty.
  for (uint64_t s = 1; s < reserved; ++s) {
    if (fat32 && (s == 1 || s == 6 || s == 7)) continue;  // FSInfo, backup boot sector and its FSInfo
    canarySectors.push_back(s);
  }
  // Neither zeros nor the fill pattern can pass for this sector: neighbouring pattern bytes differ
  // by 7 modulo 251, so they never form 512 equal bytes.
  std::vector<char> canary(512, static_cast<char>(0xA5));
  {
    // Opening with both in and out keeps the existing contents; out alone would truncate the
    // image. The block closes the stream, so the canaries are written out before the volume is
    // opened.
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
    // A refused file or a short write is the expected way out. The bound allows 199 files of 8
    // MiB, 1592 MiB together, and the volume has to be full before that.
    for (int n = 1; n < 200; ++n) {
      auto f = v->createFile("$nullvane/" + fillName(n));
      if (!f) break;
      const WriteOutcome w = writeLikeTheEngine(*f, n, 8u << 20, 1024, 2);
      // Closed before the break as well, so the last, partly written file is not open when it is
      // deleted below.
      f->close();
      if (w.accepted < (8u << 20)) break;
    }
    // Zero free space means the highest cluster was handed out too, the one where an error in the
    // cluster count would spill into the tail.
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
    // Stops at the first bad sector, since the tail has 2048 of them and one overrun could report
    // them all.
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
  // The volume and the file are still open, so fsck.fat sees just what has reached the image. The
  // size is not checked until after the flush.
  expectClean("while writing, before any flush");
  ASSERT_TRUE(v->flush());
  expectClean("after a flush, file still open");
  EXPECT_EQ(mtoolsList(image_, "$nullvane")->at("tmp0001").size, 3u << 20);
  // Starts again at offset 0 with the pattern of file 2: the first 3 MiB are rewritten in place
  // and 1 MiB is added, giving 4 MiB, not 7. A leftover byte of the first round would break the
  // final comparison.
  ASSERT_EQ(writeLikeTheEngine(*f, 2, 4u << 20, 1024, 1).accepted, 4u << 20);
  expectClean("growing again");
  ASSERT_TRUE(f->close());
  expectClean("closed");
  EXPECT_TRUE(*mtoolsRead(image_, "$nullvane/tmp0001") == expectedBytes(2, 1, 4u << 20));
}

TEST_P(FatScenario, FatCopiesEndIdenticalAndForeignDirtyMarksStay) {
  // Make the second FAT differ: a free cluster marked used in copy 2 only.
  const CommandResult info = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "minfo", "-i", image_.string(), "::"});
  // Uses EXPECT and falls back to 0 because gtest's ASSERT macros need a function returning void.
  auto field = [&](const std::string& key) {
    const size_t at = info.output.find(key);
    EXPECT_NE(at, std::string::npos) << key << "\n" << info.output;
    return at == std::string::npos ? 0 : std::stoull(info.output.substr(at + key.size()));
  };
  const bool fat32 = std::string(GetParam().name) == "FAT32";
  const bool fat12 = std::string(GetParam().name) == "FAT12";
  const uint64_t reserved = field("reserved (boot) sectors: ");
  // FAT32 keeps its FAT length in a separate 32-bit field, which minfo prints under another label.
  const uint64_t fatSectors = fat32 ? field("Big fatlen=") : field("sectors per fat: ");
  const uint64_t cluster = 1000;
  // The second copy starts after the reserved sectors and one whole FAT, in sectors of 512 bytes.
  uint64_t entry = (reserved + fatSectors) * 512;
  std::string mark;
  if (fat12) {
    // For cluster 1000 this is byte 1500. The entry takes that byte and the low half of the next;
    // the high half belongs to cluster 1001 and stays zero, meaning free.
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
  // Proves the damage hit the second copy; without it the clean result further down would show
  // nothing.
  ASSERT_FALSE(before.clean);
  EXPECT_NE(before.output.find("FATs differ"), std::string::npos) << before.output;
  {
    auto v = open();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->createDirectory("$nullvane"));
  }
  // Clean also means the first copy won: the mark spread to both would leave cluster 1000 in use
  // with no file owning it.
  expectClean("after our first change");

  if (fat12) return;  // FAT12 has no dirty mark
  // Someone else's unclean shutdown: the mark stays until a checker clears it.
  {
    std::fstream io(image_, std::ios::in | std::ios::out | std::ios::binary);
    // The state byte of the boot sector, 28 bytes further on in FAT32 because of its longer
    // parameter block. Bit 0 is the dirty mark; the other bits are kept by reading the byte first.
    const std::streamoff state = fat32 ? 65 : 37;
    io.seekg(state);
    char b = 0;
    io.read(&b, 1);
    b = static_cast<char>(b | 1);
    // Needed after the read, both to go back one byte and to let the stream switch from reading to
    // writing.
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
  // The removal took effect although the volume was marked dirty: the mark is kept, but does not
  // block changes.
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
    options.directIo = m.direct ? FatDirectIo::Always : FatDirectIo::Never;
    options.writeWindowBytes = m.window;
    {
      // The modes share one image, so from the second mode on createFile replaces the files of the
      // mode before.
      auto v = open(options);
      ASSERT_TRUE(v);
      auto f = v->createFile("forward.bin");
      ASSERT_TRUE(f);
      ASSERT_EQ(writeLikeTheEngine(*f, 4, 100000, 1000, 3).accepted, 100000u);
      // One call longer than three windows, from an offset that is no multiple of 4096 (100000 =
      // 24 * 4096 + 1696). It continues the pass 3 pattern, so a single expectedBytes call covers
      // the whole file.
      std::vector<uint8_t> big(3 * m.window + 123);
      for (size_t i = 0; i < big.size(); ++i) big[i] = patternByte(4, 3, 100000 + i);
      ASSERT_EQ(f->writeAt(100000, big.data(), big.size()), static_cast<int64_t>(big.size()));
      ASSERT_TRUE(f->close());

      auto b = v->createFile("backward.bin");
      ASSERT_TRUE(b);
      ASSERT_TRUE(b->truncate(50000));
      // The offset is signed so that it can drop below zero and end the loop: 49300 down to 300
      // makes 71 blocks, and the next step gives -400.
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
    // 50000 % 700 = 300 bytes, which got their zeros from the truncate that set the size
    // beforehand.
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
    // Set after the contents are written and the file is closed, since a read-only file can no
    // longer be replaced.
    ASSERT_TRUE(v->setAttributes("d/ro", kAttrReadOnly | kAttrArchive));
    // Stays open through the whole table, which the two "is open" refusals depend on.
    auto openFile = v->createFile("d/open");
    ASSERT_TRUE(openFile);
    ASSERT_EQ(openFile->writeAt(0, "kept", 4), 4);

    struct Refusal {
      const char* what;
      // Returns true when the operation went through; for createFile that means a handle came
      // back.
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
      // The whole text is compared, and no two neighbouring rows expect the same one, so a message
      // left over from the previous attempt fails.
      EXPECT_EQ(fatVolumeLastError(*v), r.message);
    }
    ASSERT_TRUE(openFile->close());
  }
  expectClean("after the refusals");
  const auto listed = mtoolsList(image_, "d");
  ASSERT_TRUE(listed);
  for (const char* name : {"sub", "file", "ro", "open"}) EXPECT_EQ(listed->count(name), 1u) << name;
  // Reading "kept" back shows that the refused replacements did not empty the files before giving
  // up.
  for (const char* path : {"d/sub/inner", "d/file", "d/ro", "d/open"}) EXPECT_EQ(mtoolsRead(image_, path), "kept") << path;
  EXPECT_EQ(listed->at("ro").attributes, "AR");
}

}  // namespace
}  // namespace nullvane::test::fat
