/*
 * Checks the text form of a hex dump: how wide the offsets are, how a row lays out bytes and
 * characters, and how the ruler lines up above them.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "viewer/core/hex_text.h"

namespace nullvane::viewer {
namespace {

TEST(HexText, OffsetDigitsFollowTheLargestOffset) {
  // Width comes from the last offset, size - 1: 16 bytes end at 0xF (one digit), 17 at 0x10 (two).
  // Size 0 still gets one.
  const std::vector<std::pair<size_t, int>> cases = {
      {0, 1}, {1, 1}, {16, 1}, {17, 2}, {256, 2}, {257, 3}, {512, 3}, {4096, 3}, {4097, 4}, {65536, 4},
      {65537, 5}, {2u * 1024 * 1024, 6},
  };
  for (const auto& [size, digits] : cases) EXPECT_EQ(hexOffsetDigits(size), digits) << size;
  EXPECT_EQ(hexOffsetText(0, 3), "0x000");
  EXPECT_EQ(hexOffsetText(0x1F0, 3), "0x1F0");
  EXPECT_EQ(hexOffsetText(0xABCDE, 4), "0xABCDE");
}

TEST(HexText, KnownCluster) {
  std::vector<uint8_t> bytes(40);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0x00});
  const char* hello = "Hello, wiped world!";
  std::copy(hello, hello + 19, bytes.begin() + 16);
  // Overwrites offsets 35 to 38; byte 39 keeps its iota value 0x27, the closing apostrophe. 7F and
  // 9C print as dots, E9 and FF as Latin-1 characters in UTF-8.
  bytes[35] = 0x7F;
  bytes[36] = 0xE9;
  bytes[37] = 0xFF;
  bytes[38] = 0x9C;
  const std::string expected =
      "0x00  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................\n"
      "0x10  48 65 6C 6C 6F 2C 20 77 69 70 65 64 20 77 6F 72  Hello, wiped wor\n"
      "0x20  6C 64 21 7F E9 FF 9C 27                          ld!.\u00E9\u00FF.'\n";
  EXPECT_EQ(hexDumpText(bytes), expected);
  EXPECT_EQ(hexDumpText({}), "");
}

TEST(HexText, OffsetsRestartAtZeroAndPadForALargeCluster) {
  std::vector<uint8_t> cluster(4096, 0xAB);
  std::string text = hexDumpText(cluster);
  EXPECT_EQ(text.rfind("0x000  AB AB", 0), 0u);
  EXPECT_NE(text.find("\n0xFF0  AB"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 256);
  EXPECT_EQ(hexRulerText(3).substr(0, 13), "       00 01 ");
}

}  // namespace
}  // namespace nullvane::viewer
