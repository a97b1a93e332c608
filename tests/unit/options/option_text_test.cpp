/*
 * Pins down how stored option text turns into values and back, mostly through tables of input and
 * expected result. The parsers under test fall into two kinds: strict ones report bad text as an
 * empty optional, while lenient ones put a usable value in its place, such as zero or the caller's
 * fallback. Trimming is a step of its own, so the boolean and integer parsers are expected to
 * refuse text with blanks around it.
 */
#include <gtest/gtest.h>

#include <QString>

#include <optional>

#include "ui/core/option_text.h"

namespace nullvane::options {
namespace {

struct TextCase {
  const char16_t* stored;
  const char16_t* expected;
};

TEST(OptionText, TrimsBlanksAndControlCharactersAtBothEndsOnly) {
  const TextCase cases[] = {
      {u"Blank Disk", u"Blank Disk"},
      {u"   Blank Disk   ", u"Blank Disk"},
      {u"\t\r\nBlank  Disk\x01\x1f", u"Blank  Disk"},  // inner blanks stay
      {u"\x7f\x85 label \x9f", u"label"},               // DEL and C1 controls
      {u"\u00a0label\u00a0", u"\u00a0label\u00a0"},     // no-break space is text
      {u"   ", u""},
      {u"", u""},
      {u"Ünïcode ", u"Ünïcode"},
  };
  // The char16_t literals end in a zero unit, which is where fromUtf16 stops reading.
  for (const auto& c : cases) {
    EXPECT_EQ(trimmedOptionText(QString::fromUtf16(c.stored)), QString::fromUtf16(c.expected))
        << QString::fromUtf16(c.stored).toStdString();
  }
}

// Both parsers get each row: the strict one must tell bad text from a real zero, the lenient one
// gives 0 for both. So "0" yields 0 from either, while "3a" yields nullopt and 0, not the leading
// 3.
TEST(OptionText, IntegersAreDecimalOrZero) {
  struct Case {
    const char* stored;
    std::optional<int> strict;
  };
  // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
  const Case cases[] = {
      {"0", 0},          {"3", 3},          {"9", 9},         {"-1", -1},        {"+5", 5},
      {"007", 7},        {"2147483647", 2147483647},          {"-2147483648", -2147483647 - 1},
      {"2147483648", {}},  // does not fit
      {"abc", {}},       {"", {}},          {"3a", {}},       {"1.5", {}},       {"0x10", {}},
      {"$10", {}},       {"1 2", {}},       {" 3", {}},       {"-", {}},         {"+", {}},
      {"+-1", {}},       {"--1", {}},       {"1e3", {}},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromLatin1(c.stored);
    EXPECT_EQ(parseOptionIntegerStrict(text), c.strict) << c.stored;
    EXPECT_EQ(parseOptionInteger(text), c.strict.value_or(0)) << c.stored;
  }
  // Digits of other scripts are not decimal digits here.
  EXPECT_EQ(parseOptionIntegerStrict(QString::fromUtf16(u"\u0663")), std::nullopt);
}

TEST(OptionText, BooleansIgnoreAsciiCaseAndNothingElse) {
  struct Case {
    const char16_t* stored;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {u"True", true},   {u"true", true},   {u"TRUE", true},    {u"tRuE", true},
      {u"False", false}, {u"false", false}, {u"FALSE", false},
      {u"yes", {}},      {u"1", {}},        {u"0", {}},         {u"", {}},
      {u"Truee", {}},    {u"Tru", {}},      {u"True ", {}},     // trimming happens before, not here
      {u"Fal\u017Fe", {}},  // a long s folds to "s" in Unicode, not in ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseOptionBoolean(QString::fromUtf16(c.stored)), c.value) << QString::fromUtf16(c.stored).toStdString();
  }
  EXPECT_EQ(booleanOptionText(true), QStringLiteral("True"));
  EXPECT_EQ(booleanOptionText(false), QStringLiteral("False"));
}

// An index past the end selects the last item and a negative one selects nothing, reported as -1.
// With six items 9 becomes 5 and -7 becomes -1; with no items even 0 becomes -1.
TEST(OptionText, ListIndexIsClampedIntoTheList) {
  struct Case {
    int index, count, expected;
  };
  const Case cases[] = {
      {0, 6, 0}, {5, 6, 5}, {6, 6, 5}, {9, 6, 5}, {2147483647, 6, 5},
      {-1, 6, -1}, {-7, 6, -1}, {-2147483647 - 1, 3, -1},
      {0, 0, -1}, {3, 0, -1},  // a list without items selects nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampListIndex(c.index, c.count), c.expected) << c.index << " of " << c.count;
  }
}

TEST(OptionText, SizedNamesCarryTheScreenSize) {
  EXPECT_EQ(sizedValueName(QStringLiteral("NormPos"), QSize(800, 600)), QStringLiteral("NormPos(800x600)"));
  EXPECT_EQ(sizedValueName(QStringLiteral("MinMaxPos"), QSize(1920, 1080)), QStringLiteral("MinMaxPos(1920x1080)"));
}

// Fields are judged one at a time, so a bad or absent field takes the fallback of its own position
// and leaves its neighbours alone. "10,x,777" with the fallback 1,2,3,4 gives 10,2,777,4. Blanks
// around a field are ignored, and so is a fifth field.
TEST(OptionText, FourIntegersRoundTripAndKeepTheFallbackPerBadField) {
  EXPECT_EQ(formatFourIntegers({-1, -1, -1, -1}), QStringLiteral("-1,-1,-1,-1"));
  EXPECT_EQ(formatFourIntegers({10, 20, 777, 581}), QStringLiteral("10,20,777,581"));
  // Four different values, so a fallback taken from the wrong position shows up.
  const FourIntegers fallback{1, 2, 3, 4};
  struct Case {
    const char* stored;
    FourIntegers expected;
  };
  const Case cases[] = {
      {"10,20,777,581", {10, 20, 777, 581}},
      {" 10 , 20 ,777, 581 ", {10, 20, 777, 581}},
      {"-5,-6,100,200", {-5, -6, 100, 200}},
      {"10,x,777", {10, 2, 777, 4}},
      {"", {1, 2, 3, 4}},
      {"abc", {1, 2, 3, 4}},
      {"5,6,7,8,9", {5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFourIntegers(QString::fromLatin1(c.stored), fallback), c.expected) << c.stored;
  }
}

// Several numbers share a state, and numbers outside the known range, such as -1 and 10, count as
// normal. The way back is therefore not an exact inverse: 7 reads as minimized, which is written
// as 2.
TEST(OptionText, ShowCmdMapsToThreeStates) {
  struct Case {
    int showCmd;
    ShowState state;
  };
  const Case cases[] = {
      {1, ShowState::Normal},    {5, ShowState::Normal},    {9, ShowState::Normal},
      {0, ShowState::Normal},    {4, ShowState::Normal},    {8, ShowState::Normal},
      {-1, ShowState::Normal},   {10, ShowState::Normal},   {2, ShowState::Minimized},
      {6, ShowState::Minimized}, {7, ShowState::Minimized}, {3, ShowState::Maximized},
  };
  for (const auto& c : cases) EXPECT_EQ(showStateFromShowCmd(c.showCmd), c.state) << c.showCmd;
  EXPECT_EQ(showCmdFor(ShowState::Normal), 1);
  EXPECT_EQ(showCmdFor(ShowState::Minimized), 2);
  EXPECT_EQ(showCmdFor(ShowState::Maximized), 3);
}

// The last row holds the characters just after z and just before a, which a range check off by one
// would change.
TEST(OptionText, AsciiUpperLeavesEverythingButAsciiLetters) {
  const TextCase cases[] = {
      {u"erase all", u"ERASE ALL"},
      {u"Erase All", u"ERASE ALL"},
      {u" erase  all ", u" ERASE  ALL "},
      {u"\u00e9rase \u00df", u"\u00e9RASE \u00df"},  // é and ß are not ASCII
      {u"\u0131", u"\u0131"},                          // dotless i stays
      {u"z{a`", u"Z{A`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiUpper(QString::fromUtf16(c.stored)), QString::fromUtf16(c.expected));
  }
}

}  // namespace
}  // namespace nullvane::options
