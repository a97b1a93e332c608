/*
 * Hands lists of made-up volumes to the functions that give out drive letters and compares the
 * letters that come back, with no real device involved. A case passes through three inputs: the
 * candidates, the letters remembered from before, and in some tests the time each letter was last
 * used. The answers are folded into a string with one character per candidate, so "CED" means the
 * second candidate got E and the third D. Later tests also check which remembered volume lost its
 * letter, and the choice of a new letter for a single volume.
 */
#include "platform/system/drive_letters.h"

#include <gtest/gtest.h>

namespace nullvane {
namespace {

// These four builders fill the same aggregate: the key, the letter asked for (0 for none), the
// root flag and the floppy flag. The order of the fields matters, as the two flags would swap
// without a compile error.
LetterCandidate root() { return {"/", 0, true, false}; }
LetterCandidate image(const char* path, char letter) { return {path, letter, false, false}; }
LetterCandidate floppy(const char* key) { return {key, 0, false, true}; }
LetterCandidate volume(const char* key) { return {key, 0, false, false}; }

// Two rows traced: with three floppies and the root, fd0 and fd1 take A and B, the root takes C,
// and fd2 falls through to D like a plain volume. In the "CED" row, b comes last but D is
// remembered for it, so a has to skip D and gets E.
TEST(DriveLetters, Rules) {
  struct Case {
    const char* what;
    std::vector<LetterCandidate> candidates;
    std::map<char, std::string> remembered;
    std::string expected;  // one letter per candidate, '-' for none
  } cases[] = {
      {"root is C, the rest from D", {root(), volume("sdb1"), volume("sdc1")}, {}, "CDE"},
      {"floppies take A and B", {floppy("fd0"), floppy("fd1"), root(), floppy("fd2")}, {}, "ABCD"},
      {"a volume keeps its letter", {root(), volume("sdb1"), volume("stick")}, {{'K', "stick"}}, "CDK"},
      {"a new volume avoids a letter an absent one remembers",
       {root(), volume("new")}, {{'D', "absent"}}, "CE"},
      {"remembered letters of present volumes win whatever the order",
       {root(), volume("a"), volume("b")}, {{'D', "b"}}, "CED"},
      {"images keep the letter they were attached under", {root(), image("/i.img", 'D'), volume("sdb1")}, {}, "CDE"},
      {"an image beats a remembered letter", {image("/i.img", 'E'), volume("sdb1")}, {{'E', "sdb1"}}, "ED"},
      {"an image asked for C: yields to the root", {root(), image("/i.img", 'C')}, {}, "CD"},
      {"an image may sit on A:", {image("/f.img", 'A'), floppy("fd0")}, {}, "AB"},
      {"no root: C stays free", {volume("sdb1")}, {}, "D"},
      {"remembered C or A is not taken by a plain volume", {root(), volume("x"), volume("y")},
       {{'C', "x"}, {'A', "y"}}, "CDE"},
      {"remembered letters in lower case still count", {volume("x")}, {{'q', "x"}}, "Q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto letters = assignDriveLetters(c.candidates, c.remembered);
    std::string got;
    // A letter of 0 means none was given. It is turned into '-' so that the string keeps one
    // visible character per candidate.
    for (char l : letters) got.push_back(l ? l : '-');
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DriveLetters, RunsOutAfterZ) {
  std::vector<LetterCandidate> many{root()};
  std::vector<std::string> keys;
  // Thirty volumes compete for the 23 letters from D to Z. Those at index 1 to 23 get one, and the
  // last seven, index 24 to 30, get 0.
  for (int i = 0; i < 30; ++i) keys.push_back("v" + std::to_string(i));
  for (const auto& k : keys) many.push_back({k, 0, false, false});
  const auto letters = assignDriveLetters(many, {});
  EXPECT_EQ(letters[0], 'C');
  EXPECT_EQ(letters[1], 'D');
  EXPECT_EQ(letters[23], 'Z');
  for (size_t i = 24; i < letters.size(); ++i) EXPECT_EQ(letters[i], 0) << i;
}

TEST(DriveLetters, WhenEveryLetterIsRememberedANewVolumeStillGetsOne) {
  std::map<char, std::string> remembered;
  // All 23 letters from D to Z are remembered by volumes that are not among the candidates. With
  // no times of use to tell them apart, the lowest letter is given away.
  for (char l = 'D'; l <= 'Z'; ++l) remembered[l] = std::string("gone-") + l;
  const auto letters = assignDriveLetters({root(), volume("new")}, remembered);
  EXPECT_EQ(letters[1], 'D');
}

// The table of who gets which letter when remembered volumes are away: a
// letter stays with its volume, and only when no other is left does the
// record used the longest ago give way, saying so.
TEST(DriveLetters, AbsentVolumesKeepTheirLettersUntilNoneIsLeft) {
  // Each letter's owner carries the letter in its key, such as "gone-M", so an expected reclaim
  // can name exactly whose record was dropped.
  auto everyLetterRemembered = [] {
    std::map<char, std::string> remembered;
    for (char l = 'D'; l <= 'Z'; ++l) remembered[l] = std::string("gone-") + l;
    return remembered;
  };
  // Every letter gets the time 1000 and the given ones are then overwritten, so a case states only
  // its exceptions. With M at 10 and Q at 20, M is the oldest and gives way.
  auto stamps = [](std::map<char, int64_t> some) {
    LetterLastUsed lastUsed;
    for (char l = 'D'; l <= 'Z'; ++l) lastUsed[l] = 1000;
    for (const auto& [l, t] : some) lastUsed[l] = t;
    return lastUsed;
  };
  // A reclaim lists the letter, the key that loses it and the key that gets it. In the row where
  // gone-D is present, D has the oldest time but is in use, so /new.img takes the next oldest, E.
  // A letter without a time ranks before all that have one, which is why erasing T's makes T give
  // way.
  struct Case {
    const char* what;
    std::vector<LetterCandidate> candidates;
    std::map<char, std::string> remembered;
    LetterLastUsed lastUsed;
    std::string expected;
    std::vector<LetterReclaim> reclaimed;
  } cases[] = {
      {"a detached image's letter is not the next new one's", {root(), volume("/new.img")},
       {{'D', "/detached.img"}}, {{'D', 5000}}, "CE", {}},
      {"an image attached again gets its old letter back", {root(), volume("/other"), volume("/detached.img")},
       {{'F', "/detached.img"}}, {{'F', 5000}}, "CDF", {}},
      {"every letter remembered: the oldest record gives way", {root(), volume("/new.img")},
       everyLetterRemembered(), stamps({{'M', 10}, {'Q', 20}}), "CM", {{'M', "gone-M", "/new.img"}}},
      {"a letter with no stamp counts as the oldest", {root(), volume("/new.img")}, everyLetterRemembered(),
       [&] {
         auto s = stamps({});
         s.erase('T');
         return s;
       }(),
       "CT", {{'T', "gone-T", "/new.img"}}},
      {"equal stamps: the lowest letter gives way", {root(), volume("/new.img")}, everyLetterRemembered(),
       stamps({}), "CD", {{'D', "gone-D", "/new.img"}}},
      {"a present volume's letter never gives way, however old",
       {root(), volume("/new.img"), volume("gone-D")}, everyLetterRemembered(), stamps({{'D', 1}, {'E', 2}}), "CED",
       {{'E', "gone-E", "/new.img"}}},
      {"a pinned image is no reclaim", {root(), image("/i.img", 'G')}, {{'G', "gone"}}, {}, "CG", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LetterPlan plan = planDriveLetters(c.candidates, c.remembered, c.lastUsed);
    std::string got;
    for (char l : plan.letters) got.push_back(l ? l : '-');
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(plan.reclaimed, c.reclaimed);
  }
}

TEST(DriveLetters, ANewLetterForOneVolume) {
  const std::map<char, std::string> remembered{{'D', "/a.img"}, {'E', "/b.img"}};
  // The returned function holds its own copy of the letters, because the parameter is gone by the
  // time it is called.
  auto freeExcept = [](std::string taken) { return [taken](char l) { return taken.find(l) == std::string::npos; }; };
  std::optional<LetterReclaim> reclaimed;
  // /b.img gets E back because the record names it. For /c.img both D and E belong to others, so
  // the next free letter is F, and neither call has to take a letter from anyone.
  EXPECT_EQ(chooseNewLetter("/b.img", 'D', freeExcept(""), remembered, {}, &reclaimed), 'E');
  EXPECT_EQ(chooseNewLetter("/c.img", 'D', freeExcept(""), remembered, {}, &reclaimed), 'F');
  EXPECT_FALSE(reclaimed);
  // Its own letter taken by something else meanwhile: a free one that no
  // absent volume remembers.
  EXPECT_EQ(chooseNewLetter("/b.img", 'D', freeExcept("EF"), remembered, {}, &reclaimed), 'G');
  EXPECT_FALSE(reclaimed);
  std::string allButDE;
  for (char l = 'F'; l <= 'Z'; ++l) allButDE.push_back(l);
  // F to Z are taken, so only the two remembered letters are left. E was last used at 40 and D at
  // 50, so E is taken from /b.img and the reclaim says so.
  EXPECT_EQ(chooseNewLetter("/c.img", 'D', freeExcept(allButDE), remembered, {{'D', 50}, {'E', 40}}, &reclaimed),
            'E');
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(*reclaimed, (LetterReclaim{'E', "/b.img", "/c.img"}));
  // With no letter free at all the answer is 0. A caller that does not want to hear of reclaims
  // may pass null.
  EXPECT_EQ(chooseNewLetter("/c.img", 'D', [](char) { return false; }, remembered, {}, nullptr), 0);
}

TEST(DriveLetters, NormalizesLetters) {
  EXPECT_EQ(normalizeDriveLetter('e'), 'E');
  EXPECT_EQ(normalizeDriveLetter('Z'), 'Z');
  EXPECT_EQ(normalizeDriveLetter('1'), 0);
  // '[' and '@' are the characters right after Z and right before A, so they catch a range check
  // that is off by one.
  EXPECT_EQ(normalizeDriveLetter('['), 0);
  EXPECT_EQ(normalizeDriveLetter('@'), 0);
}

}  // namespace
}  // namespace nullvane
