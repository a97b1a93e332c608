/*
 * Translates names between UTF-8 text and the two forms a FAT directory stores, and decides which
 * form a name needs. validateLongName checks a name and yields its UTF-16 units, plainShortName
 * tells whether eleven bytes and two case bits can hold it alone, and makeShortAlias derives a
 * substitute, asking its caller which ones are taken. Stored names come back through utf16ToUtf8
 * and shortNameToText, and foldName gives the key for comparing. Code points are the common middle
 * form. The functions work on their arguments and a constant table, share no other state and need
 * no order of calls.
 */
#include "platform/fat/fat_names.h"

#include <algorithm>

#include "platform/core/ascii_case.h"

namespace nullvane::fat {

namespace {

// Code page 437, bytes 0x80..0xFF: the OEM code page short names are read in.
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Counted in UTF-16 units, not characters: one above U+FFFF uses two of them.
constexpr size_t kMaxLongNameUnits = 255;

// Space and period are absent: a period separates the two parts, and a space means the name does
// not fit 8.3.
bool isShortNameSymbol(char c) {
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '(': case ')':
    case '-': case '@': case '^': case '_': case '`': case '{': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// Lower case letters fail, so callers raise the case first. The test against 0x80 must precede the
// cast to char, which would turn U+0121 into '!'.
bool isShortNameChar(char32_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return c < 0x80 && isShortNameSymbol(static_cast<char>(c));
}

// The inverse of foldChar where the case bits of a short name apply.
char32_t lowerChar(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // Latin-1 capitals lie 32 below their small letters, but 0xD7 is the multiplication sign and has
  // no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

// Maps one code point to exactly one, so a folded name keeps its length. Sharp s (0xDF) and small
// letters beyond Latin-1 come back unchanged.
char32_t foldChar(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // The capital of this letter lies outside Latin-1, so the distance of 32 does not hold for it.
  if (c == 0xFF) return 0x178;
  return c;
}

// None stands for a part without ASCII letters, such as "2024" or an empty extension; it needs no
// case bit.
enum class PartCase { None, Upper, Lower, Mixed };

PartCase caseOf(std::string_view part) {
  bool upper = false;
  bool lower = false;
  for (char c : part) {
    if (c >= 'A' && c <= 'Z') upper = true;
    if (c >= 'a' && c <= 'z') lower = true;
  }
  if (upper && lower) return PartCase::Mixed;
  if (lower) return PartCase::Lower;
  if (upper) return PartCase::Upper;
  return PartCase::None;
}

// Splits an ASCII name into 8.3 parts when it fits, case ignored.
bool splitEightThree(std::string_view name, std::string_view* base, std::string_view* ext) {
  if (name.empty() || name.front() == '.') return false;
  const size_t dot = name.find('.');
  *base = name.substr(0, dot);
  *ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  // A period must be followed by an extension that has no further period: "a." and "a.b.c" both
  // fail here.
  if (dot != std::string_view::npos && (ext->empty() || ext->find('.') != std::string_view::npos)) return false;
  if (base->empty() || base->size() > 8 || ext->size() > 3) return false;
  // Bytes of multi-byte UTF-8 characters are 0x80 or higher and fail this test, so a name that
  // passes is pure ASCII.
  for (char c : name.substr(0, base->size())) {
    if (!isShortNameChar(asciiUpper(static_cast<unsigned char>(c)))) return false;
  }
  for (char c : *ext) {
    if (!isShortNameChar(asciiUpper(static_cast<unsigned char>(c)))) return false;
  }
  return true;
}

}  // namespace

// On false, `out` still holds the characters decoded before the bad sequence, so callers must
// discard it.
bool decodeUtf8(std::string_view text, std::u32string* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    size_t len = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails before its missing bytes are read.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // E2 82 AC grows from 0x02 to 0x82 to 0x20AC, six bits per continuation byte.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0, but two bytes must encode at least 0x80. Each
    // character thus has one accepted spelling.
    const char32_t minimum = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(cp);
    i += len;
  }
  return true;
}

// Surrogates are not tested for here; callers must pass code points without them, as utf16ToUtf8
// does by replacing them.
std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string utf16ToUtf8(const char16_t* units, size_t count) {
  std::u32string cps;
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    // D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate in the last
    // position has no partner to read and falls through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cps.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cps.push_back(0xFFFD);
    } else {
      cps.push_back(u);
    }
  }
  return encodeUtf8(cps);
}

// Both `units` and `why` may be null. `units` is written only on success.
bool validateLongName(std::string_view name, std::u16string* units, std::string* why) {
  auto reject = [why](const char* text) {
    if (why) *why = text;
    return false;
  };
  std::u32string cps;
  if (!decodeUtf8(name, &cps)) return reject("the name is not valid UTF-8");
  if (cps.empty()) return reject("the name is empty");
  // Must come before the trailing period rule, which would reject these two names with a less
  // fitting message.
  if (name == "." || name == "..") return reject("\".\" and \"..\" are reserved names");
  for (char32_t c : cps) {
    if (c < 0x20 || c == 0x7F) return reject("the name contains a control character");
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return reject("the name contains one of the characters \" * / : < > ? \\ |");
      default:
        break;
    }
  }
  if (cps.back() == ' ' || cps.back() == '.') return reject("the name ends with a space or a period");
  std::u16string out;
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits give D83D, the lower ten DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  if (out.size() > kMaxLongNameUnits) return reject("the name is longer than 255 characters");
  if (units) *units = std::move(out);
  return true;
}

// "README.txt" gives README, two spaces and TXT with kLowerCaseExtension set. "Readme.txt" gives
// nullopt, since no case bit can describe a mixed part.
std::optional<PlainShortName> plainShortName(std::string_view name) {
  std::string_view base;
  std::string_view ext;
  if (!splitEightThree(name, &base, &ext)) return std::nullopt;
  const PartCase baseCase = caseOf(base);
  const PartCase extCase = caseOf(ext);
  if (baseCase == PartCase::Mixed || extCase == PartCase::Mixed) return std::nullopt;
  PlainShortName result;
  result.bytes.fill(' ');
  for (size_t i = 0; i < base.size(); ++i) result.bytes[i] = static_cast<uint8_t>(asciiUpper(static_cast<unsigned char>(base[i])));
  for (size_t i = 0; i < ext.size(); ++i) result.bytes[8 + i] = static_cast<uint8_t>(asciiUpper(static_cast<unsigned char>(ext[i])));
  if (baseCase == PartCase::Lower) result.caseFlags |= kLowerCaseBase;
  if (extCase == PartCase::Lower) result.caseFlags |= kLowerCaseExtension;
  return result;
}

// The base runs to the first period and the extension starts after the last one: "archive.tar.gz"
// yields ARCHIVE and GZ, then ARCHIV~1.GZ if that is free.
std::optional<ShortName> makeShortAlias(std::u32string_view name, const std::function<bool(const ShortName&)>& taken) {
  // Upper case, then one byte per character: '_' for what 8.3 cannot hold.
  bool lossy = false;
  std::u32string converted;
  for (char32_t c : name) {
    char32_t u = asciiUpper(c);
    if (u == ' ') continue;  // spaces are dropped, not replaced
    if (u != '.' && !isShortNameChar(u)) {
      u = '_';
      lossy = true;
    }
    converted.push_back(u);
  }
  // Without this skip, ".profile" would have an empty base and lose most of its letters to the
  // three-byte extension.
  size_t start = converted.find_first_not_of(U'.');
  if (start == std::u32string::npos) start = converted.size();
  const std::u32string_view rest = std::u32string_view(converted).substr(start);

  std::string base;
  for (char32_t c : rest) {
    if (c == '.' || base.size() == 8) break;
    base += static_cast<char>(c);
  }
  std::string ext;
  const size_t lastDot = rest.rfind(U'.');
  if (lastDot != std::u32string_view::npos) {
    for (char32_t c : rest.substr(lastDot + 1)) {
      if (ext.size() == 3) break;
      ext += static_cast<char>(c);
    }
  }
  // With leading periods gone, the base is empty only if the name held nothing but spaces and
  // periods.
  if (base.empty()) {
    base = "_";
    lossy = true;
  }

  std::string_view b8;
  std::string_view e3;
  const std::string ascii = encodeUtf8(name);
  // The original text is tested, not the converted one, so dropped spaces and skipped periods
  // count as a misfit: "my file.txt" becomes MYFILE~1.TXT. Case does not count, so "Readme.txt"
  // can have README.TXT without a tail.
  const bool fits = !lossy && ascii.size() == name.size() && splitEightThree(ascii, &b8, &e3);

  // `primary` may have at most 8 bytes, or it would run into the extension; both callers below
  // keep to that.
  auto compose = [&](std::string_view primary) {
    ShortName out;
    out.fill(' ');
    std::copy(primary.begin(), primary.end(), out.begin());
    std::copy(ext.begin(), ext.end(), out.begin() + 8);
    return out;
  };
  if (fits) {
    ShortName plain = compose(base);
    if (!taken(plain)) return plain;
  }
  for (uint32_t n = 1; n <= 999999; ++n) {
    const std::string tail = "~" + std::to_string(n);
    // The tail displaces the end of a long base: DOCUMENT with n = 12 gives DOCUM~12. The longest
    // tail takes 7 bytes and still leaves one of the base.
    const std::string primary = base.substr(0, std::min(base.size(), 8 - tail.size())) + tail;
    ShortName candidate = compose(primary);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

// Rotates the sum right by one bit, then adds the next byte modulo 256: 0x03 turns into 0x81
// before the addition. Byte order matters, and padding spaces count too.
uint8_t shortNameChecksum(const ShortName& name) {
  uint8_t sum = 0;
  for (uint8_t b : name) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
  return sum;
}

std::string shortNameToText(const ShortName& name, uint8_t caseFlags) {
  auto part = [&](size_t from, size_t len, bool lower) {
    size_t end = from + len;
    while (end > from && name[end - 1] == ' ') --end;
    std::u32string out;
    for (size_t i = from; i < end; ++i) {
      uint8_t b = name[i];
      // A first byte of 0xE5 in a directory marks a deleted entry, hence the substitute; later
      // bytes are taken as they are.
      if (i == 0 && b == 0x05) b = 0xE5;  // a leading 0xE5 is stored as 0x05
      char32_t c = b < 0x80 ? static_cast<char32_t>(b) : kCp437High[b - 0x80];
      // Applied after the code page lookup, so byte 0x80 (U+00C7) is lowered to U+00E7 like an
      // ASCII letter.
      if (lower) c = lowerChar(c);
      out.push_back(c);
    }
    return out;
  };
  std::u32string text = part(0, 8, (caseFlags & kLowerCaseBase) != 0);
  const std::u32string ext = part(8, 3, (caseFlags & kLowerCaseExtension) != 0);
  if (!ext.empty()) {
    text.push_back('.');
    text += ext;
  }
  return encodeUtf8(text);
}

// Malformed UTF-8 gives an empty key, which no valid name of one or more characters produces.
std::u32string foldName(std::string_view utf8) {
  std::u32string cps;
  if (!decodeUtf8(utf8, &cps)) return {};
  for (char32_t& c : cps) c = foldChar(c);
  return cps;
}

}  // namespace nullvane::fat
