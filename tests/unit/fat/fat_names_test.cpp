/*
 * Checks how names travel between text and the two forms FAT stores: the space-padded 11-byte
 * short name with its case flags, and the UTF-16 long name. Short names are converted in both
 * directions, so a step that loses information shows up. Where a name does not fit the short form,
 * makeShortAlias derives one and asks a caller's predicate whether each candidate is taken, so the
 * tests can stage collisions without a directory. The remaining tests cover the alias checksum,
 * the refusals for long names, and the folding used to compare names. No state is shared between
 * tests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/fat/fat_names.h"

namespace nullvane::fat {
namespace {

// Reads exactly 11 characters, so a literal has to be padded with spaces to that length: 8 for the
// base, 3 for the extension, no dot.
ShortName sn(const char* text11) {
  ShortName n;
  for (size_t i = 0; i < 11; ++i) n[i] = static_cast<uint8_t>(text11[i]);
  return n;
}

std::string str(const ShortName& n) { return std::string(n.begin(), n.end()); }

// A decoding failure is recorded against the calling test but does not stop it.
std::u32string u32(const std::string& utf8) {
  std::u32string out;
  EXPECT_TRUE(decodeUtf8(utf8, &out)) << utf8;
  return out;
}

TEST(FatNames, PlainShortNamesKeepTheirCaseInTheCaseBits) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: needs a long name
    uint8_t flags;
  };
  // Each part carries one case bit, so a part must be all upper or all lower case to fit. Digits
  // and signs have no case and leave the flags at 0, as "12345678.123" shows.
  const Case cases[] = {
      {"tmp0001", "TMP0001    ", kLowerCaseBase},
      {"TMP0001", "TMP0001    ", 0},
      {"tmp10000", "TMP10000   ", kLowerCaseBase},
      {"readme.TXT", "README  TXT", kLowerCaseBase},
      {"README.txt", "README  TXT", kLowerCaseExtension},
      {"a.b", "A       B  ", kLowerCaseBase | kLowerCaseExtension},
      {"$~1", "$~1        ", 0},
      {"12345678.123", "12345678123", 0},
      {"$nullvane", nullptr, 0},     // nine characters
      {"ReadMe.txt", nullptr, 0},    // mixed case in one part
      {"a b", nullptr, 0},           // spaces need a long name
      {"a.b.c", nullptr, 0},
      {"x+y", nullptr, 0},
      {".hidden", nullptr, 0},
      {"abc.defg", nullptr, 0},
      {"caf\xC3\xA9", nullptr, 0},  // not ASCII
  };
  for (const Case& c : cases) {
    const auto plain = plainShortName(c.name);
    if (!c.bytes) {
      EXPECT_FALSE(plain.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(plain.has_value()) << c.name;
    EXPECT_EQ(str(plain->bytes), c.bytes) << c.name;
    EXPECT_EQ(plain->caseFlags, c.flags) << c.name;
    // The way back must give the very name that went in, which proves that the bytes and the two
    // flags lose nothing.
    EXPECT_EQ(shortNameToText(plain->bytes, plain->caseFlags), c.name);
  }
}

TEST(FatNames, AliasesFollowTheBasisAndNumericTailRules) {
  struct Case {
    const char* name;
    const char* alias;
  };
  // The base comes from before the first dot and the extension from after the last, so "a.b.c"
  // gives A and C. Spaces and leading dots are dropped, while other unusable characters become one
  // underscore per character, not per byte. Losing or cutting anything forces a numeric tail.
  const Case cases[] = {
      {"$nullvane", "$NULLV~1   "},
      {"ReadMe.txt", "README  TXT"},  // fits 8.3 apart from case: no tail
      {"MixedCase.Txt", "MIXEDC~1TXT"},
      {"longfilename.html", "LONGFI~1HTM"},
      {"a b.txt", "AB~1    TXT"},
      {"a.b.c", "A~1     C  "},
      {"x+y", "X_Y~1      "},
      {".hidden", "HIDDEN~1   "},
      {"...dots", "DOTS~1     "},
      {"caf\xC3\xA9.txt", "CAF_~1  TXT"},
      {"\xE4\xB8\xAD", "_~1        "},
  };
  for (const Case& c : cases) {
    // Nothing is ever taken here, so a "~1" in the result comes from the name itself and not from
    // a collision.
    const auto alias = makeShortAlias(u32(c.name), [](const ShortName&) { return false; });
    ASSERT_TRUE(alias.has_value()) << c.name;
    EXPECT_EQ(str(*alias), c.alias) << c.name;
  }
}

TEST(FatNames, TakenAliasesMoveToTheNextFreeTail) {
  std::set<ShortName> taken = {sn("LONGFI~1HTM"), sn("LONGFI~2HTM")};
  // With ~1 and ~2 above, tails 1 to 9 are now all taken, which pushes the search to its first
  // two-digit tail.
  for (int n = 3; n <= 9; ++n) taken.insert(sn(("LONGFI~" + std::to_string(n) + "HTM").c_str()));
  auto isTaken = [&taken](const ShortName& n) { return taken.count(n) != 0; };
  auto alias = makeShortAlias(u32("longfilename.html"), isTaken);
  ASSERT_TRUE(alias);
  EXPECT_EQ(str(*alias), "LONGF~10HTM");  // the primary part shrinks to make room for two digits

  // An alias that would need no tail by itself still gets one when another file holds it.
  std::set<ShortName> plainTaken = {sn("README  TXT")};
  alias = makeShortAlias(u32("ReadMe.txt"), [&](const ShortName& n) { return plainTaken.count(n) != 0; });
  ASSERT_TRUE(alias);
  EXPECT_EQ(str(*alias), "README~1TXT");
}

// The checksum covers all 11 raw bytes, so the padding spaces are part of its input.
TEST(FatNames, ChecksumMatchesWhatMtoolsWrote) {
  // mtools 4.0 stored "$nullvane" with this alias and long-name checksum.
  EXPECT_EQ(shortNameChecksum(sn("$NULLV~1   ")), 0xF5);
  // The checksum weighs every byte by position: swapping two changes it.
  EXPECT_NE(shortNameChecksum(sn("AB         ")), shortNameChecksum(sn("BA         ")));
}

TEST(FatNames, LongNameValidation) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit of 255 counts UTF-16 units. A leading space is allowed but a trailing space or dot
  // is not. The literal with \x01 is split because a hex escape would otherwise swallow the
  // following b.
  const Case cases[] = {
      {"$nullvane", true},
      {"tmp0001", true},
      {" leading space", true},
      {"unicode \xE2\x82\xAC and \xF0\x9F\x98\x80", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"trailing.", false},
      {"trailing ", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {std::string("a\x01" "b"), false},
      {"\xC3\x28", false},          // broken UTF-8
      {"\xED\xA0\x80", false},      // an encoded surrogate
      {"\xC0\xAF", false},          // overlong
  };
  for (const Case& c : cases) {
    std::u16string units;
    std::string why;
    EXPECT_EQ(validateLongName(c.name, &units, &why), c.valid) << "\"" << c.name << "\" " << why;
    if (!c.valid) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
  std::u16string units;
  // The reason pointer may be null, as here with a valid name.
  ASSERT_TRUE(validateLongName("\xF0\x9F\x98\x80", &units, nullptr));
  // Four UTF-8 bytes become the two units D83D DE00, so such a character uses up two of the 255.
  EXPECT_EQ(units, u"\U0001F600");
  ASSERT_EQ(units.size(), 2u);  // one surrogate pair
}

TEST(FatNames, Utf16DecodingReplacesLoneSurrogates) {
  const char16_t pair[] = {u'a', 0xD83D, 0xDE00, u'b'};
  EXPECT_EQ(utf16ToUtf8(pair, 4), "a\xF0\x9F\x98\x80" "b");
  // A low half without a high one, and a high half as the last unit, where there is no next unit
  // to pair it with. Each becomes U+FFFD, and the letters around them survive.
  const char16_t lone[] = {u'a', 0xDC00, u'b', 0xD800};
  EXPECT_EQ(utf16ToUtf8(lone, 4), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(FatNames, ShortNamesReadInCodePage437) {
  // 0xE5 in the first byte marks a deleted directory entry, so a name that really starts with it
  // has to be stored with 0x05 instead.
  ShortName n = sn("X       TXT");
  n[0] = 0x05;  // stands for a leading 0xE5, which is sigma in code page 437
  EXPECT_EQ(shortNameToText(n, 0), "\xCF\x83.TXT");
  n = sn("CAF        ");
  n[3] = 0x82;  // e acute
  EXPECT_EQ(shortNameToText(n, kLowerCaseBase), "caf\xC3\xA9");
  // Every high byte reads as its own character, so listing and lookup agree.
  std::set<std::string> seen;
  for (int b = 0x80; b <= 0xFF; ++b) {
    ShortName one = sn("           ");
    one[0] = static_cast<uint8_t>(b);
    seen.insert(shortNameToText(one, 0));
  }
  // There are 128 bytes from 0x80 to 0xFF and a set drops duplicates, so a smaller size would mean
  // two bytes read as the same character.
  EXPECT_EQ(seen.size(), 128u);
}

TEST(FatNames, FoldingIgnoresCase) {
  EXPECT_EQ(foldName("Tmp0001"), foldName("TMP0001"));
  EXPECT_EQ(foldName("$NullVane"), foldName("$nullvane"));
  EXPECT_EQ(foldName("caf\xC3\xA9"), foldName("CAF\xC3\x89"));
  EXPECT_NE(foldName("tmp0001"), foldName("tmp0002"));
  // Broken UTF-8 folds to an empty string. Two broken names would therefore compare equal, so an
  // empty result has to be taken as a failure.
  EXPECT_TRUE(foldName("\xC3\x28").empty());
}

}  // namespace
}  // namespace nullvane::fat
