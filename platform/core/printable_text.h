#pragma once
// Text that came from a medium or a user (a volume label, a path, a file
// name, a tool's message) shown as one line: control characters become
// visible escapes, so that a label holding a line break cannot put a line of
// its own into a log ("x\nCompleted.\ny" is shown as x\nCompleted.\ny) nor
// break a row of a table. Every printed or reported text of that kind goes
// through this one function.
//
// Escaped: C0 controls and DEL as \n, \r, \t or \xNN; C1 controls (U+0080 to
// U+009F, two bytes in UTF-8) as \u0080 to \u009F. Everything else, the
// backslash of a drive root included, passes through unchanged.

#include <cstdio>
#include <string>
#include <string_view>

namespace nullvane {

inline std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char escape[8];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
      out += escape;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace nullvane
