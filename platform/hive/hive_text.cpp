/*
 * Translates between the export text and HiveData, a flat list of keys whose paths leave out the
 * root name. parseHiveText goes line by line, adds keys through ensure and values through
 * setValue, and gives up at the first line it cannot read, so a caller gets whole data or an error
 * with a line number. serializeHive writes the form the parser accepts; fitsHiveText and
 * normalizeKeyPath let callers refuse beforehand texts and paths the format cannot hold. Names and
 * paths are compared without regard to ASCII case.
 */
#include "platform/hive/hive_text.h"

#include <cstdio>

namespace nullvane {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRoot = "HKEY_CURRENT_USER";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a quoted string starting at text[pos] == '"'; on success `pos` is
// just past the closing quote. Only \\ and \" are escapes in this format.
std::optional<std::string> readQuoted(std::string_view text, size_t& pos, std::string* problem) {
  if (pos >= text.size() || text[pos] != '"') {
    *problem = "a quoted text was expected";
    return std::nullopt;
  }
  std::string out;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // For "a\"b"= the result is a"b and pos ends at 6, on the equals sign. On failure pos is
      // untouched.
      pos = i + 1;
      return out;
    }
    if (c == '\\') {
      if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
        out.push_back(text[i + 1]);
        ++i;
        continue;
      }
      *problem = "a backslash in a quoted text must be written \\\\ (or \\\" for a quote)";
      return std::nullopt;
    }
    out.push_back(c);
  }
  *problem = "a quoted text has no closing quote";
  return std::nullopt;
}

std::optional<uint32_t> parseDword(std::string_view digits) {
  // Eight digits of four bits fill a uint32_t exactly, so the shifts below lose nothing. For 1f
  // the value goes to 1, then to 16 | 15 = 31.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return value;
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void setValue(HiveKey& key, const std::string& name, RegistryValue value) {
  for (auto& [existing, v] : key.values) {
    if (equalsIgnoreAsciiCase(existing, name)) {
      // A repeated name keeps its first place and spelling but takes the later value.
      v = std::move(value);
      return;
    }
  }
  key.values.emplace_back(name, std::move(value));
}

}  // namespace


bool fitsHiveText(std::string_view text) {
  for (char c : text) {
    // Each value is one line, so a line break would cut it in two, and the parser refuses a line
    // with a NUL.
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

std::optional<std::string> normalizeKeyPath(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (!fitsHiveText(key)) return std::nullopt;
  if (key.find("\\\\") != std::string_view::npos) return std::nullopt;
  return std::string(key);
}

const HiveKey* HiveData::find(std::string_view canonicalPath) const {
  for (const auto& k : keys_) {
    if (equalsIgnoreAsciiCase(k.path, canonicalPath)) return &k;
  }
  return nullptr;
}

HiveKey* HiveData::find(std::string_view canonicalPath) {
  for (auto& k : keys_) {
    if (equalsIgnoreAsciiCase(k.path, canonicalPath)) return &k;
  }
  return nullptr;
}

HiveKey& HiveData::ensure(const std::string& canonicalPath) {
  if (HiveKey* existing = find(canonicalPath)) return *existing;
  // Parents first, so the file lists a key before the keys below it.
  const size_t lastSeparator = canonicalPath.rfind('\\');
  // On empty data A\B\C adds A, then A\B, then A\B\C. The recursion ends at a path that exists or
  // has no separator; the root itself is not added.
  if (lastSeparator != std::string::npos) ensure(canonicalPath.substr(0, lastSeparator));
  keys_.push_back(HiveKey{canonicalPath, {}});
  return keys_.back();
}

std::variant<HiveData, HiveParseError> parseHiveText(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  HiveData data;
  HiveKey* current = nullptr;
  bool sawHeader = false;
  int lineNumber = 0;
  size_t start = 0;
  auto fail = [&](std::string message) {
    return std::variant<HiveData, HiveParseError>(HiveParseError{lineNumber, std::move(message)});
  };
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trimBlanks(line);
    // Comment lines are dropped, also ahead of the header, so the next save writes the file
    // without them.
    if (trimmed.empty() || trimmed.front() == ';') continue;
    if (trimmed.find('\0') != std::string_view::npos) return fail("the line holds a NUL character");

    if (!sawHeader) {
      if (trimmed != kHeader) return fail("the file does not start with \"" + std::string(kHeader) + "\"");
      sawHeader = true;
      continue;
    }

    if (trimmed.front() == '[') {
      if (trimmed.back() != ']') return fail("a key line must end with ']'");
      // A lone [ has failed the check above, so there are at least two characters and size() - 2
      // cannot wrap.
      const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
      const bool rootOnly = equalsIgnoreAsciiCase(inner, kRoot);
      // The separator must follow the root name directly, so HKEY_CURRENT_USERS is not taken for
      // it.
      const bool below = inner.size() > kRoot.size() && inner[kRoot.size()] == '\\' &&
                         equalsIgnoreAsciiCase(inner.substr(0, kRoot.size()), kRoot);
      if (!rootOnly && !below) return fail("only keys below HKEY_CURRENT_USER belong in this file");
      const auto path = normalizeKeyPath(rootOnly ? std::string_view{} : inner.substr(kRoot.size() + 1));
      if (!path || (below && path->empty())) return fail("the key name has an empty part");
      // The pointer is renewed at every key line and value lines add no keys, so it is not used
      // after a later ensure. A repeated key line returns to the same key and the values are
      // merged.
      current = &data.ensure(*path);
      continue;
    }

    if (!current) return fail("a value appears before any key");
    size_t pos = 0;
    std::string name;
    if (trimmed.front() == '@') {
      pos = 1;  // the key's default value
    } else {
      std::string problem;
      auto quoted = readQuoted(trimmed, pos, &problem);
      if (!quoted) return fail("the value name is not readable: " + problem);
      name = std::move(*quoted);
    }
    std::string_view rest = trimBlanks(trimmed.substr(pos));
    if (rest.empty() || rest.front() != '=') return fail("a value line must look like \"Name\"=\"text\" or \"Name\"=dword:00000000");
    rest = trimBlanks(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      size_t valuePos = 0;
      std::string problem;
      auto value = readQuoted(rest, valuePos, &problem);
      if (!value) return fail("the text of \"" + name + "\" is not readable: " + problem);
      if (!trimBlanks(rest.substr(valuePos)).empty()) return fail("unexpected characters after the text of \"" + name + "\"");
      setValue(*current, name, RegistryValue{std::move(*value)});
    } else if (rest.size() > 6 && equalsIgnoreAsciiCase(rest.substr(0, 6), "dword:")) {
      // At least one character follows the colon here; a bare dword: falls through to the last
      // error.
      auto value = parseDword(rest.substr(6));
      if (!value) return fail("the number of \"" + name + "\" must be dword: and up to eight hex digits");
      setValue(*current, name, RegistryValue{*value});
    } else {
      return fail("the value \"" + name + "\" is neither a text in quotes nor a dword");
    }
  }
  // A file of blank lines holds nothing that could be lost: an empty hive.
  return data;
}

// Keys go out in stored order with plain newlines and no byte order mark. An empty hive is the
// header and a blank line, which parses back to an empty hive.
std::string serializeHive(const HiveData& data) {
  std::string out(kHeader);
  out += "\n\n";
  for (const auto& key : data.keys()) {
    out.push_back('[');
    out += kRoot;
    if (!key.path.empty()) {
      out.push_back('\\');
      out += key.path;
    }
    out += "]\n";
    for (const auto& [name, value] : key.values) {
      if (name.empty()) {
        out.push_back('@');
      } else {
        appendQuoted(out, name);
      }
      out.push_back('=');
      if (const auto* text = std::get_if<std::string>(&value)) {
        appendQuoted(out, *text);
      } else {
        // Six characters of dword:, eight digits and the terminator make 15, so 16 hold any value.
        char digits[16];
        std::snprintf(digits, sizeof digits, "dword:%08x", std::get<uint32_t>(value));
        out += digits;
      }
      out.push_back('\n');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace nullvane
