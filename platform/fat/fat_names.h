#pragma once
// File names on FAT: long names (UTF-16 in VFAT entries) and the 8.3 short
// names every entry carries, with the rules Windows applies to both.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nullvane::fat {

using ShortName = std::array<uint8_t, 11>;  // 8 + 3 bytes, space padded

// Case bits of a short entry (byte 12), as Windows NT writes them for names
// like "tmp0001" that fit 8.3 but are lower case.
inline constexpr uint8_t kLowerCaseBase = 0x08;
inline constexpr uint8_t kLowerCaseExtension = 0x10;

// Strict UTF-8 to code points; false on malformed input or surrogates.
bool decodeUtf8(std::string_view text, std::u32string* out);
std::string encodeUtf8(std::u32string_view text);
// UTF-16 units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(const char16_t* units, size_t count);

// Checks a name for a new entry (the rules of Windows for FAT names) and
// gives its UTF-16 form. `why` says what is wrong.
bool validateLongName(std::string_view name, std::u16string* units, std::string* why);

// The short entry alone holds the name exactly: it fits 8.3, uses only
// ASCII characters allowed there, and each of its two parts is all upper or
// all lower case. Returns the 11 bytes and case bits.
struct PlainShortName {
  ShortName bytes{};
  uint8_t caseFlags = 0;
};
std::optional<PlainShortName> plainShortName(std::string_view name);

// The short alias of a long name: the basis name of the FAT rules, with a
// numeric tail "~n" when the conversion lost characters, the name does not
// fit 8.3, or the basis is taken. `taken` says whether a short name exists in
// the directory. nullopt when no tail up to ~999999 is free.
std::optional<ShortName> makeShortAlias(std::u32string_view name, const std::function<bool(const ShortName&)>& taken);

// The checksum of a short name that its long-name entries carry.
uint8_t shortNameChecksum(const ShortName& name);

// A short entry's name as text: code page 437 for the high half, case bits
// applied, "NAME.EXT" form.
std::string shortNameToText(const ShortName& name, uint8_t caseFlags);

// The key two names are compared by (FAT names ignore case).
std::u32string foldName(std::string_view utf8);

}  // namespace nullvane::fat
