/*
 * Checks how drive letters are shared out among the root, attached images, floppies and plain
 * volumes. Each case passes a list of candidates and a map of remembered letters to
 * assignDriveLetters, which answers with one letter per candidate in the same order, 0 meaning
 * none. The cases settle who wins when two claims meet, and what happens when letters run out.
 */
#include "platform/system/drive_letters.h"

#include <gtest/gtest.h>

namespace nullvane {
namespace {

// In these makers a letter of 0 means the candidate asks for none; only an image brings its own.
LetterCandidate root() { return {"/", 0, true, false}; }
LetterCandidate image(const char* path, char letter) { return {path, letter, false, false}; }
LetterCandidate floppy(const char* key) { return {key, 0, false, true}; }
LetterCandidate volume(const char* key) { return {key, 0, false, false}; }

// Letters are read by candidate position, not alphabetically. In the case expecting "CED", b
// remembers D, so a, though listed first, moves on to E.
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
    // A zero letter is shown as '-', which keeps the string's positions in step with the
    // candidates.
    for (char l : letters) got.push_back(l ? l : '-');
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DriveLetters, RunsOutAfterZ) {
  std::vector<LetterCandidate> many{root()};
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back("v" + std::to_string(i));
  for (const auto& k : keys) many.push_back({k, 0, false, false});
  const auto letters = assignDriveLetters(many, {});
  // The root takes C and D to Z serve 23 volumes, at indexes 1 to 23. The other seven of the 30
  // get 0.
  EXPECT_EQ(letters[0], 'C');
  EXPECT_EQ(letters[1], 'D');
  EXPECT_EQ(letters[23], 'Z');
  for (size_t i = 24; i < letters.size(); ++i) EXPECT_EQ(letters[i], 0) << i;
}

// Letters remembered for absent volumes are avoided only while others are free. With D to Z all
// remembered, the new volume gets D.
TEST(DriveLetters, WhenEveryLetterIsRememberedANewVolumeStillGetsOne) {
  std::map<char, std::string> remembered;
  for (char l = 'D'; l <= 'Z'; ++l) remembered[l] = std::string("gone-") + l;
  const auto letters = assignDriveLetters({root(), volume("new")}, remembered);
  EXPECT_EQ(letters[1], 'D');
}

// '@' and '[' are the neighbours of A and Z, so they catch a range check off by one.
TEST(DriveLetters, NormalizesLetters) {
  EXPECT_EQ(normalizeDriveLetter('e'), 'E');
  EXPECT_EQ(normalizeDriveLetter('Z'), 'Z');
  EXPECT_EQ(normalizeDriveLetter('1'), 0);
  EXPECT_EQ(normalizeDriveLetter('['), 0);
  EXPECT_EQ(normalizeDriveLetter('@'), 0);
}

}  // namespace
}  // namespace nullvane
