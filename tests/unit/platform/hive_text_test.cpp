#include "platform/hive/hive_text.h"

#include <gtest/gtest.h>

namespace nullvane {
namespace {

// Finds the key first and then compares value names without regard to ASCII case. A missing key
// and a missing value both give nullopt, which compares unequal to any expected value, so a gap
// shows as a failed check instead of a crash.
std::optional<RegistryValue> valueOf(const HiveData& data, const std::string& key, const std::string& name) {
  const HiveKey* k = data.find(key);
  if (!k) return std::nullopt;
  for (const auto& [n, v] : k->values) {
    if (equalsIgnoreAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

const char* kHeader = "Windows Registry Editor Version 5.00\n";

TEST(HiveText, ParsesTheExportFormat) {
  // Two layers of escapes meet here. The Path line stands in the text as C:\\Temp\\\"quoted\" and
  // is parsed to C:\Temp\"quoted".
  const std::string text = std::string(kHeader) +
                           "\n"
                           "[HKEY_CURRENT_USER\\Software\\Nullvane\\Options]\n"
                           "\"FormVersion\"=\"0\"\n"
                           "\"Flags\"=dword:00000001\n"
                           "\"Path\"=\"C:\\\\Temp\\\\\\\"quoted\\\"\"\n"
                           "\"Empty\"=\"\"\n"
                           "\"Upper\"=DWORD:FFFFFFFF\n"
                           "\"Short\"=dword:1a\n"
                           "@=\"default\"\n"
                           "\n"
                           "; a comment\n"
                           "[HKEY_CURRENT_USER\\Software\\Other]\n"
                           "\"Blanks\" = \"  kept  \"\n";
  auto parsed = parseHiveText(text);
  // The message is evaluated only if the assertion fails, which is when the variant does hold the
  // error; otherwise std::get would throw.
  ASSERT_TRUE(std::holds_alternative<HiveData>(parsed)) << std::get<HiveParseError>(parsed).message;
  const auto& data = std::get<HiveData>(parsed);
  // The parents of a key exist although the file never named them.
  EXPECT_NE(data.find("Software"), nullptr);
  EXPECT_NE(data.find("software\\NULLVANE"), nullptr);
  EXPECT_EQ(valueOf(data, "Software\\Nullvane\\Options", "FormVersion"), RegistryValue{std::string("0")});
  EXPECT_EQ(valueOf(data, "Software\\Nullvane\\Options", "flags"), RegistryValue{uint32_t{1}});
  EXPECT_EQ(valueOf(data, "Software\\Nullvane\\Options", "Path"), RegistryValue{std::string("C:\\Temp\\\"quoted\"")});
  EXPECT_EQ(valueOf(data, "Software\\Nullvane\\Options", "Empty"), RegistryValue{std::string()});
  EXPECT_EQ(valueOf(data, "Software\\Nullvane\\Options", "Upper"), RegistryValue{uint32_t{0xFFFFFFFFu}});
  EXPECT_EQ(valueOf(data, "Software\\Nullvane\\Options", "Short"), RegistryValue{uint32_t{0x1A}});
  // The @ line holds the default value of the key, and it is stored under the empty name.
  EXPECT_EQ(valueOf(data, "Software\\Nullvane\\Options", ""), RegistryValue{std::string("default")});
  // Blanks around the equals sign are dropped, those inside the quotes belong to the text.
  EXPECT_EQ(valueOf(data, "Software\\Other", "Blanks"), RegistryValue{std::string("  kept  ")});
}

TEST(HiveText, ToleratesWindowsLineEndsAndByteOrderMark) {
  // The three bytes of the UTF-8 mark stand directly before the header, which must still be
  // recognised as the first line. Here the W ends the escape, as it is not a hex digit.
  const std::string text = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"x\"=\"1\"\r\n";
  auto parsed = parseHiveText(text);
  ASSERT_TRUE(std::holds_alternative<HiveData>(parsed));
  EXPECT_EQ(valueOf(std::get<HiveData>(parsed), "A", "x"), RegistryValue{std::string("1")});
}

TEST(HiveText, EmptyOrBlankFileIsAnEmptyHive) {
  // Nothing but blank lines needs no header, whereas a key without one is refused in the next
  // table.
  for (const char* text : {"", "\n\n  \n"}) {
    auto parsed = parseHiveText(text);
    ASSERT_TRUE(std::holds_alternative<HiveData>(parsed));
    EXPECT_TRUE(std::get<HiveData>(parsed).empty());
  }
}

TEST(HiveText, RejectsGarbageWithTheLineNumber) {
  struct Case {
    const char* what;
    // A std::string, because the binary row starts with a zero byte. Its length of 10 is given
    // explicitly; taken as a C string it would be empty and pass as an empty hive.
    std::string text;
    int line;
  } cases[] = {
      {"no header", "[HKEY_CURRENT_USER\\A]\n", 1},
      {"binary rubbish", std::string("\x00\x01\x02garbage", 10), 1},
      {"other hive", std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\Software]\n", 2},
      {"value before key", std::string(kHeader) + "\"a\"=\"b\"\n", 2},
      {"unterminated key", std::string(kHeader) + "[HKEY_CURRENT_USER\\A\n", 2},
      {"empty key part", std::string(kHeader) + "[HKEY_CURRENT_USER\\A\\\\B]\n", 2},
      {"unclosed text", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"open\n", 3},
      {"lone backslash", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"C:\\x\"\n", 3},
      {"dword too long", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\"=dword:123456789\n", 3},
      {"dword not hex", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\"=dword:12g4\n", 3},
      {"binary value", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex:01,02\n", 3},
      {"deletion line", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\"=-\n", 3},
      {"missing equals", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\" \"b\"\n", 3},
      {"tail after text", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"b\" junk\n", 3},
      {"unquoted name", std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\na=\"b\"\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parseHiveText(c.text);
    ASSERT_TRUE(std::holds_alternative<HiveParseError>(parsed));
    EXPECT_EQ(std::get<HiveParseError>(parsed).line, c.line);
    EXPECT_FALSE(std::get<HiveParseError>(parsed).message.empty());
  }
}

TEST(HiveText, WriterEscapesAndRoundTrips) {
  HiveData data;
  // The reference is used again in the last check, so data has to outlive the round trip.
  auto& options = data.ensure("Software\\Nullvane\\Options");
  options.values.emplace_back("FormVersion", RegistryValue{std::string("0")});
  options.values.emplace_back("Back\\slash \"name\"", RegistryValue{std::string("a\\b\"c\" \\")});
  options.values.emplace_back("Flags", RegistryValue{uint32_t{0xDEADBEEF}});
  options.values.emplace_back("", RegistryValue{std::string("default")});
  // The literal is split before the e because that letter is a hex digit and would otherwise be
  // read as part of the \x9F escape.
  options.values.emplace_back("Unicode", RegistryValue{std::string("Gr\xC3\xBC\xC3\x9F" "e")});
  const std::string text = serializeHive(data);

  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n", 0), 0u);
  // Only the deepest key was asked for, yet each parent gets a section of its own. The closing
  // bracket in the search keeps a longer path from matching.
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software]\n"), std::string::npos);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Nullvane\\Options]\n"), std::string::npos);
  EXPECT_NE(text.find("\"FormVersion\"=\"0\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"Back\\\\slash \\\"name\\\"\"=\"a\\\\b\\\"c\\\" \\\\\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Flags\"=dword:deadbeef\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
  // Parents come before the keys below them.
  EXPECT_LT(text.find("[HKEY_CURRENT_USER\\Software]"), text.find("[HKEY_CURRENT_USER\\Software\\Nullvane]"));

  auto parsed = parseHiveText(text);
  ASSERT_TRUE(std::holds_alternative<HiveData>(parsed)) << std::get<HiveParseError>(parsed).message;
  const HiveKey* back = std::get<HiveData>(parsed).find("Software\\Nullvane\\Options");
  ASSERT_NE(back, nullptr);
  // Compares the complete lists, so the order, the spelling of names and the type of each value
  // must all survive.
  EXPECT_EQ(back->values, options.values);
}

TEST(HiveText, KeyPathsAreNormalised) {
  EXPECT_EQ(normalizeKeyPath("\\Software\\Nullvane\\"), std::optional<std::string>("Software\\Nullvane"));
  // The empty path is the root and therefore valid; a refusal is nullopt, not an empty string.
  EXPECT_EQ(normalizeKeyPath(""), std::optional<std::string>(""));
  EXPECT_FALSE(normalizeKeyPath("A\\\\B").has_value());
  EXPECT_FALSE(normalizeKeyPath("A\nB").has_value());
  EXPECT_TRUE(equalsIgnoreAsciiCase("Software\\NULLVANE", "software\\nullvane"));
  EXPECT_FALSE(equalsIgnoreAsciiCase("abc", "abd"));
}

}  // namespace
}  // namespace nullvane
