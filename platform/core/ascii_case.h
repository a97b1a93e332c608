#pragma once
// ASCII-only case conversion and comparison. Drive letters, file-system
// names, hive key names, FAT short names and typed confirmations compare
// without regard to ASCII case, and only that: a locale must never change
// what a name matches, so no std::toupper/tolower here. Works on char,
// char16_t and char32_t code units alike; anything outside A-Z/a-z passes
// through unchanged.

#include <string>
#include <string_view>
#include <type_traits>

namespace nullvane {

template <typename Char>
  requires std::is_integral_v<Char>
constexpr Char asciiUpper(Char c) {
  return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

template <typename Char>
  requires std::is_integral_v<Char>
constexpr Char asciiLower(Char c) {
  return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

inline std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

constexpr bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace nullvane
