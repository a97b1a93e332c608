/*
 * Formats bytes as fixed-width hex rows, each with its offset in front and its characters behind.
 * The digit count taken from the buffer size sets the width of the offset column, so the ruler
 * lines up only when it is given the same count.
 */
#include "viewer/core/hex_text.h"

namespace nullvane::viewer {
namespace {
constexpr char kHex[] = "0123456789ABCDEF";
}

int hexOffsetDigits(size_t size) {
  // size - 1 would wrap around for an empty buffer. 256 bytes end at 0xFF and need 2 digits, 257
  // end at 0x100 and need 3.
  size_t largest = size == 0 ? 0 : size - 1;
  int digits = 1;
  while (largest >>= 4) ++digits;
  return digits;
}

std::string hexOffsetText(size_t offset, int digits) {
  std::string text;
  // Zero adds no digit here; the padding below supplies it. An offset wider than the padding is
  // not cut.
  for (size_t v = offset; v != 0; v >>= 4) text.insert(text.begin(), kHex[v & 0xF]);
  while (static_cast<int>(text.size()) < digits) text.insert(text.begin(), '0');
  return "0x" + text;
}

bool hexByteIsPrintable(uint8_t byte) { return (byte >= 0x20 && byte < 0x7F) || byte >= 0xA0; }

std::string hexByteCharacter(uint8_t byte) {
  if (!hexByteIsPrintable(byte)) return ".";
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  // Latin-1 from 0xA0 up takes two UTF-8 bytes: 0xE9 becomes C3 A9.
  std::string out;
  out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
  out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  return out;
}

std::string hexRulerText(int digits) {
  // The extra 2 covers the "0x" before each offset.
  std::string line(static_cast<size_t>(digits) + 2, ' ');
  line += "  ";
  for (size_t i = 0; i < kHexBytesPerRow; ++i) {
    if (i) line += ' ';
    line += kHex[0];
    line += kHex[i];
  }
  line += "  ";
  for (size_t i = 0; i < kHexBytesPerRow; ++i) line += kHex[i];
  line += '\n';
  return line;
}

std::string hexDumpText(std::span<const uint8_t> bytes) {
  std::string out;
  const int digits = hexOffsetDigits(bytes.size());
  for (size_t row = 0; row < bytes.size(); row += kHexBytesPerRow) {
    out += hexOffsetText(row, digits);
    out += "  ";
    std::string characters;
    for (size_t i = 0; i < kHexBytesPerRow; ++i) {
      if (i) out += ' ';
      if (row + i < bytes.size()) {
        uint8_t b = bytes[row + i];
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        characters += hexByteCharacter(b);
      } else {
        // Blanks keep the character column in place on a short last row.
        out += "  ";
      }
    }
    out += "  ";
    out += characters;
    out += '\n';
  }
  return out;
}

}  // namespace nullvane::viewer
