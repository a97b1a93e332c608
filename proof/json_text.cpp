/*
 * Builds JSON by joining strings: scalars become JSON text first, and JsonObject and jsonList then
 * lay out that text as given, so a nested value must already carry the indent of its own depth.
 */
#include "proof/json_text.h"

#include <cstdio>

namespace nullvane {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and up, as in UTF-8 text, fail the c < 0x20 test and pass
  // through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string jsonOptional(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

std::string jsonNumber(uint64_t value) { return std::to_string(value); }

std::string jsonBoolean(bool value) { return value ? "true" : "false"; }

JsonObject& JsonObject::field(const std::string& name, const std::string& rawValue) {
  // The separator goes before a field, so no comma trails the last one; with an indent of 2, names
  // start four spaces in.
  out_ += (first_ ? "\n" : ",\n") + std::string(static_cast<size_t>(indent_ + 2), ' ') + jsonString(name) + ": " +
          rawValue;
  first_ = false;
  return *this;
}

std::string JsonObject::text() const {
  if (first_) return "{}";
  return "{" + out_ + "\n" + std::string(static_cast<size_t>(indent_), ' ') + "}";
}

std::string jsonList(const std::vector<std::string>& items, int depth) {
  // A depth of 2 puts items four spaces in and the closing bracket two.
  const std::string itemIndent = "\n" + std::string(static_cast<size_t>(depth) + 2, ' ');
  std::string list = "[";
  for (size_t i = 0; i < items.size(); ++i) list += (i ? "," : "") + itemIndent + items[i];
  list += items.empty() ? "]" : "\n" + std::string(static_cast<size_t>(depth), ' ') + "]";
  return list;
}

}  // namespace nullvane
