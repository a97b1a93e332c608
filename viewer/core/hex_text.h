#pragma once
// The hex dump as text, laid out as the viewer's hex view shows it: 16 bytes
// a row, upper-case hex, offsets "0x…" counted from the first byte shown and
// zero-padded to the digits of the largest offset, then the character column.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace nullvane::viewer {

inline constexpr size_t kHexBytesPerRow = 16;

// Hex digits of the largest offset of a `size`-byte buffer (size - 1), at least 1.
int hexOffsetDigits(size_t size);
// "0x" and `offset` in upper-case hex, zero-padded to `digits`.
std::string hexOffsetText(size_t offset, int digits);
// The byte's own character (Latin-1, no code-page translation) as UTF-8; the
// control codes, which have no picture of their own, show as '.'.
std::string hexByteCharacter(uint8_t byte);
bool hexByteIsPrintable(uint8_t byte);

// The ruler above the columns for a buffer whose offsets take `digits` digits.
std::string hexRulerText(int digits);
// One line per row of 16 bytes, each ended by '\n'; an empty buffer gives "".
std::string hexDumpText(std::span<const uint8_t> bytes);

}  // namespace nullvane::viewer
