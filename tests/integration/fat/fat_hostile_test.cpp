// Damaged and hostile images: refused at open with a reason, or opened and
// contained, never a crash and never a byte written to them.
#include <fstream>
#include <functional>
#include <random>

#include "platform/fat/fat_volume.h"
#include "tests/integration/fat/fat_oracles.h"
#include "tests/support/test_support.h"

namespace nullvane::test::fat {
namespace {

namespace fs = std::filesystem;

// Each byte is xored in and the sum multiplied, so both the value and the position of a byte
// count. The last, short read ends the loop only after gcount has handed over its bytes. An empty
// file gives the start value unchanged.
uint64_t fingerprint(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  uint64_t h = 1469598103934665603ull;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(chunk[i])) * 1099511628211ull;
  }
  return h ^ static_cast<uint64_t>(fs::file_size(path));
}

// Little-endian pokes into an image, for building damage on purpose.
class RawImage {
 public:
  // Only the path is kept, and get and put open the file anew each time. The object therefore
  // stays usable when the image is rebuilt or resized under the same path, and a put has reached
  // the file when it returns.
  explicit RawImage(fs::path path) : path_(std::move(path)) {}
  uint64_t get(uint64_t offset, int bytes) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    uint64_t v = 0;
    // The lowest byte comes first: 34 12 reads as 0x1234. The cast to uint8_t keeps the
    // end-of-file value, -1, from filling the upper bits; a byte past the end reads as 0xFF.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in.get())) << (8 * i);
    return v;
  }
  void put(uint64_t offset, uint64_t value, int bytes) {
    // Opening for reading as well as writing keeps the existing contents; opening for writing
    // alone would truncate the image.
    std::fstream io(path_, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(offset));
    for (int i = 0; i < bytes; ++i) io.put(static_cast<char>(value >> (8 * i)));
  }

 private:
  fs::path path_;
};

// Where things are, read from the boot sector's fields by their offsets.
struct Geometry {
  bool fat32 = false;
  bool fat12 = false;
  uint64_t bps = 0, spc = 0, reserved = 0, fats = 0, fatSectors = 0, rootEntries = 0, totalSectors = 0, rootCluster = 0;
  // The copies lie back to back after the reserved sectors. With 1 reserved sector, 32 sectors per
  // FAT and 512-byte sectors, copy 1 starts at 33 * 512 = 16896. Passing `fats` itself gives the
  // end of the last copy.
  uint64_t fatOffset(uint64_t copy) const { return (reserved + copy * fatSectors) * bps; }
  // The fixed root directory is rounded up to whole sectors: 512 entries of 32 bytes take 16384
  // bytes, or 32 sectors of 512. With no fixed root entries, as on FAT32, nothing is added.
  uint64_t dataOffset() const { return fatOffset(fats) + (rootEntries * 32 + bps - 1) / bps * bps; }
  // Data clusters are numbered from 2, so `c` must be at least 2 or the subtraction wraps around.
  uint64_t clusterOffset(uint64_t c) const { return dataOffset() + (c - 2) * spc * bps; }
  uint64_t rootOffset() const { return fat32 ? clusterOffset(rootCluster) : fatOffset(fats); }
  // The highest valid number is the count plus one, because numbering starts at 2: 100 clusters
  // are 2 to 101.
  uint64_t maxCluster() const { return (totalSectors * bps - dataOffset()) / (spc * bps) + 1; }
};

// The flavour decides which fields are read, so it must match the image; a name other than FAT32
// or FAT12 is handled as FAT16.
Geometry geometryOf(RawImage& raw, const std::string& flavour) {
  Geometry g;
  g.fat32 = flavour == "FAT32";
  g.fat12 = flavour == "FAT12";
  g.bps = raw.get(11, 2);
  g.spc = raw.get(13, 1);
  g.reserved = raw.get(14, 2);
  g.fats = raw.get(16, 1);
  g.rootEntries = raw.get(17, 2);
  // A zero in the 16-bit count means that the 32-bit field holds the size.
  g.totalSectors = raw.get(19, 2) ? raw.get(19, 2) : raw.get(32, 4);
  g.fatSectors = g.fat32 ? raw.get(36, 4) : raw.get(22, 2);
  g.rootCluster = g.fat32 ? raw.get(44, 4) : 0;
  return g;
}

// The root entry whose 11-byte short name is `name`, as an offset.
uint64_t rootEntry(RawImage& raw, const Geometry& g, const std::string& name) {
  // The scan is one straight run of 32-byte slots from the start of the root and follows no
  // cluster chain.
  for (uint64_t i = 0; i < 512; ++i) {
    const uint64_t at = g.rootOffset() + i * 32;
    std::string n;
    for (int k = 0; k < 11; ++k) n += static_cast<char>(raw.get(at + static_cast<uint64_t>(k), 1));
    if (n == name) return at;
  }
  ADD_FAILURE() << "no root entry " << name;
  return 0;
}

// The number is split in the entry: the low half at 26 and, on FAT32 only, the high half at 20.
// Halves 0x0005 and 0x0001 give 0x10005.
uint64_t entryCluster(RawImage& raw, const Geometry& g, uint64_t entry) {
  return raw.get(entry + 26, 2) | (g.fat32 ? raw.get(entry + 20, 2) << 16 : 0);
}

void setEntryCluster(RawImage& raw, uint64_t entry, uint64_t cluster) {
  raw.put(entry + 26, cluster & 0xFFFF, 2);
  raw.put(entry + 20, cluster >> 16, 2);
}

// Every copy gets the same value, so the damage is the same whichever copy is read and the copies
// do not disagree.
void setFat(RawImage& raw, const Geometry& g, uint64_t cluster, uint64_t value) {
  for (uint64_t copy = 0; copy < g.fats; ++copy) {
    if (g.fat12) {
      // A FAT12 entry takes one and a half bytes, so two neighbours share a byte. Cluster 5 is at
      // 5 + 2 = 7 and, being odd, uses the upper 12 bits of the pair: writing 0xABC over 0x1237
      // gives 0xABC7. The four bits kept belong to the neighbour.
      const uint64_t at = g.fatOffset(copy) + cluster + cluster / 2;
      uint64_t pair = raw.get(at, 2);
      pair = (cluster & 1) ? ((pair & 0x000F) | (value << 4)) : ((pair & 0xF000) | (value & 0x0FFF));
      raw.put(at, pair, 2);
    } else if (g.fat32) {
      raw.put(g.fatOffset(copy) + cluster * 4, value, 4);
    } else {
      raw.put(g.fatOffset(copy) + cluster * 2, value, 2);
    }
  }
}

// Each test runs once per flavour, on a new image of its own in its own temporary directory.
class FatHostile : public ::testing::TestWithParam<FatFlavour> {
 protected:
  void SetUp() override {
    NULLVANE_REQUIRE_FAT_TOOLS();
    image_ = makeFatImage(tmp_ / "volume.img", GetParam().imageBytes, GetParam().mkfsArgs);
    // This file goes first onto the empty volume and is meant to span several clusters: the loop
    // built later assumes that its second cluster directly follows its first.
    ASSERT_TRUE(mtoolsWriteFile(image_, "loop.bin", std::string(10000, 'l'), tmp_ / "s"));
    ASSERT_TRUE(mtoolsWriteFile(image_, "far.bin", std::string(3000, 'f'), tmp_ / "s"));
    ASSERT_TRUE(mtoolsMakeDirectory(image_, "dir"));
    ASSERT_TRUE(mtoolsWriteFile(image_, "dir/inner.txt", "inner", tmp_ / "s"));
    raw_ = std::make_unique<RawImage>(image_);
    g_ = geometryOf(*raw_, GetParam().name);
  }

  // Expects the open to fail and returns the reason, so that callers need only check the text.
  std::string openError() {
    std::string error;
    auto v = openFatVolume(image_.string(), &error);
    EXPECT_FALSE(v);
    return error;
  }

  TempDir tmp_;
  fs::path image_;
  std::unique_ptr<RawImage> raw_;
  Geometry g_;
};

TEST_P(FatHostile, InconsistentBootSectorsAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* message;
  };
  const uint64_t bytes = GetParam().imageBytes;
  // Each case breaks one thing. To triple the size, the 16-bit sector count is cleared first, or
  // the 32-bit field would not be used. Halving the file gives the same message from the other
  // side: the boot sector stays intact and the image shrinks.
  const Case cases[] = {
      {"0 sectors per cluster", [&] { raw_->put(13, 0, 1); }, "0 sectors per cluster"},
      {"6 sectors per cluster", [&] { raw_->put(13, 6, 1); }, "not a power of two"},
      {"cluster count past the end", [&] { raw_->put(19, 0, 2); raw_->put(32, g_.totalSectors * 3, 4); },
       "the device holds only"},
      {"truncated image", [&] { fs::resize_file(image_, bytes / 2); }, "the device holds only"},
      {"FAT of one sector", [&] { raw_->put(g_.fat32 ? 36 : 22, 1, g_.fat32 ? 4 : 2); }, "too small for its"},
      {"no signature", [&] { raw_->put(510, 0, 2); }, "no boot-sector signature"},
      {"empty file", [&] { fs::resize_file(image_, 0); }, "too small to hold a boot sector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new image for each case keeps damage from adding up. The path must stay the same, because
    // raw_ and the damage functions write through it.
    image_ = makeFatImage(tmp_ / "volume.img", bytes, GetParam().mkfsArgs);
    c.damage();
    // Taken after the damage, so a difference can come only from the attempt to open.
    const uint64_t before = fingerprint(image_);
    const std::string error = openError();
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find(image_.string()), std::string::npos) << "the message names the image: " << error;
    EXPECT_EQ(fingerprint(image_), before);
  }
}

TEST_P(FatHostile, GarbageIsRefused) {
  // The fixed seed repeats the same bytes on each run, while the generator runs on between rounds
  // so that they differ.
  std::mt19937_64 random(42);
  for (int round = 0; round < 4; ++round) {
    {
      // The inner scope closes the stream, so the whole 1 MiB is in the file before the signature
      // is written and the image opened.
      std::ofstream out(image_, std::ios::binary | std::ios::trunc);
      for (int i = 0; i < (1 << 18); ++i) {
        const uint32_t word = static_cast<uint32_t>(random());
        out.write(reinterpret_cast<const char*>(&word), 4);
      }
    }
    if (round % 2) raw_->put(510, 0xAA55, 2);  // with a signature, the fields themselves must be checked
    EXPECT_FALSE(openError().empty());
  }
}

TEST_P(FatHostile, DamagedChainsAndEntriesAreContained) {
  const uint64_t loopEntry = rootEntry(*raw_, g_, "LOOP    BIN");
  const uint64_t farEntry = rootEntry(*raw_, g_, "FAR     BIN");
  const uint64_t dirEntry = rootEntry(*raw_, g_, "DIR        ");
  const uint64_t loopFirst = entryCluster(*raw_, g_, loopEntry);
  const uint64_t dirFirst = entryCluster(*raw_, g_, dirEntry);
  ASSERT_GE(loopFirst, 2u);
  // With a first cluster of 3, the chain becomes 3, 4, 3, 4 and never reaches an end mark.
  setFat(*raw_, g_, loopFirst + 1, loopFirst);                 // loop.bin loops back to its start
  setEntryCluster(*raw_, farEntry, g_.maxCluster() + 10);      // far.bin starts outside the volume
  setFat(*raw_, g_, dirFirst, dirFirst);                       // dir's chain loops on itself
  const uint64_t before = fingerprint(image_);
  {
    std::string error;
    auto v = openFatVolume(image_.string(), &error);
    ASSERT_TRUE(v) << error;
    const auto root = v->list("");
    ASSERT_TRUE(root);  // the root itself is sound and lists
    EXPECT_EQ(root->size(), 3u);

    // The lambdas reduce pointers, optionals and flags to one bool, so a single loop can check
    // every kind of operation.
    struct Case {
      const char* what;
      std::function<bool()> attempt;
      const char* message;
    };
    const Case cases[] = {
        {"delete a looping file", [&] { return v->deleteFile("loop.bin"); }, "loop"},
        {"replace a looping file", [&] { return v->createFile("loop.bin") != nullptr; }, "loop"},
        {"delete a file outside", [&] { return v->deleteFile("far.bin"); }, "outside the volume"},
        {"replace a file outside", [&] { return v->createFile("far.bin") != nullptr; }, "outside the volume"},
        {"list a looping directory", [&] { return v->list("dir").has_value(); }, "damaged"},
        {"create in a looping directory", [&] { return v->createFile("dir/new") != nullptr; }, "damaged"},
        {"remove a looping directory", [&] { return v->removeDirectory("dir"); }, "damaged"},
        {"a file taken for a directory", [&] { return v->list("far.bin").has_value(); }, "is not a directory"},
        {"a missing path", [&] { return v->deleteFile("nothing/here"); }, "does not exist"},
        {"a path with an empty part", [&] { return v->createDirectory("a//b"); }, "not a valid path"},
        {"a name Windows forbids", [&] { return v->createDirectory("a:b"); }, "cannot be used as a name"},
    };
    for (const Case& c : cases) {
      EXPECT_FALSE(c.attempt()) << c.what;
      // The error is read straight after its own attempt, as all the cases share one open volume.
      EXPECT_NE(fatVolumeLastError(*v).find(c.message), std::string::npos) << c.what << ": " << fatVolumeLastError(*v);
    }
  }
  // The volume is closed by now, so a write delayed until closing would show up too.
  EXPECT_EQ(fingerprint(image_), before) << "a refused operation wrote to the image";
}

TEST_P(FatHostile, DirectoryPointingOutsideIsContained) {
  const uint64_t dirEntry = rootEntry(*raw_, g_, "DIR        ");
  // Both values lie beyond the clusters of the volume. On FAT32 the entry gets 0xFFF0 as its low
  // half and 0x0FFF as its high half; otherwise the high half is 0.
  setEntryCluster(*raw_, dirEntry, g_.fat32 ? 0x0FFFFFF0 : 0xFFF0);
  const uint64_t before = fingerprint(image_);
  {
    std::string error;
    auto v = openFatVolume(image_.string(), &error);
    ASSERT_TRUE(v) << error;
    EXPECT_FALSE(v->list("dir"));
    EXPECT_NE(fatVolumeLastError(*v).find("outside the volume"), std::string::npos) << fatVolumeLastError(*v);
    EXPECT_FALSE(v->removeDirectory("dir"));
    EXPECT_FALSE(v->createFile("dir/inner.txt"));
    // The attributes stand in the directory's own entry in the root, so they can still be read
    // when its contents cannot be reached.
    EXPECT_EQ(v->attributes("dir"), kAttrDirectory);
  }
  EXPECT_EQ(fingerprint(image_), before);
}

// The flavour's name becomes the suffix of the test name, and is also the string that geometryOf
// compares.
INSTANTIATE_TEST_SUITE_P(AllFatTypes, FatHostile, ::testing::ValuesIn(fatFlavours()),
                         [](const ::testing::TestParamInfo<FatFlavour>& flavour) { return std::string(flavour.param.name); });

// Only FAT32 keeps its root in a cluster chain, so only there can the root's start or chain be
// damaged this way.
TEST(FatHostileFat32, RootDamageIsRefused) {
  NULLVANE_REQUIRE_FAT_TOOLS();
  TempDir tmp;
  const FatFlavour& fat32 = fatFlavours()[2];
  const auto image = makeFatImage(tmp / "volume.img", fat32.imageBytes, fat32.mkfsArgs);
  RawImage raw(image);
  const Geometry g = geometryOf(raw, fat32.name);
  std::string error;
  // 0x0FFFFFF0 is the 268435440 that the message must quote.
  raw.put(44, 0x0FFFFFF0, 4);
  EXPECT_FALSE(openFatVolume(image.string(), &error));
  EXPECT_NE(error.find("root directory starts at cluster 268435440"), std::string::npos) << error;
  // The true start is put back first; otherwise the open would fail on it again and the looping
  // chain would go untested.
  raw.put(44, g.rootCluster, 4);
  setFat(raw, g, g.rootCluster, g.rootCluster);  // the root's chain loops
  EXPECT_FALSE(openFatVolume(image.string(), &error));
  EXPECT_NE(error.find("root directory cannot be read"), std::string::npos) << error;
}

// Needs no FAT tools, since no image is made: the paths are a missing file, a directory and a
// character device.
TEST(FatHostilePaths, WhatIsNoImageIsRefused) {
  TempDir tmp;
  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {(tmp / "missing.img").string(), "cannot find"},
      {tmp.path().string(), "neither a block device nor an image file"},
      {"/dev/null", "neither a block device nor an image file"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(openFatVolume(c.path, &error)) << c.path;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.path << ": " << error;
  }
}

}  // namespace
}  // namespace nullvane::test::fat
