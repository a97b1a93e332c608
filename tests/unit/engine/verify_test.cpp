// The read-back of the last pass: what the job logs and counts when the
// medium returns what was written, other bytes, or nothing at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "engine/verify_pass.h"
#include "engine/wiper_u.h"
#include "tests/unit/engine/engine_doubles.h"

namespace nullvane {
namespace {

using test::FakeVolume;
using test::JobRig;

FakeVolume::Config volumeOf(int64_t available) {
  FakeVolume::Config c;
  c.available = available;
  return c;
}

struct JobRun {
  std::vector<std::string> warnings;
  std::vector<std::string> lines;
  std::shared_ptr<WipeOutcome> outcome = std::make_shared<WipeOutcome>();
};

JobRun runVerified(JobRig& rig, int pattern, bool verify = true) {
  JobRun run;
  auto job = rig.makeJob(pattern);
  job->FVerifyLastPass = verify;
  job->SetOutcome(run.outcome);
  EXPECT_TRUE(rig.window.runJob(std::move(job)));
  for (const auto& line : rig.window.log) {
    run.lines.push_back(line.text);
    if (line.icon == 1) run.warnings.push_back(line.text);
  }
  return run;
}

TEST(VerifyLastPass, ReadsBackEveryByteOfTheFillAfterItWasSyncedAndSaysSo) {
  for (int pattern : {0, 1, 5}) {
    SCOPED_TRACE(pattern);
    JobRig rig(volumeOf(20 << 20));
    const JobRun run = runVerified(rig, pattern);
    EXPECT_TRUE(run.warnings.empty()) << ::testing::PrintToString(run.warnings);
    EXPECT_EQ(run.outcome->bytesVerified, run.outcome->bytesPerPass);
    EXPECT_EQ(run.outcome->bytesPerPass, static_cast<uint64_t>(20 << 20));
    EXPECT_EQ(rig.volume->readBackBytes, run.outcome->bytesVerified);
    EXPECT_GT(rig.volume->syncsAtLastReadBack, 0u) << "read back before any sync";
    const std::string totals = "Verified " + std::to_string(20 << 20) + " bytes of drive E: against the last pass; all matched.";
    // The line comes at the end of the job, before the elapsed time.
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[run.lines.size() - 3], totals);
  }
}

TEST(VerifyLastPass, OffReadsNothingAndLogsNoTotals) {
  JobRig rig(volumeOf(4 << 20));
  const JobRun run = runVerified(rig, 1, false);
  EXPECT_EQ(rig.volume->readBackBytes, 0u);
  for (const auto& line : run.lines) EXPECT_EQ(line.rfind("Verified ", 0), std::string::npos) << line;
}

TEST(VerifyLastPass, BytesTheMediumAlteredAreAWarningWithTheirOffsetAndCount) {
  JobRig rig(volumeOf(20 << 20));
  // 3000 bytes from 9 MiB + 100 of the first fill file come back inverted.
  const uint64_t from = (9u << 20) + 100;
  const uint64_t count = 3000;
  rig.volume->alterRead = [&](const std::string& path, uint64_t offset, uint8_t* data, size_t length) {
    if (path != "$nullvane/tmp0001") return;
    for (uint64_t at = std::max(offset, from); at < std::min<uint64_t>(offset + length, from + count); ++at) {
      data[at - offset] = static_cast<uint8_t>(~data[at - offset]);
    }
  };
  const JobRun run = runVerified(rig, 5);  // leaves 0xAA: every inverted byte differs
  ASSERT_EQ(run.warnings.size(), 3u) << ::testing::PrintToString(run.warnings);
  EXPECT_EQ(run.warnings[0], "Verifying drive E: failed: 3000 bytes at offset " + std::to_string(from) +
                                 " of E:\\$nullvane\\tmp0001 read back other than the last pass wrote.");
  EXPECT_EQ(run.warnings[1], "Verified " + std::to_string(20 << 20) +
                                 " bytes of drive E: against the last pass; 3000 bytes differed.");
  EXPECT_EQ(run.warnings[2], "Wipe failed: the free space of E: did not all read back as erased.");
  EXPECT_EQ(run.lines.back(), run.warnings[2]) << "the job's last line";
  EXPECT_EQ(wipeResult(run.outcome.get(), false), WipeResult::Failed);
  EXPECT_EQ(run.outcome->bytesDiffering, count);
  EXPECT_EQ(run.outcome->warnings, run.warnings);
}

TEST(VerifyLastPass, ARangeThatCannotBeReadIsAWarningAndTheRestIsStillChecked) {
  JobRig rig(volumeOf(20 << 20));
  rig.volume->failReadFrom = 12u << 20;
  const JobRun run = runVerified(rig, 0);
  ASSERT_EQ(run.warnings.size(), 3u) << ::testing::PrintToString(run.warnings);
  EXPECT_EQ(run.lines.back(), "Wipe failed: the free space of E: did not all read back as erased.");
  EXPECT_TRUE(std::regex_match(run.warnings[0],
                               std::regex(R"(Verifying drive E: failed: \d+ bytes at offset 12582912 of E:\\\$nullvane\\tmp0001 could not be read back \(Input/output error\)\.)")))
      << run.warnings[0];
  EXPECT_EQ(run.outcome->bytesVerified, uint64_t{12} << 20);
  EXPECT_EQ(run.outcome->bytesUnreadable, uint64_t{8} << 20);
  EXPECT_NE(run.warnings[1].find("8388608 bytes could not be read back"), std::string::npos) << run.warnings[1];
}

TEST(LastPassVerifierTest, JoinsNearbyDifferencesIntoOneRangeAndKeepsDistantOnesApart) {
  test::FakeVolume volume(volumeOf(8 << 20));
  auto files = volume.open();
  auto file = files->createFile("f");
  ASSERT_NE(file, nullptr);
  PassBuffer pass{};
  pass.fill(0x11);
  std::vector<uint8_t> block(1 << 20, 0x11);
  for (uint64_t at = 0; at < (4u << 20); at += block.size()) ASSERT_EQ(file->writeAt(at, block.data(), block.size()), 1 << 20);
  volume.alterRead = [](const std::string&, uint64_t offset, uint8_t* data, size_t length) {
    for (uint64_t bad : {uint64_t{1000}, uint64_t{1002}, uint64_t{3000}, uint64_t{3u << 20}}) {
      if (bad >= offset && bad < offset + length) data[bad - offset] = 0x22;
    }
  };
  LastPassVerifier verifier(pass, 1024);
  auto problems = verifier.written(*file, 0, 4u << 20);
  auto rest = verifier.finishFile(*file);
  problems.insert(problems.end(), rest.begin(), rest.end());
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].offset, 1000u);
  EXPECT_EQ(problems[0].count, 2001u);  // 1000..3000, a few KiB apart at most
  EXPECT_EQ(problems[1].offset, uint64_t{3} << 20);
  EXPECT_EQ(problems[1].count, 1u);
  EXPECT_EQ(verifier.totals().differing, 4u);
  EXPECT_EQ(verifier.totals().verified, uint64_t{4} << 20);
}

// A fill file whose pieces lie out of order in an image file the test
// makes, so the verifier reads the device itself, as it does on the offline
// backends; the test alters the image behind the file's back.
class MappedFillFile final : public FillFile {
 public:
  MappedFillFile(std::string image, std::vector<MediumExtent> map) : image_(std::move(image)), map_(std::move(map)) {}
  int64_t writeAt(uint64_t offset, const void* data, size_t length) override {
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (const MediumExtent& e : map_) {
      const uint64_t from = std::max(offset, e.fileOffset);
      const uint64_t to = std::min(offset + length, e.fileOffset + e.length);
      if (from < to && ::pwrite(fd, bytes + (from - offset), to - from,
                                static_cast<off_t>(e.deviceOffset + (from - e.fileOffset))) != static_cast<ssize_t>(to - from)) {
        ::close(fd);
        return -EIO;
      }
    }
    ::close(fd);
    size_ = std::max<uint64_t>(size_, offset + length);
    return static_cast<int64_t>(length);
  }
  bool sync() override { return true; }
  int64_t readBack(uint64_t, void*, size_t) override {
    ++fileReadBacks;
    return -EIO;
  }
  std::string mediumPath() const override { return image_; }
  std::optional<std::vector<MediumExtent>> mediumExtents(uint64_t offset, uint64_t length) override {
    std::vector<MediumExtent> out;
    for (const MediumExtent& e : map_) {
      const uint64_t from = std::max(offset, e.fileOffset);
      const uint64_t to = std::min(offset + length, e.fileOffset + e.length);
      if (from < to) out.push_back({from, e.deviceOffset + (from - e.fileOffset), to - from});
    }
    return out;
  }
  bool truncate(uint64_t size) override {
    size_ = size;
    return true;
  }
  uint64_t size() const override { return size_; }
  bool setAttributes(uint32_t) override { return true; }
  uint32_t clusterSize() const override { return 4096; }
  bool close() override { return true; }

  int fileReadBacks = 0;

 private:
  std::string image_;
  std::vector<MediumExtent> map_;
  uint64_t size_ = 0;
};

// A folder of the test's own under /tmp, removed however the case ends.
class TempDir {
 public:
  TempDir() {
    if (mkdtemp(path_) == nullptr) path_[0] = '\0';
  }
  ~TempDir() {
    if (path_[0] != '\0') std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool made() const { return path_[0] != '\0'; }
  std::string path() const { return path_; }

 private:
  char path_[32] = "/tmp/nullvane-verify-XXXXXX";
};

// A last pass whose every byte differs from its neighbours, and `size` bytes
// of it laid end to end, as the fill writes it.
PassBuffer patternedPass(uint8_t seed, unsigned step) {
  PassBuffer pass{};
  for (size_t i = 0; i < pass.size(); ++i) pass[i] = static_cast<uint8_t>(seed ^ (i * step));
  return pass;
}

std::vector<uint8_t> passRepeated(const PassBuffer& pass, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = pass[i % pass.size()];
  return bytes;
}

// An image file of `size` bytes that reads as zeros.
bool makeEmptyImage(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  return ::close(fd) == 0 && sized;
}

std::string describe(const std::vector<VerifyProblem>& problems) {
  std::string text;
  for (const VerifyProblem& p : problems) {
    text += (p.kind == VerifyProblem::Kind::Differs ? "differs " : "unreadable ") + std::to_string(p.offset) + "+" +
            std::to_string(p.count) + " errno " + std::to_string(p.error) + " at " +
            (p.deviceOffset ? std::to_string(*p.deviceOffset) : std::string("?")) + "\n";
  }
  return text;
}

// Turns `count` bytes of the image at `offset` into their complement: the
// medium no longer holds what was written there.
void invertBytes(int fd, uint64_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  ASSERT_EQ(::pread(fd, bytes.data(), count, static_cast<off_t>(offset)), static_cast<ssize_t>(count));
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(~b);
  ASSERT_EQ(::pwrite(fd, bytes.data(), count, static_cast<off_t>(offset)), static_cast<ssize_t>(count));
}

// Each problem is the one expected: its kind, place, size and error.
void expectProblems(const std::vector<VerifyProblem>& problems, const std::vector<VerifyProblem>& expected) {
  ASSERT_EQ(problems.size(), expected.size()) << describe(problems);
  for (size_t i = 0; i < problems.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(problems[i].kind, expected[i].kind);
    EXPECT_EQ(problems[i].offset, expected[i].offset);
    EXPECT_EQ(problems[i].count, expected[i].count);
    EXPECT_EQ(problems[i].error, expected[i].error);
    EXPECT_EQ(problems[i].deviceOffset, expected[i].deviceOffset);
  }
}

struct DeviceCase {
  const char* name;
  std::vector<std::pair<uint64_t, size_t>> altered;  // device offset, count: bytes the image returns inverted
  uint64_t imageBytes;                               // the image ends early: what lies past it cannot be read
  std::vector<VerifyProblem> expected;
};

TEST(LastPassVerifierTest, ReadsThePiecesOfTheFileFromTheDeviceAndNamesWhereTheyLie) {
  // 12 MiB of file in three 4 MiB pieces, stored on the image in the order
  // second, first, third: file offset 0 lies at 4 MiB, 4 MiB at 0, 8 MiB at 8 MiB.
  constexpr uint64_t M = 1u << 20;
  const std::vector<MediumExtent> map{{0, 4 * M, 4 * M}, {4 * M, 0, 4 * M}, {8 * M, 8 * M, 4 * M}};
  using K = VerifyProblem::Kind;
  const std::vector<DeviceCase> cases{
      {"all match", {}, 12 * M, {}},
      {"bytes in one piece", {{4 * M + 100, 3000}}, 12 * M, {{K::Differs, 100, 3000, 0, 4 * M + 100}}},
      // Contiguous in the file, apart on the device: two ranges, each named where it lies.
      {"across two pieces", {{8 * M - 10, 10}, {0, 20}}, 12 * M,
       {{K::Differs, 4 * M - 10, 10, 0, 8 * M - 10}, {K::Differs, 4 * M, 20, 0, 0}}},
      {"the piece that lies first on the device", {{5, 1}}, 12 * M, {{K::Differs, 4 * M + 5, 1, 0, 5}}},
      // The image is cut short within the last piece of the file.
      {"a piece past the image's end", {}, 10 * M, {{K::Unreadable, 8 * M, 4 * M, EIO, 8 * M}}},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    ASSERT_TRUE(dir.made());
    const std::string image = dir.path() + "/drive.img";
    ASSERT_TRUE(makeEmptyImage(image, 12 * M));
    MappedFillFile file(image, map);
    const PassBuffer pass = patternedPass(0x5A, 7);
    const uint32_t block = static_cast<uint32_t>(pass.size());
    const std::vector<uint8_t> run = passRepeated(pass, M);
    LastPassVerifier verifier(pass, block);
    std::vector<VerifyProblem> problems;
    for (uint64_t at = 0; at < 12 * M; at += M) {
      ASSERT_EQ(file.writeAt(at, run.data(), run.size()), static_cast<int64_t>(M));
      // The image changes behind the file: the medium no longer holds what was written.
      if (at + M == 12 * M) {
        const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        for (const auto& [offset, count] : c.altered) invertBytes(fd, offset, count);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.imageBytes)), 0);
        ::close(fd);
      }
      auto found = verifier.written(file, at, at + M);
      problems.insert(problems.end(), found.begin(), found.end());
    }
    auto rest = verifier.finishFile(file);
    problems.insert(problems.end(), rest.begin(), rest.end());
    EXPECT_EQ(file.fileReadBacks, 0) << "read through the file, not the device";
    expectProblems(problems, c.expected);
    uint64_t unreadable = 0;
    uint64_t differing = 0;
    for (const auto& p : c.expected) (p.kind == K::Unreadable ? unreadable : differing) += p.count;
    EXPECT_EQ(verifier.totals().unreadable, unreadable);
    EXPECT_EQ(verifier.totals().differing, differing);
    EXPECT_EQ(verifier.totals().verified, 12 * M - unreadable);
  }
}

struct OverlapCase {
  const char* name;
  std::vector<std::pair<uint64_t, size_t>> altered;  // device offset, count: altered before it is handed over
  std::vector<VerifyProblem> expected;
  size_t foundWhileWriting;  // of `expected`, those a read-back during the run has already brought
};

TEST(LastPassVerifierTest, ReadsTheLastPassBackWhileTheRunGoesOnAndStillCatchesWhatChangedBeforeTheRead) {
  // One run of 12 MiB, handed over a MiB at a time as its last pass is
  // written, in batches of 2 MiB; the file's pieces lie as in the test above.
  // The run's end then hands over the whole run again, as the fill does.
  constexpr uint64_t M = 1u << 20;
  const std::vector<MediumExtent> map{{0, 4 * M, 4 * M}, {4 * M, 0, 4 * M}, {8 * M, 8 * M, 4 * M}};
  using K = VerifyProblem::Kind;
  const std::vector<OverlapCase> cases{
      {"all match", {}, {}, 0},
      // The first batch is read while the run goes on: the read of the
      // second waits for it, and brings what it found.
      {"the first batch", {{4 * M + 7, 10}}, {{K::Differs, 7, 10, 0, 4 * M + 7}}, 1},
      // Batches end where the file's pieces do not: a batch across two
      // pieces names each range where it lies.
      {"across two pieces and two batches", {{8 * M - 3, 3}, {0, 5}}, {{K::Differs, 4 * M - 3, 3, 0, 8 * M - 3}, {K::Differs, 4 * M, 5, 0, 0}}, 2},
      // The last batch is read once the file ends.
      {"the last batch", {{12 * M - 1, 1}}, {{K::Differs, 12 * M - 1, 1, 0, 12 * M - 1}}, 0},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    ASSERT_TRUE(dir.made());
    const std::string image = dir.path() + "/drive.img";
    ASSERT_TRUE(makeEmptyImage(image, 12 * M));
    MappedFillFile file(image, map);
    const PassBuffer pass = patternedPass(0xC3, 13);
    const uint32_t block = static_cast<uint32_t>(pass.size());
    const std::vector<uint8_t> bytes = passRepeated(pass, M);
    LastPassVerifier verifier(pass, block, 2 * M);
    std::vector<VerifyProblem> problems;
    for (uint64_t at = 0; at < 12 * M; at += M) {
      ASSERT_EQ(file.writeAt(at, bytes.data(), bytes.size()), static_cast<int64_t>(M));
      // The image changes behind the file once the bytes are written and
      // before the verifier is told of them: the medium no longer holds
      // what was written there.
      const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      for (const auto& [offset, count] : c.altered) {
        const auto piece = std::find_if(map.begin(), map.end(), [&](const MediumExtent& e) {
          return offset >= e.deviceOffset && offset < e.deviceOffset + e.length;
        });
        ASSERT_NE(piece, map.end());
        const uint64_t inFile = piece->fileOffset + (offset - piece->deviceOffset);
        if (inFile < at || inFile >= at + M) continue;
        invertBytes(fd, offset, count);
      }
      ::close(fd);
      auto found = verifier.writing(file, at, at + M);
      problems.insert(problems.end(), found.begin(), found.end());
    }
    const size_t whileWriting = problems.size();
    auto found = verifier.written(file, 0, 12 * M);
    problems.insert(problems.end(), found.begin(), found.end());
    found = verifier.finishFile(file);
    problems.insert(problems.end(), found.begin(), found.end());
    EXPECT_EQ(whileWriting, c.foundWhileWriting) << describe(problems);
    EXPECT_EQ(file.fileReadBacks, 0) << "read through the file, not the device";
    expectProblems(problems, c.expected);
    uint64_t differing = 0;
    for (const VerifyProblem& p : c.expected) differing += p.count;
    // Every byte once: the run's end adds nothing the run had handed over.
    EXPECT_EQ(verifier.totals().verified, 12 * M);
    EXPECT_EQ(verifier.totals().differing, differing);
    EXPECT_EQ(verifier.totals().unreadable, 0u);
  }
}

TEST(LastPassVerifierTest, AFileReadBackThroughItselfWaitsForTheRunsEnd) {
  // Without a device of its own a batch costs a sync of the whole file:
  // what is handed over while the run goes on is read at the run's end.
  test::FakeVolume volume(volumeOf(8 << 20));
  auto files = volume.open();
  auto file = files->createFile("f");
  ASSERT_NE(file, nullptr);
  PassBuffer pass{};
  pass.fill(0x33);
  std::vector<uint8_t> bytes(1 << 20, 0x33);
  LastPassVerifier verifier(pass, 1024, 1 << 20);
  for (uint64_t at = 0; at < (4u << 20); at += bytes.size()) {
    ASSERT_EQ(file->writeAt(at, bytes.data(), bytes.size()), 1 << 20);
    EXPECT_TRUE(verifier.writing(*file, at, at + bytes.size()).empty());
  }
  EXPECT_EQ(volume.readBackBytes, 0u);
  EXPECT_TRUE(verifier.written(*file, 0, 4u << 20).empty());
  EXPECT_TRUE(verifier.finishFile(*file).empty());
  EXPECT_EQ(volume.readBackBytes, uint64_t{4} << 20);
  EXPECT_EQ(verifier.totals().verified, uint64_t{4} << 20);
}

}  // namespace
}  // namespace nullvane
