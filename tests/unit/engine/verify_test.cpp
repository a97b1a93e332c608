// The read-back of the last pass: what the job logs and counts when the
// medium returns what was written, other bytes, or nothing at all.

#include <gtest/gtest.h>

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
  ASSERT_EQ(run.warnings.size(), 2u) << ::testing::PrintToString(run.warnings);
  EXPECT_EQ(run.warnings[0], "Verifying drive E: failed: 3000 bytes at offset " + std::to_string(from) +
                                 " of E:\\$nullvane\\tmp0001 read back other than the last pass wrote.");
  EXPECT_EQ(run.warnings[1], "Verified " + std::to_string(20 << 20) +
                                 " bytes of drive E: against the last pass; 3000 bytes differed.");
  EXPECT_EQ(run.outcome->bytesDiffering, count);
  EXPECT_EQ(run.outcome->warnings, run.warnings);
}

TEST(VerifyLastPass, ARangeThatCannotBeReadIsAWarningAndTheRestIsStillChecked) {
  JobRig rig(volumeOf(20 << 20));
  rig.volume->failReadFrom = 12u << 20;
  const JobRun run = runVerified(rig, 0);
  ASSERT_EQ(run.warnings.size(), 2u) << ::testing::PrintToString(run.warnings);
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

}  // namespace
}  // namespace nullvane
