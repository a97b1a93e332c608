#include "engine/pass_writer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/unit/engine/engine_doubles.h"

namespace nullvane {
namespace {

using test::FakeVolume;

std::vector<PassBuffer> constants(std::initializer_list<uint8_t> values) {
  std::vector<PassBuffer> passes;
  for (uint8_t v : values) {
    PassBuffer b;
    b.fill(v);
    passes.push_back(b);
  }
  return passes;
}

// The bytes that the history step `step` of `extent` left, checked at every
// position the extent covers (at most one block's worth of distinct ones).
bool stepHolds(const FakeVolume& volume, uint64_t start, const test::Extent& extent, size_t step, uint8_t value) {
  const auto& block = volume.content(extent.history.at(step).content);
  if (block.empty()) return false;
  const uint64_t b = volume.config().blockSize;
  for (uint64_t x = start; x < extent.end && x < start + b; ++x) {
    if (block[x % b] != value) return false;
  }
  return true;
}

struct Opened {
  std::unique_ptr<VolumeFiles> files;
  std::unique_ptr<FillFile> file;
};

Opened openFile(FakeVolume& volume, const std::string& path = "f") {
  Opened o;
  o.files = volume.open();
  o.file = o.files->createFile(path);
  return o;
}

TEST(PassWriterTest, EachPassCoversTheRunAndIsSyncedBeforeTheNext) {
  struct Case {
    std::vector<PassBuffer> passes;
    uint64_t syncs;  // within the run: one before every pass but the first
  };
  const Case cases[] = {{constants({0x00}), 0}, {constants({0x00, 0xFF, 0x42}), 2},
                        {constants({0x00, 0xFF, 0x55, 0xAA, 0x00, 0xFF, 0x55, 0xAA}), 7}};
  for (const Case& c : cases) {
    FakeVolume volume({});
    Opened o = openFile(volume);
    PassWriter writer(c.passes, 1024);
    const RunResult run = writer.writeRun(*o.file, 0, 3000);
    EXPECT_EQ(run.blocks, 3000);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.fileSize, 3000u * 1024);
    const auto& state = volume.files.at("f");
    EXPECT_EQ(state.syncs, c.syncs);
    ASSERT_EQ(state.extents.size(), 1u) << "one range, written alike";
    const auto& [start, extent] = *state.extents.begin();
    EXPECT_EQ(extent.end, 3000u * 1024);
    ASSERT_EQ(extent.history.size(), c.passes.size());
    for (size_t k = 0; k < c.passes.size(); ++k) {
      EXPECT_TRUE(stepHolds(volume, start, extent, k, c.passes[k][0])) << "pass " << k + 1;
      EXPECT_EQ(extent.history[k].syncs, k) << "pass " << k + 1 << " must follow a sync of the one before";
    }
  }
}

TEST(PassWriterTest, ShrinksRefusedWritesDownToOneBlockSoTheVolumeFillsToItsLastBlock) {
  struct Case {
    uint32_t block;
    bool partial;
  };
  for (const Case c : {Case{1024, false}, Case{1024, true}, Case{64, false}}) {
    FakeVolume::Config config;
    config.available = (3 << 20) + 5 * 4096;
    config.partialWrites = c.partial;
    config.blockSize = c.block;
    FakeVolume volume(config);
    Opened o = openFile(volume);
    PassWriter writer(constants({0x00, 0xFF}), c.block);
    const RunResult run = writer.writeRun(*o.file, 0, writer.runBlocks());
    EXPECT_TRUE(run.failed);
    EXPECT_TRUE(run.blockFailed);
    EXPECT_EQ(run.error, ENOSPC);
    EXPECT_EQ(run.blocks, config.available / c.block);
    EXPECT_EQ(run.fileSize, static_cast<uint64_t>(config.available));
    EXPECT_EQ(volume.usedBytes(), config.available) << "every cluster of the volume is used";
    // Both passes covered everything pass 1 reached.
    for (const auto& [start, extent] : volume.files.at("f").extents) {
      EXPECT_EQ(extent.history.size(), 2u) << start;
    }
  }
}

TEST(PassWriterTest, AFailureInALaterPassEndsTheRunAtThatBlock) {
  FakeVolume volume({});
  volume.faults.push_back({"f", 5 * 1024 + 512, EIO, uint8_t{0xFF}});
  Opened o = openFile(volume);
  PassWriter writer(constants({0x00, 0xFF, 0x11}), 1024);
  const RunResult run = writer.writeRun(*o.file, 0, 100);
  EXPECT_TRUE(run.failed);
  EXPECT_TRUE(run.blockFailed);
  EXPECT_EQ(run.error, EIO);
  EXPECT_EQ(run.blocks, 5);
  // Block 6 keeps what pass 1 wrote of it; what pass 1 wrote beyond goes.
  EXPECT_EQ(run.fileSize, 6u * 1024);
  EXPECT_EQ(volume.files.at("f").size, 6u * 1024);
  for (const auto& [start, extent] : volume.files.at("f").extents) {
    if (extent.end <= 5 * 1024) {
      EXPECT_EQ(extent.history.size(), 3u) << start;
    }
  }
}

TEST(PassWriterTest, SlackOfTheLastClusterGetsEveryPassAndTheSizeComesBack) {
  struct Case {
    uint64_t size;
    uint32_t cluster;
  };
  for (const Case c : {Case{5 * 1024, 4096}, Case{3 * 1024, 65536}, Case{8 * 1024, 4096}}) {
    FakeVolume::Config config;
    config.clusterSize = c.cluster;
    FakeVolume volume(config);
    Opened o = openFile(volume);
    PassWriter writer(constants({0x00, 0xFF, 0x55}), 1024);
    writer.writeRun(*o.file, 0, static_cast<int64_t>(c.size / 1024));
    const uint64_t syncsBefore = volume.files.at("f").syncs;
    EXPECT_TRUE(writer.overwriteSlack(*o.file, c.size));
    const auto& state = volume.files.at("f");
    EXPECT_EQ(state.size, c.size);
    const uint64_t clusterEnd = (c.size + c.cluster - 1) / c.cluster * c.cluster;
    if (clusterEnd == c.size) {
      EXPECT_EQ(state.syncs, syncsBefore) << "nothing to do on a cluster boundary";
      continue;
    }
    uint64_t covered = 0;
    for (const auto& [start, extent] : state.extents) {
      if (start < c.size) continue;
      ASSERT_EQ(extent.history.size(), 3u);
      EXPECT_TRUE(stepHolds(volume, start, extent, 0, 0x00));
      EXPECT_TRUE(stepHolds(volume, start, extent, 1, 0xFF));
      EXPECT_TRUE(stepHolds(volume, start, extent, 2, 0x55));
      EXPECT_LT(extent.history[0].syncs, extent.history[1].syncs);
      EXPECT_LT(extent.history[1].syncs, extent.history[2].syncs);
      covered += extent.end - start;
    }
    EXPECT_EQ(covered, clusterEnd - c.size) << "the whole rest of the cluster";
  }
}

}  // namespace
}  // namespace nullvane
