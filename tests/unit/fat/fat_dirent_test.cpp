/*
 * Checks FAT directory entries in memory, with no volume: entries are built as raw 32-byte slots,
 * laid into a zeroed directory and parsed back, and the records must match what went in. One test
 * damages the long-name slots between building and parsing, to see the parser fall back to the
 * short name. Others check which slots yield no record, where the directory ends, how wide a
 * cluster number is, and how a time is packed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fat/fat_dirent.h"

namespace nullvane::fat {
namespace {

// `text11` must hold 11 characters, padded with blanks: eight of base and three of extension,
// without a dot. The loop reads 11 whatever the length, so a shorter literal would be overrun.
ShortName sn(const char* text11) {
  ShortName n;
  for (size_t i = 0; i < 11; ++i) n[i] = static_cast<uint8_t>(text11[i]);
  return n;
}

// A directory of 64 slots that starts as zeros, so the slot after the last one added is an end
// marker. `add` has no bounds check; a test must stay within 64 slots.
struct Dir {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * kEntrySize, 0);
  size_t next = 0;
  void add(const std::vector<RawEntry>& slots) {
    for (const RawEntry& e : slots) std::memcpy(&bytes[kEntrySize * next++], e.data(), kEntrySize);
  }
  ParsedDirectory parse(bool fat32 = true) const { return parseDirectory(bytes.data(), 64, fat32); }
};

std::u16string utf16(const std::string& utf8) {
  std::u16string units;
  EXPECT_TRUE(validateLongName(utf8, &units, nullptr));
  return units;
}

const FatTimestamp kNoon{static_cast<uint16_t>((44 << 9) | (6 << 5) | 15), static_cast<uint16_t>(12 << 11), 0};

TEST(FatDirent, LongNamesOfEveryLengthRoundTrip) {
  // 13 units fill one entry exactly; 14 spill into a second; 255 need 20.
  const std::string names[] = {"a", "exactly13char", "fourteen chars", "$nullvane",
                               std::string(26, 'x'), std::string(255, 'y'), "\xE2\x82\xAC uro \xF0\x9F\x98\x80"};
  for (const std::string& name : names) {
    Dir d;
    const auto slots = buildEntry(utf16(name), sn("ALIAS~1    "), 0, 0x20, 1234567, 99, kNoon);
    // One short entry plus the name's units divided by 13, rounded up: 13 units give 1 + 25 / 13 =
    // 2 slots, 14 give 1 + 26 / 13 = 3.
    EXPECT_EQ(slots.size(), 1 + (utf16(name).size() + 12) / 13) << name;
    d.add(slots);
    const ParsedDirectory p = d.parse();
    ASSERT_EQ(p.records.size(), 1u) << name;
    const DirRecord& r = p.records[0];
    EXPECT_EQ(r.name, name);
    EXPECT_EQ(r.firstSlot, 0u);
    EXPECT_EQ(r.shortSlot, slots.size() - 1);
    // 1234567 does not fit in 16 bits, so both halves of the cluster number must survive.
    EXPECT_EQ(r.firstCluster, 1234567u);
    EXPECT_EQ(r.size, 99u);
    EXPECT_EQ(r.attributes, 0x20);
    EXPECT_EQ(p.endSlot, slots.size());
  }
}

TEST(FatDirent, BrokenLongNamesFallBackToTheShortName) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<RawEntry>&);
  };
  // Long-name slots lie in reverse, so `s[0]` holds the name's tail and the last flag, and the
  // short entry comes after them. Thirty units take three slots, which leaves a middle one to
  // remove.
  const Case cases[] = {
      {"checksum", [](std::vector<RawEntry>& s) { s[0][13] ^= 1; }},
      {"missing first part", [](std::vector<RawEntry>& s) { s.erase(s.begin()); }},
      {"missing middle part", [](std::vector<RawEntry>& s) { s.erase(s.begin() + 1); }},
      {"no last flag", [](std::vector<RawEntry>& s) { s[0][0] &= 0x3F; }},
      {"order past 20", [](std::vector<RawEntry>& s) { s[1][0] = 21; }},
      {"cluster field set", [](std::vector<RawEntry>& s) { s[0][26] = 1; }},
      {"type set", [](std::vector<RawEntry>& s) { s[0][12] = 1; }},
  };
  for (const Case& c : cases) {
    std::vector<RawEntry> slots = buildEntry(utf16(std::string(30, 'q')), sn("QQQQQQ~1   "), 0, 0x20, 7, 1, kNoon);
    ASSERT_EQ(slots.size(), 4u);
    c.spoil(slots);
    Dir d;
    d.add(slots);
    const ParsedDirectory p = d.parse();
    ASSERT_EQ(p.records.size(), 1u) << c.what;
    EXPECT_EQ(p.records[0].name, "QQQQQQ~1") << c.what;
    // The record must not claim the broken slots before it.
    EXPECT_EQ(p.records[0].firstSlot, p.records[0].shortSlot) << c.what;
  }
}

TEST(FatDirent, SkipsDotsLabelsAndDeletedEntriesAndStopsAtTheEnd) {
  Dir d;
  d.add(buildEntry({}, sn(".          "), 0, 0x10, 5, 0, kNoon));
  d.add(buildEntry({}, sn("..         "), 0, 0x10, 0, 0, kNoon));
  d.add(buildEntry({}, sn("LABEL      "), 0, 0x08, 0, 0, kNoon));
  auto gone = buildEntry(utf16("deleted file"), sn("DELETE~1   "), 0, 0x20, 9, 5, kNoon);
  for (auto& e : gone) e[0] = kEntryFree;
  d.add(gone);
  d.add(buildEntry({}, sn("TMP0001    "), kLowerCaseBase, 0x22, 10, 1024, kNoon));
  d.add(buildEntry({}, sn("DIR        "), 0, 0x10, 11, 0, kNoon));
  const size_t end = d.next;
  // Skipping one index leaves a zeroed slot between DIR and GHOST.
  d.next += 1;  // an end marker, then an entry nobody may see
  d.add(buildEntry({}, sn("GHOST      "), 0, 0x20, 12, 1, kNoon));
  const ParsedDirectory p = d.parse();
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.records[0].name, "tmp0001");
  EXPECT_EQ(p.records[0].attributes, 0x22);
  EXPECT_EQ(p.records[1].name, "DIR");
  EXPECT_TRUE(p.records[1].isDirectory());
  EXPECT_EQ(p.endSlot, end);
}

TEST(FatDirent, HighClusterHalfCountsOnFat32Only) {
  Dir d;
  d.add(buildEntry({}, sn("F          "), 0, 0x20, 0x00030004, 0, kNoon));
  EXPECT_EQ(d.parse(true).records[0].firstCluster, 0x00030004u);
  EXPECT_EQ(d.parse(false).records[0].firstCluster, 0x0004u);
}

TEST(FatDirent, TimestampsPackDateAndTime) {
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 5;
  when.tm_mday = 15;
  when.tm_hour = 13;
  when.tm_min = 45;
  when.tm_sec = 31;
  // Lets mktime work out daylight saving, so the expected local hour holds in any time zone.
  when.tm_isdst = -1;
  const FatTimestamp t = fatTimestamp(std::mktime(&when));
  EXPECT_EQ(t.date, (44 << 9) | (6 << 5) | 15);
  // Seconds are stored in steps of two: 31 gives 15, and the odd second goes into `tenths` as 100
  // hundredths.
  EXPECT_EQ(t.time, (13 << 11) | (45 << 5) | 15);
  EXPECT_EQ(t.tenths, 100);
  std::tm old{};
  old.tm_year = 70;
  old.tm_mday = 2;
  old.tm_isdst = -1;
  EXPECT_EQ(fatTimestamp(std::mktime(&old)).date, (0 << 9) | (1 << 5) | 1);  // clamped to 1980-01-01
}

}  // namespace
}  // namespace nullvane::fat
