#include "engine/pass_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/engine/engine_doubles.h"

namespace nullvane {
namespace {

using test::FakeVolume;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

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

// A clock that moves on by `step` whenever it is read; a run reads it at its
// start and at its end, so every run takes `step`.
PassWriter::TimeSource steppingClock(std::chrono::nanoseconds step) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now, step] {
    *now += step;
    return *now;
  };
}

TEST(PassWriterTest, TheNextRunTakesAboutASecondPerPassWithinItsBounds) {
  constexpr size_t kKiB = size_t{1} << 10;
  struct Case {
    size_t runBytes;
    size_t passes;
    std::chrono::nanoseconds elapsed;
    size_t next;
  };
  const Case cases[] = {
      {256 * kKiB, 1, 1s, 256 * kKiB},      // on target: stays
      {256 * kKiB, 1, 1ms, 1 * kMiB},       // would fit 250 MiB: at most four times
      {8 * kMiB, 8, 80ms, 32 * kMiB},
      {8 * kMiB, 2, 0ns, 32 * kMiB},        // no time seen: grows
      {8 * kMiB, 35, 17500ms, 16 * kMiB},   // half a second per pass: twice the size
      {512 * kMiB, 8, 80ms, 1024 * kMiB},   // the largest
      {1024 * kMiB, 2, 20ms, 1024 * kMiB},
      {64 * kMiB, 4, 8s, 32 * kMiB},        // two seconds per pass: halves
      {1 * kMiB, 1, 3s, 320 * kKiB},        // 341.3 KiB, down to whole steps
      {256 * kKiB, 5, 50s, 64 * kKiB},      // never below the smallest run
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PassWriter::nextRunBytes(c.runBytes, c.passes, c.elapsed), c.next)
        << c.runBytes / kKiB << " KiB, " << c.passes << " passes in " << c.elapsed.count() << " ns";
  }
}

TEST(PassWriterTest, RunsGrowOnAFastVolumeShrinkOnASlowOneAndKeepEveryPassInOrder) {
  struct Case {
    size_t passes;
    std::chrono::nanoseconds runTime;
    std::vector<size_t> runKiB;  // the sizes of successive whole runs
  };
  const Case cases[] = {
      {3, 30ms, {256, 1024, 4096, 16384, 65536}},
      {2, 20ms, {256, 1024}},  // still growing when the short run comes
      {3, 9s, {256, 64, 64}},  // three seconds a pass: as small as runs get
      {1, 1s, {256, 256, 256}},
      {1, 1ms, {256, 1024, 4096}},
  };
  for (const Case& c : cases) {
    FakeVolume::Config config;
    config.available = int64_t{1} << 30;
    config.recordContent = c.passes > 1;
    FakeVolume volume(config);
    Opened o = openFile(volume);
    std::vector<uint8_t> values;
    for (size_t k = 0; k < c.passes; ++k) values.push_back(static_cast<uint8_t>(0x11 * (k + 1)));
    std::vector<PassBuffer> passes;
    for (uint8_t v : values) passes.push_back(constants({v})[0]);
    PassWriter writer(passes, 1024, steppingClock(c.runTime));
    uint64_t offset = 0;
    for (size_t i = 0; i < c.runKiB.size(); ++i) {
      ASSERT_EQ(static_cast<uint64_t>(writer.runBlocks()), c.runKiB[i]) << "run " << i + 1;
      const RunResult run = writer.writeRun(*o.file, offset, writer.runBlocks());
      ASSERT_FALSE(run.failed);
      offset = run.fileSize;
    }
    // A file's last, short run tells nothing about the volume's pace.
    const int64_t before = writer.runBlocks();
    writer.writeRun(*o.file, offset, 1);
    EXPECT_EQ(writer.runBlocks(), before);
    const auto& state = volume.files.at("f");
    EXPECT_EQ(state.syncs, (c.passes - 1) * (c.runKiB.size() + 1)) << "one sync before every pass but a run's first";
    for (const auto& [start, extent] : state.extents) {
      ASSERT_EQ(extent.history.size(), c.passes) << start;
      for (size_t k = 0; k < c.passes; ++k) EXPECT_TRUE(stepHolds(volume, start, extent, k, values[k]));
    }
    test::expectEachPassSyncedBeforeTheNext(state.extents);
  }
}

// Stops the run at its `stopAt`-th question and records what it was told.
class StoppingObserver final : public RunObserver {
 public:
  explicit StoppingObserver(int stopAt) : stopAt_(stopAt) {}
  bool stopWanted() override { return ++asked_ >= stopAt_; }
  void passWritten(size_t pass, size_t passes, int64_t blocks) override {
    told.push_back({pass, passes, blocks});
  }
  struct Told {
    size_t pass;
    size_t passes;
    int64_t blocks;
    bool operator==(const Told&) const = default;
  };
  std::vector<Told> told;

 private:
  int stopAt_;
  int asked_ = 0;
};

TEST(PassWriterTest, AStopIsSeenAfterTheWriteInProgressAndSkipsTheRunsLaterPasses) {
  // A run of 4 MiB in writes of 1 MiB, three passes. The writer asks before
  // every write and once more after each pass, before its sync.
  struct Case {
    int stopAt;
    uint64_t fileSize;               // pass 1 reached this far
    std::vector<size_t> histories;   // passes that reached each MiB
    size_t told;                     // passes reported
    uint64_t syncs;
  };
  const Case cases[] = {
      {1, 0, {}, 0, 0},                          // before the run's first write
      {2, 1 * kMiB, {1}, 0, 0},                  // after pass 1's first write
      {4, 3 * kMiB, {1, 1, 1}, 0, 0},
      {5, 4 * kMiB, {1, 1, 1, 1}, 1, 0},         // after pass 1, before its sync
      {8, 4 * kMiB, {2, 2, 1, 1}, 1, 1},         // in pass 2
      {12, 4 * kMiB, {3, 2, 2, 2}, 2, 2},        // after pass 3's first write
  };
  for (const Case& c : cases) {
    FakeVolume volume({});
    Opened o = openFile(volume);
    PassWriter writer(constants({0x00, 0xFF, 0x11}), 1024, steppingClock(1ms));
    const int64_t runBlocks = writer.runBlocks();
    StoppingObserver observer(c.stopAt);
    const RunResult run = writer.writeRun(*o.file, 0, 4096, &observer);
    EXPECT_TRUE(run.stopped) << "stop at " << c.stopAt;
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.fileSize, c.fileSize) << "stop at " << c.stopAt;
    EXPECT_EQ(run.blocks, static_cast<int64_t>(c.fileSize / 1024));
    const auto& state = volume.files.at("f");
    EXPECT_EQ(state.size, c.fileSize);
    EXPECT_EQ(state.syncs, c.syncs) << "stop at " << c.stopAt;
    std::vector<size_t> histories;
    for (const auto& [start, extent] : state.extents) {
      for (uint64_t at = start; at < extent.end; at += kMiB) histories.push_back(extent.history.size());
    }
    EXPECT_EQ(histories, c.histories) << "stop at " << c.stopAt;
    ASSERT_EQ(observer.told.size(), c.told);
    for (size_t k = 0; k < c.told; ++k) {
      EXPECT_EQ(observer.told[k], (StoppingObserver::Told{k, 3, 4096}));
    }
    test::expectEachPassSyncedBeforeTheNext(state.extents);
    EXPECT_EQ(writer.runBlocks(), runBlocks) << "a stopped run sets no pace";
  }
}

TEST(PassWriterTest, EveryPassButTheLastIsToldWithTheRunsPositions) {
  FakeVolume volume({});
  Opened o = openFile(volume);
  PassWriter writer(constants({0x00, 0xFF, 0x55, 0xAA, 0x00}), 1024);
  StoppingObserver observer(1 << 30);
  const RunResult run = writer.writeRun(*o.file, 0, 300, &observer);
  EXPECT_FALSE(run.stopped);
  EXPECT_EQ(run.blocks, 300);
  std::vector<StoppingObserver::Told> expected;
  for (size_t k = 0; k < 4; ++k) expected.push_back({k, 5, 300});
  EXPECT_EQ(observer.told, expected);
}

// Records the ranges the last pass is told to cover, and how many passes
// the volume holds there at that moment.
class LastPassObserver final : public RunObserver {
 public:
  LastPassObserver(const FakeVolume& volume, int stopAt) : volume_(volume), stopAt_(stopAt) {}
  bool stopWanted() override { return ++asked_ >= stopAt_; }
  void passWritten(size_t, size_t, int64_t) override {}
  void lastPassWritten(FillFile&, uint64_t from, uint64_t to) override {
    size_t fewest = SIZE_MAX;
    for (const auto& [start, extent] : volume_.files.at("f").extents) {
      if (start < to && extent.end > from) fewest = std::min(fewest, extent.history.size());
    }
    told.push_back({from, to, fewest});
  }
  struct Told {
    uint64_t from;
    uint64_t to;
    size_t passesThere;  // the fewest passes any byte of the range had
  };
  std::vector<Told> told;

 private:
  const FakeVolume& volume_;
  int stopAt_;
  int asked_ = 0;
};

TEST(PassWriterTest, TheLastPassIsToldAsItGoesInWholeBlocksThatKeepIt) {
  struct Case {
    const char* name;
    size_t passes;
    uint32_t block;
    int64_t blocks;
    int64_t available;              // of the volume
    std::optional<test::WriteFault> fault;
    int stopAt;                     // the writer's question that sees a stop
  };
  const Case cases[] = {
      {"one pass", 1, 1024, 4096 + 3, 64 << 20, std::nullopt, 1 << 30},
      {"three passes", 3, 1024, 4096, 64 << 20, std::nullopt, 1 << 30},
      // Writes of 1 MiB end within a block: the rest of it is told with the next.
      {"a block size that splits the writes", 2, 1000, 3000, 64 << 20, std::nullopt, 1 << 30},
      // Pass 2 of 2 fails within a block: the block holds only pass 1.
      {"a failure in the last pass", 2, 1024, 4096, 64 << 20, test::WriteFault{"f", (2 << 20) + 1500, EIO, uint8_t{0xFF}},
       1 << 30},
      {"a full volume", 1, 1024, 4096, (3 << 20) + 5 * 1024 + 100, std::nullopt, 1 << 30},
      {"a stop in the only pass", 1, 1024, 4096, 64 << 20, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolume::Config config;
    config.available = c.available;
    config.blockSize = c.block;
    FakeVolume volume(config);
    if (c.fault) volume.faults.push_back(*c.fault);
    Opened o = openFile(volume);
    std::vector<PassBuffer> passes = constants({0x00, 0xFF, 0x11});
    passes.resize(c.passes);
    PassWriter writer(passes, c.block);
    LastPassObserver observer(volume, c.stopAt);
    const RunResult run = writer.writeRun(*o.file, 0, c.blocks, &observer);
    ASSERT_FALSE(observer.told.empty());
    uint64_t next = 0;
    for (const auto& t : observer.told) {
      EXPECT_EQ(t.from, next) << "in order, without gaps";
      EXPECT_GT(t.to, t.from);
      EXPECT_EQ(t.to % c.block, 0u) << "whole blocks";
      EXPECT_EQ(t.passesThere, c.passes) << t.from << ".." << t.to << " told before the last pass was there";
      next = t.to;
    }
    EXPECT_EQ(next, static_cast<uint64_t>(run.blocks) * c.block) << "the run's positions, no more, no less";
  }
}

TEST(PassWriterTest, AFailedSyncEndsTheRunBeforeTheNextPassCoversIt) {
  // 3 passes over a whole, quick run; the sync after pass `failing` fails.
  for (const uint64_t failing : {uint64_t{1}, uint64_t{2}}) {
    FakeVolume volume({});
    volume.failSyncNumber = failing;
    Opened o = openFile(volume);
    PassWriter writer(constants({0x00, 0xFF, 0x11}), 1024, steppingClock(1ms));
    const int64_t runBlocks = writer.runBlocks();
    const RunResult run = writer.writeRun(*o.file, 0, runBlocks);
    EXPECT_TRUE(run.failed);
    EXPECT_TRUE(run.blockFailed);
    EXPECT_EQ(run.error, EIO);
    EXPECT_EQ(run.blocks, 0) << "no position is known to hold every pass";
    EXPECT_EQ(run.fileSize, 1024u) << "the run's first block ends the fill";
    const auto& state = volume.files.at("f");
    EXPECT_EQ(state.size, 1024u);
    EXPECT_EQ(volume.syncCalls, failing) << "nothing is written or synced after the failure";
    for (const auto& [start, extent] : state.extents) {
      EXPECT_EQ(extent.history.size(), failing) << start;
    }
    test::expectEachPassSyncedBeforeTheNext(state.extents);
    EXPECT_EQ(writer.runBlocks(), runBlocks) << "a failed run sets no pace";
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
    const RunResult run = writer.writeRun(*o.file, 0, static_cast<int64_t>((4 << 20) / c.block));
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
  // What each pass wrote: pass 1 the whole run, pass 2 up to the failure,
  // pass 3 the positions pass 2 completed.
  ASSERT_EQ(run.passBytes.size(), 3u);
  EXPECT_EQ(run.passBytes[0], 100u * 1024);
  EXPECT_GE(run.passBytes[1], 5u * 1024);
  EXPECT_LT(run.passBytes[1], 6u * 1024);
  EXPECT_EQ(run.passBytes[2], 5u * 1024);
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

// Takes every write whole and keeps where it fell and what it held.
class RecordingFile final : public FillFile {
 public:
  struct Write {
    uint64_t offset;
    size_t length;
    uint8_t first;  // the pass's byte
  };
  std::vector<Write> writes;

  int64_t writeAt(uint64_t offset, const void* data, size_t length) override {
    writes.push_back({offset, length, *static_cast<const uint8_t*>(data)});
    size_ = std::max<uint64_t>(size_, offset + length);
    return static_cast<int64_t>(length);
  }
  bool sync() override { return true; }
  int64_t readBack(uint64_t, void*, size_t) override { return -EIO; }
  bool truncate(uint64_t size) override {
    size_ = size;
    return true;
  }
  uint64_t size() const override { return size_; }
  bool setAttributes(uint32_t) override { return true; }
  uint32_t clusterSize() const override { return 4096; }
  bool close() override { return true; }

 private:
  uint64_t size_ = 0;
};

// Runs grow in steps smaller than a write, so most start inside one; the
// writes still fall on whole multiples of the write size in the file, which
// a backend that gathers data in buffers of that size (or writes with
// O_DIRECT) can send on without copying it.
TEST(PassWriterTest, WritesFallOnMultiplesOfTheWriteSizeWhereverARunStarts) {
  constexpr uint64_t kWrite = PassWriter::kWriteBytes;
  struct Case {
    uint32_t blockSize;
    uint64_t offset;  // the run's start
    uint64_t bytes;   // the run's length
    size_t passes;
  };
  const Case cases[] = {
      {1024, 0, 3 * kWrite, 1},
      {1024, 256 << 10, 3 * kWrite, 1},                 // after the first run of a fill
      {1024, 256 << 10, 2 * kWrite + (64 << 10), 3},  // ends inside a write as well
      {64, 64 << 10, kWrite + (128 << 10), 2},
      {1024, 5 * kWrite - (64 << 10), 64 << 10, 2},   // within one write
      {1024, 7 * kWrite, 4 * kWrite, 35},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> values;
    for (size_t k = 0; k < c.passes; ++k) values.push_back(static_cast<uint8_t>(k + 1));
    std::vector<PassBuffer> passes;
    for (uint8_t v : values) passes.push_back(constants({v})[0]);
    PassWriter writer(passes, c.blockSize);
    RecordingFile file;
    const RunResult run = writer.writeRun(file, c.offset, static_cast<int64_t>(c.bytes / c.blockSize));
    ASSERT_FALSE(run.failed);
    ASSERT_EQ(run.blocks, static_cast<int64_t>(c.bytes / c.blockSize));
    const std::string where = std::to_string(c.offset) + "+" + std::to_string(c.bytes) + ", B=" +
                              std::to_string(c.blockSize) + ", " + std::to_string(c.passes) + " passes";
    // Pass after pass, each covering the run from its start to its end
    // without a gap.
    size_t pass = 0;
    uint64_t at = c.offset;
    for (const RecordingFile::Write& w : file.writes) {
      if (at == c.offset + c.bytes) {
        ++pass;
        at = c.offset;
      }
      ASSERT_LT(pass, c.passes) << where;
      EXPECT_EQ(w.first, values[pass]) << where;
      EXPECT_EQ(w.offset, at) << where << ", pass " << pass + 1;
      const uint64_t end = w.offset + w.length;
      EXPECT_EQ(w.offset / kWrite, (end - 1) / kWrite) << where << ": a write across " << (end - 1) / kWrite * kWrite;
      // Only a run's own ends cut a write short of the next multiple.
      if (w.offset != c.offset && end != c.offset + c.bytes) {
        EXPECT_EQ(w.length, kWrite) << where;
      }
      at = end;
    }
    EXPECT_EQ(pass + 1, c.passes) << where;
    EXPECT_EQ(at, c.offset + c.bytes) << where;
  }
}

}  // namespace
}  // namespace nullvane

namespace nullvane {
namespace {

// Keeps what was written, byte for byte.
class MemoryFile final : public FillFile {
 public:
  std::vector<uint8_t> bytes;
  int64_t writeAt(uint64_t offset, const void* data, size_t length) override {
    if (bytes.size() < offset + length) bytes.resize(offset + length);
    std::memcpy(bytes.data() + offset, data, length);
    return static_cast<int64_t>(length);
  }
  bool sync() override { return true; }
  int64_t readBack(uint64_t, void*, size_t) override { return -EIO; }
  bool truncate(uint64_t size) override {
    bytes.resize(size);
    return true;
  }
  uint64_t size() const override { return bytes.size(); }
  bool setAttributes(uint32_t) override { return true; }
  uint32_t clusterSize() const override { return 4096; }
  bool close() override { return true; }
};

// What the file holds after each pass but the last.
class PassSnapshots final : public RunObserver {
 public:
  explicit PassSnapshots(const MemoryFile& file) : file_(file) {}
  bool stopWanted() override { return false; }
  void passWritten(size_t, size_t, int64_t) override { snapshots.push_back(file_.bytes); }
  std::vector<std::vector<uint8_t>> snapshots;

 private:
  const MemoryFile& file_;
};

// DoD 5220.22-M(E) with fresh random data: a stream, its complement, then a
// stream of its own; each fill file has streams of its own.
TEST(PassWriterTest, FreshPassesWriteTheirStreamsAndAComplementInvertsItsSource) {
  const auto stream = std::make_shared<const RandomStream>(RandomStream::Key{3});
  const std::vector<PassBuffer> passes(3);  // their repeated buffers go unused
  PassWriter writer(passes, 1024);
  writer.useFreshRandom(stream, {{true, 0, false}, {true, 0, true}, {true, 2, false}});
  constexpr uint64_t kBytes = 3 * PassWriter::kWriteBytes + 4096;
  for (uint64_t fileNumber : {uint64_t{1}, uint64_t{2}}) {
    MemoryFile file;
    PassSnapshots seen(file);
    writer.beginFile(fileNumber);
    const RunResult run = writer.writeRun(file, 0, static_cast<int64_t>(kBytes / 1024), &seen);
    ASSERT_FALSE(run.failed);
    ASSERT_EQ(seen.snapshots.size(), 2u);
    std::vector<uint8_t> expected(kBytes);
    ASSERT_TRUE(stream->fill(RandomStream::streamId(fileNumber, 0), 0, expected.data(), expected.size()));
    EXPECT_EQ(seen.snapshots[0], expected) << "pass 1 of file " << fileNumber;
    for (auto& b : expected) b = static_cast<uint8_t>(~b);
    EXPECT_EQ(seen.snapshots[1], expected) << "pass 2 of file " << fileNumber;
    ASSERT_TRUE(stream->fill(RandomStream::streamId(fileNumber, 2), 0, expected.data(), expected.size()));
    EXPECT_EQ(file.bytes, expected) << "pass 3 of file " << fileNumber;
  }
}

}  // namespace
}  // namespace nullvane
