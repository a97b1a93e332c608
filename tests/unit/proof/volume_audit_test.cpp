// The audit's judgement of unused space, on a volume held in memory: what
// counts as uniform, what is reported as other bytes, and where.

#include "proof/volume_audit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "proof/erase_report.h"

namespace nullvane {
namespace {

constexpr uint64_t kKiB = 1024;

struct MemoryVolume {
  std::vector<uint8_t> bytes;
  AuditReader reader() {
    return [this](uint64_t offset, void* buffer, size_t length, std::string* error) {
      if (offset + length > bytes.size()) {
        *error = "past the end";
        return false;
      }
      std::memcpy(buffer, bytes.data() + offset, length);
      return true;
    };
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
  // Old bytes in two places, and a sector of spaces (one repeated byte).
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
  EXPECT_EQ(r.otherBytes, 3 * 512u);  // 700 bytes from 100 into a sector touch two sectors; then one
  EXPECT_EQ(r.uniformBytes + r.otherBytes, r.bytes);
  ASSERT_EQ(r.areas.size(), 2u);
  EXPECT_EQ(r.areas[0].kind, "unused reserved sectors");
  EXPECT_EQ(r.areas[0].otherBytes, 0u);
  EXPECT_EQ(r.areas[1].kind, "free clusters");
  EXPECT_EQ(r.nonUniformRanges, 2u);
  ASSERT_EQ(r.ranges.size(), 2u);
  EXPECT_EQ(r.ranges[0].offset, 300 * kKiB);
  EXPECT_EQ(r.ranges[0].length, 1024u);
  EXPECT_EQ(r.ranges[1].offset, 900 * kKiB);
  EXPECT_EQ(r.ranges[1].length, 512u);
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
      {"last pass over the record", std::vector<uint8_t>(kKiB, 0xAA), true},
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

}  // namespace
}  // namespace nullvane
