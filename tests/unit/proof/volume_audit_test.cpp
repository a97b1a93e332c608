// The audit's judgement of unused space, on a volume held in memory: what
// counts as uniform, what is reported as other bytes, and where.

#include "proof/volume_audit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <unistd.h>

#include "proof/erase_report.h"
#include "proof/wipe_report_reading.h"
#include "tests/unit/proof/memory_reader.h"

#include <filesystem>
#include <fstream>

namespace nullvane {
namespace {

constexpr uint64_t kKiB = 1024;

struct MemoryVolume {
  std::vector<uint8_t> bytes;
  AuditReader reader() {
    return test::memoryReader(bytes);
  }
};

std::vector<uint8_t> randomBlock(unsigned seed, size_t length = kKiB) {
  std::mt19937 random(seed);
  std::vector<uint8_t> block(length);
  for (auto& b : block) b = static_cast<uint8_t>(random());
  return block;
}

void repeat(MemoryVolume& v, uint64_t from, uint64_t to, const std::vector<uint8_t>& block) {
  for (uint64_t at = from; at < to; ++at) v.bytes[at] = block[(at - from) % block.size()];
}

// An empty MFT record as a volume formats it: header, update sequence, end
// marker, zeros; `standardInformation` adds the attribute reserved records carry.
std::vector<uint8_t> emptyRecord(bool standardInformation, bool fileName = false) {
  std::vector<uint8_t> r(kKiB, 0);
  std::memcpy(r.data(), "FILE", 4);
  r[0x04] = 0x30;  // update sequence at 0x30
  r[0x06] = 3;     // sequence number and two sectors
  r[0x14] = 0x38;  // first attribute
  r[0x1C] = 0x00;
  r[0x1D] = 0x04;  // 1024 bytes allocated
  r[0x30] = 0x07;  // the sequence number; the sectors' own last bytes are 0
  size_t at = 0x38;
  auto attribute = [&](uint8_t type, uint32_t size, uint8_t fill) {
    r[at] = type;
    r[at + 4] = static_cast<uint8_t>(size);
    for (size_t j = at + 24; j < at + size; ++j) r[j] = fill;
    at += size;
  };
  if (standardInformation) attribute(0x10, 0x60, 0x5A);
  if (fileName) attribute(0x30, 0x68, 'n');
  for (int j = 0; j < 4; ++j) r[at + static_cast<size_t>(j)] = 0xFF;
  r[510] = r[511] = 0;
  r[1022] = r[1023] = 0;
  r[510] = 0x07;  // each sector ends in the sequence number
  r[1022] = 0x07;
  return r;
}

TEST(VolumeAudit, JudgesEachSectorAndNamesTheFirstOtherRanges) {
  MemoryVolume v{std::vector<uint8_t>(1024 * kKiB, 0)};
  const auto pass = randomBlock(1);
  repeat(v, 64 * kKiB, 1024 * kKiB, pass);  // a fill's last pass
  // Old bytes in two places, and a sector of spaces: one repeated byte, but
  // not the last pass, nor zeros.
  const auto old = randomBlock(2, 700);
  std::memcpy(v.bytes.data() + 300 * kKiB + 100, old.data(), old.size());
  std::memcpy(v.bytes.data() + 900 * kKiB, old.data(), 16);
  std::memset(v.bytes.data() + 500 * kKiB, ' ', 512);
  const std::vector<UnusedArea> areas{{0, 64 * kKiB, UnusedAreaKind::ReservedSlack},
                                      {64 * kKiB, 960 * kKiB, UnusedAreaKind::FreeClusters}};
  const AuditResult r = auditUnusedAreas(areas, "FAT32", v.bytes.size(), v.reader());
  EXPECT_FALSE(r.readFailed);
  EXPECT_FALSE(r.allUniform());
  EXPECT_EQ(r.bytes, 1024 * kKiB);
  // 700 bytes from 100 into a sector touch two sectors; then one each.
  EXPECT_EQ(r.otherBytes, 4 * 512u);
  EXPECT_EQ(r.uniformBytes + r.otherBytes, r.bytes);
  ASSERT_EQ(r.areas.size(), 2u);
  EXPECT_EQ(r.areas[0].kind, "unused reserved sectors");
  EXPECT_EQ(r.areas[0].otherBytes, 0u);
  EXPECT_EQ(r.areas[1].kind, "free clusters");
  EXPECT_EQ(r.areas[1].byteValueBytes, 512u);
  EXPECT_EQ(r.areas[1].lastPassBytes, 960 * kKiB - 4 * 512);
  EXPECT_EQ(r.lastPass, "a 1024-byte block repeated, its bytes random-looking");
  EXPECT_EQ(r.nonUniformRanges, 3u);
  ASSERT_EQ(r.ranges.size(), 3u);
  EXPECT_EQ(r.ranges[0].offset, 300 * kKiB);
  EXPECT_EQ(r.ranges[0].length, 1024u);
  EXPECT_EQ(r.ranges[1].offset, 500 * kKiB);
  EXPECT_EQ(r.ranges[2].offset, 900 * kKiB);
  EXPECT_EQ(r.ranges[2].length, 512u);
  const std::vector<uint8_t> expected(v.bytes.begin() + 300 * kKiB, v.bytes.begin() + 300 * kKiB + 32);
  EXPECT_EQ(r.ranges[0].preview, expected);
}

TEST(VolumeAudit, ALoneBlockDoesNotVouchForItself) {
  // Only zeros but one 1 KiB block of old bytes at the start of the free
  // clusters: the most frequent candidate, but found once.
  MemoryVolume v{std::vector<uint8_t>(256 * kKiB, 0)};
  const auto old = randomBlock(3);
  std::memcpy(v.bytes.data(), old.data(), old.size());
  const AuditResult r =
      auditUnusedAreas({{0, 256 * kKiB, UnusedAreaKind::FreeClusters}}, "FAT16", v.bytes.size(), v.reader());
  EXPECT_EQ(r.otherBytes, kKiB);
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(r.ranges[0].offset, 0u);
}

TEST(VolumeAudit, KeepsTheFirstFewRangesByOffsetAndCountsThemAll) {
  MemoryVolume v{std::vector<uint8_t>(512 * kKiB, 0)};
  for (uint64_t at = 4 * kKiB; at < 512 * kKiB; at += 8 * kKiB) v.bytes[at + 7] = 0x42;
  AuditOptions options;
  options.rangesKept = 3;
  const AuditResult r =
      auditUnusedAreas({{0, 512 * kKiB, UnusedAreaKind::FreeClusters}}, "NTFS", v.bytes.size(), v.reader(), options);
  EXPECT_EQ(r.nonUniformRanges, 64u);
  ASSERT_EQ(r.ranges.size(), 3u);
  EXPECT_EQ(r.ranges[0].offset, 4 * kKiB);
  EXPECT_EQ(r.ranges[1].offset, 12 * kKiB);
  EXPECT_EQ(r.ranges[2].offset, 20 * kKiB);
}

TEST(VolumeAudit, UnusedMftRecords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    bool uniform;
  };
  std::vector<uint8_t> leftover = emptyRecord(false);
  leftover[800] = 'x';  // a byte past the end marker
  std::vector<uint8_t> badFixup = emptyRecord(false);
  badFixup[1022] = 0x08;  // a sector whose end is not the sequence number: torn, not formatted
  const Case cases[] = {
      {"empty", emptyRecord(false), true},
      {"reserved, standard information only", emptyRecord(true), true},
      {"a deleted file's name", emptyRecord(true, true), false},
      {"old byte past the end", leftover, false},
      {"torn update sequence", badFixup, false},
      // The wipe formats every unused record: anything else there is not its.
      {"last pass over the record", std::vector<uint8_t>(kKiB, 0xAA), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryVolume v{std::vector<uint8_t>(8 * kKiB, 0)};
    std::memcpy(v.bytes.data() + 4 * kKiB, c.record.data(), c.record.size());
    std::memcpy(v.bytes.data() + 5 * kKiB, emptyRecord(false).data(), kKiB);  // a clean neighbour
    const AuditResult r =
        auditUnusedAreas({{4 * kKiB, 2 * kKiB, UnusedAreaKind::UnusedMftRecord}}, "NTFS", v.bytes.size(), v.reader());
    EXPECT_EQ(r.allUniform(), c.uniform) << r.otherBytes;
    if (!c.uniform) {
      ASSERT_FALSE(r.ranges.empty());
      EXPECT_EQ(r.ranges[0].offset, 4 * kKiB);
      EXPECT_EQ(r.ranges[0].kind, "unused MFT record");
    }
  }
}

// What the last pass is taken to be, and whether a wipe leaves it: the
// content found most often counts only when it is zeros, a byte value a
// pattern writes last, or random-looking; every other sector is named.
TEST(VolumeAudit, TheLastPassFoundOnTheVolumeMustBeOneAWipeLeaves) {
  std::string text;
  for (int line = 0; text.size() < kKiB; ++line) text += "old line " + std::to_string(line) + " of a letter\n";
  const std::vector<uint8_t> textBlock(text.begin(), text.begin() + kKiB);
  std::vector<uint8_t> counter(kKiB);
  for (size_t i = 0; i < counter.size(); ++i) counter[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    std::vector<uint8_t> block;  // repeated over the free clusters
    bool plantQ;                 // one sector of 'Q' among them
    bool uniform;
  };
  const Case cases[] = {
      {"zeros", std::vector<uint8_t>(kKiB, 0), false, true},
      {"zeros and a sector of Q", std::vector<uint8_t>(kKiB, 0), true, false},
      {"0xAA, the 7-pass pattern's last", std::vector<uint8_t>(kKiB, 0xAA), false, true},
      {"0xFF, no pattern's last", std::vector<uint8_t>(kKiB, 0xFF), false, false},
      {"a random block", randomBlock(7), false, true},
      {"a random block of a removable drive", randomBlock(8, 64), false, true},
      {"a random block and a sector of Q", randomBlock(7), true, false},
      {"a block of old text", textBlock, false, false},
      {"a counter", counter, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryVolume v{std::vector<uint8_t>(512 * kKiB, 0)};
    repeat(v, 0, v.bytes.size(), c.block);
    if (c.plantQ) std::memset(v.bytes.data() + 200 * kKiB, 'Q', 512);
    const AuditResult r =
        auditUnusedAreas({{0, 512 * kKiB, UnusedAreaKind::FreeClusters}}, "FAT16", v.bytes.size(), v.reader());
    EXPECT_EQ(r.allUniform(), c.uniform) << r.lastPass << ": " << r.areas[0].content();
    if (c.plantQ) {
      ASSERT_EQ(r.ranges.size(), 1u);
      EXPECT_EQ(r.ranges[0].offset, 200 * kKiB);
      EXPECT_EQ(r.ranges[0].length, 512u);
    }
  }
}

// With the wipe's report the last pass is the one it wrote, and the boot
// code is what the format wrote; without one the boot code is read but
// said to be unchecked.
TEST(VolumeAudit, AgainstTheReportTheLastPassAndTheBootCodeAreExact) {
  MemoryVolume v{std::vector<uint8_t>(256 * kKiB, 0)};
  const auto pass = randomBlock(9);
  repeat(v, 64 * kKiB, 256 * kKiB, pass);
  const auto other = randomBlock(10);  // random too, but not the pass the wipe wrote
  std::memcpy(v.bytes.data() + 128 * kKiB, other.data(), other.size());
  const auto code = randomBlock(11, 400);
  std::memcpy(v.bytes.data() + 0x5A, code.data(), code.size());
  const std::vector<UnusedArea> areas{{0x5A, 400, UnusedAreaKind::BootCode},
                                      {512, 512, UnusedAreaKind::FsInfoReserved},
                                      {64 * kKiB, 192 * kKiB, UnusedAreaKind::FreeClusters}};
  AuditExpectation expected;
  expected.lastPassBlock = pass;
  expected.bootCode.push_back({0x5A, code});
  AuditResult r = auditUnusedAreas(areas, "FAT32", v.bytes.size(), v.reader(), {}, &expected);
  EXPECT_TRUE(r.lastPassFromReport);
  EXPECT_EQ(r.otherBytes, kKiB);
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(r.ranges[0].offset, 128 * kKiB);
  EXPECT_EQ(r.areas[0].asFormattedBytes, 400u);

  v.bytes[0x100] ^= 0x01;  // one bit of the boot code
  v.bytes[512 + 100] = 'N';  // FSInfo's reserved bytes are zeros
  r = auditUnusedAreas(areas, "FAT32", v.bytes.size(), v.reader(), {}, &expected);
  ASSERT_EQ(r.ranges.size(), 3u);
  EXPECT_EQ(r.ranges[0].kind, "boot code");
  EXPECT_EQ(r.ranges[0].offset, 0x5Au);  // the boot code's first sector, where the bit lies
  EXPECT_EQ(r.ranges[1].kind, "FSInfo reserved bytes");

  r = auditUnusedAreas(areas, "FAT32", v.bytes.size(), v.reader());
  EXPECT_EQ(r.uncheckedBytes, 400u);
  ASSERT_EQ(r.notChecked.size(), 1u);
  EXPECT_NE(r.notChecked[0].find("boot code"), std::string::npos);
}

TEST(VolumeAudit, RandomLooking) {
  EXPECT_TRUE(looksRandom(randomBlock(1).data(), kKiB));
  EXPECT_TRUE(looksRandom(randomBlock(2, 64).data(), 64));
  const std::string text(1024, 'e');
  EXPECT_FALSE(looksRandom(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::vector<uint8_t> everyValue(kKiB);
  for (size_t i = 0; i < everyValue.size(); ++i) everyValue[i] = static_cast<uint8_t>(i * 7);
  EXPECT_FALSE(looksRandom(everyValue.data(), everyValue.size()));
}

TEST(VolumeAudit, AFailedReadIsNoVerdictOfUniform) {
  MemoryVolume v{std::vector<uint8_t>(64 * kKiB, 0)};
  const AuditResult r =
      auditUnusedAreas({{0, 128 * kKiB, UnusedAreaKind::FreeClusters}}, "FAT12", v.bytes.size(), v.reader());
  EXPECT_TRUE(r.readFailed);
  EXPECT_FALSE(r.allUniform());
  EXPECT_EQ(r.error, "past the end");
}

TEST(EraseReportJson, EscapesTextAndWritesNullForWhatIsUnknown) {
  EraseReport report;
  report.kind = EraseReport::Kind::Wipe;
  report.host = "box";
  report.version = "1.2.3";
  report.label = "a \"quoted\"\\label\n";
  report.drive.letter = 'E';
  report.drive.volumeSerialBefore = 0x1A2B3C4D;
  report.warnings = {"tab\there"};
  report.result = "erased";
  const std::string json = reportJson(report);
  EXPECT_NE(json.find(R"("label": "a \"quoted\"\\label\n")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("volume_serial_before": "1A2B-3C4D")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("volume_serial_after": null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("model": null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("tab\there")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("version": "1.2.3")"), std::string::npos) << json;
}

// The pattern's passes as its name counts them, and its writes per block
// apart: DoD 5220.22-M(ECE) is named for 7 passes and writes 8.
TEST(EraseReportJson, NamesThePatternsPassesAndItsWritesPerBlockApart) {
  struct Case {
    int named;
    int writes;
    const char* passes;
    const char* writesPerBlock;
  };
  const Case cases[] = {{7, 8, R"("passes": 7)", R"("writes_per_block": 8)"},
                        {3, 3, R"("passes": 3)", R"("writes_per_block": 3)"},
                        {0, 2, R"("passes": 2)", R"("writes_per_block": 2)"}};
  for (const Case& c : cases) {
    EraseReport report;
    report.kind = EraseReport::Kind::Wipe;
    WipeOutcome outcome;
    outcome.namedPasses = c.named;
    outcome.passes = c.writes;
    report.outcome = outcome;
    const std::string json = reportJson(report);
    EXPECT_NE(json.find(c.passes), std::string::npos) << json;
    EXPECT_NE(json.find(c.writesPerBlock), std::string::npos) << json;
  }
}

// What a wipe's report says it left reads back as it was written: the last
// pass, the boot code, the volume and the figure of each pass.
TEST(EraseReportJson, AWipesReportReadsBackForAnAudit) {
  EraseReport report;
  report.kind = EraseReport::Kind::Wipe;
  report.drive.source = "/tmp/a \"b\".img";
  report.drive.volumeSerialAfter = 0xA1B2C3D4;
  report.label = "SOLD";
  WipeOutcome outcome;
  outcome.passes = 2;
  outcome.bytesWrittenPerPass = {3 * kKiB, kKiB};
  outcome.lastPassBlock = randomBlock(5);
  report.outcome = outcome;
  report.bootCode = {{0x5A, randomBlock(6, 420)}, {6 * 512 + 0x5A, randomBlock(7, 420)}};
  report.result = "erased";
  const std::string json = reportJson(report);
  EXPECT_NE(json.find(R"("bytes_written_per_pass": [3072, 1024])"), std::string::npos) << json;
  const auto path = std::filesystem::temp_directory_path() / ("nullvane-report-" + std::to_string(getpid()) + ".json");
  std::ofstream(path) << json;
  std::string error;
  const auto facts = readWipeReport(path.string(), &error);
  std::filesystem::remove(path);
  ASSERT_TRUE(facts) << error;
  EXPECT_EQ(facts->source, report.drive.source);
  EXPECT_EQ(facts->volumeSerial, report.drive.volumeSerialAfter);
  EXPECT_EQ(facts->result, "erased");
  EXPECT_EQ(facts->expected.lastPassBlock, outcome.lastPassBlock);
  ASSERT_EQ(facts->expected.bootCode.size(), 2u);
  EXPECT_EQ(facts->expected.bootCode[1].offset, 6u * 512 + 0x5A);
  EXPECT_EQ(facts->expected.bootCode[1].bytes, report.bootCode[1].bytes);

  // An audit's report, or one without the last pass, cannot be checked against.
  for (const std::string& text : {std::string(R"({"report": "audit", "audit": {}})"),
                                  std::string(R"({"report": "wipe", "wipe": {"last_pass": {"block_hex": null}}})"),
                                  std::string(R"({"report": "wipe", "wipe": )")}) {
    std::ofstream(path) << text;
    EXPECT_FALSE(readWipeReport(path.string(), &error)) << text;
    EXPECT_NE(error, "");
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace nullvane
