/*
 * Turns the JSON text of a wipe report into facts other code can compare a volume against, and
 * into flat rows of path and value for display. Both public functions first parse the text into a
 * tree of JsonValue nodes; readWipeReport then picks out named fields, while jsonRows walks the
 * whole tree. Failure is reported by return value: an empty optional, with a message in `error`
 * from readWipeReport. A report is taken whole or refused, so one unreadable boot-code entry or
 * discarded range rejects it, while several descriptive fields may be absent.
 */
#include "proof/wipe_report_reading.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/core/errno_text.h"

namespace nullvane {

namespace {

// Just enough JSON for a report: objects, arrays, strings, numbers, true,
// false and null, read into a tree. Numbers are kept as their text.
struct JsonValue {
  // Null is the starting type, and the parser relies on that: it accepts the word null without
  // touching the node.
  enum class Type { Null, Boolean, Number, String, Array, Object } type = Type::Null;
  std::string text;  // a string's value, a number's digits, "true"/"false"
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> fields;
  // The map sorts by name, so this list is what lets flatten() show fields in the order of the
  // text. A repeated name is listed once.
  std::vector<std::string> order;  // the fields' names as the text gives them

  // Gives nullptr for a missing name and also for a node that is no object, so callers test one
  // pointer and need no type check first. The pointer leads into this node's map and lasts only as
  // long as the tree.
  const JsonValue* field(const std::string& name) const {
    if (type != Type::Object) return nullptr;
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
};

class JsonParser {
 public:
  // Keeps a reference, not a copy: the text must outlive the parser. One parser serves one parse,
  // since the position is never reset.
  explicit JsonParser(const std::string& text) : text_(text) {}

  bool parse(JsonValue* out, std::string* error) {
    // The comma expression skips trailing space before the end is tested, so a final newline is
    // accepted but a second value after the first is not.
    if (!value(out, 0) || (skipSpace(), at_ != text_.size())) {
      *error = "it is not valid JSON (at byte " + std::to_string(at_) + ")";
      return false;
    }
    return true;
  }

 private:
  // Bounds the recursion of value(), and with it that of flatten(), so deeply nested input fails
  // to parse instead of exhausting the stack. The root has depth 0, so depth 32 is still read and
  // 33 is refused.
  static constexpr int kDeepest = 32;

  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }

  // Moves the position only on a match, which lets value() try one word after another from the
  // same place.
  bool literal(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }

  bool string(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Raw control characters must be escaped in JSON. The cast matters where char is signed:
      // bytes of UTF-8 text from 0x80 up would otherwise be negative and be refused here.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          if (at_ + 4 > text_.size()) return false;
          for (size_t i = 0; i < 4; ++i) {
            // All four digits are checked first because stoul would also take a sign, leading
            // space or a shorter number, and throws when it finds no digits.
            if (!std::isxdigit(static_cast<unsigned char>(text_[at_ + i]))) return false;
          }
          const unsigned long code = std::stoul(text_.substr(at_, 4), nullptr, 16);
          at_ += 4;
          // The report escapes only control characters this way.
          if (code < 0x80) {
            *out += static_cast<char>(code);
          } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Reads one value of whatever kind its first character announces and leaves the position just
  // after it. On false the position stays near the trouble, which is where parse() gets the byte
  // number for its message.
  bool value(JsonValue* out, int depth) {
    if (depth > kDeepest) return false;
    skipSpace();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      out->type = JsonValue::Type::Object;
      ++at_;
      skipSpace();
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      for (;;) {
        skipSpace();
        std::string name;
        // After a comma a name must follow, so "{"a":1,}" fails here on the closing brace.
        if (!string(&name)) return false;
        skipSpace();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        if (out->fields.count(name) == 0) out->order.push_back(name);
        if (!value(&out->fields[name], depth + 1)) return false;
        skipSpace();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ',') {
          ++at_;
          continue;
        }
        return text_[at_++] == '}';
      }
    }
    if (c == '[') {
      out->type = JsonValue::Type::Array;
      ++at_;
      skipSpace();
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      for (;;) {
        out->items.emplace_back();
        // The pointer to the new last item stays good during the recursion, because nested values
        // grow their own vectors and not this one.
        if (!value(&out->items.back(), depth + 1)) return false;
        skipSpace();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ',') {
          ++at_;
          continue;
        }
        return text_[at_++] == ']';
      }
    }
    if (c == '"') {
      out->type = JsonValue::Type::String;
      return string(&out->text);
    }
    for (const char* word : {"true", "false"}) {
      if (literal(word)) {
        out->type = JsonValue::Type::Boolean;
        out->text = word;
        return true;
      }
    }
    if (literal("null")) return true;
    const size_t start = at_;
    // Only gathers the characters a number may consist of; whether they form a usable one is left
    // to number().
    while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                                  text_[at_] == '+' || text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
      ++at_;
    if (at_ == start) return false;
    out->type = JsonValue::Type::Number;
    out->text = text_.substr(start, at_ - start);
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

// Two digits make a byte, in either case: "4e" gives 4 * 16 + 14 = 78. An odd length or any other
// character gives nullopt, but empty text gives an empty vector, so callers that need bytes must
// test for that.
std::optional<std::vector<uint8_t>> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// Accepts whole, non-negative numbers that fit 64 bits. The minus sign is refused up front because
// stoull would wrap "-1" round to the largest value instead of failing.
std::optional<uint64_t> number(const JsonValue* v) {
  if (v == nullptr || v->type != JsonValue::Type::Number || v->text.empty() || v->text[0] == '-') return std::nullopt;
  try {
    size_t used = 0;
    const uint64_t n = std::stoull(v->text, &used);
    // stoull stops at the first character it cannot use: "12.5" uses 2 of 4 characters, and "1e5"
    // 1 of 3, so both are refused rather than cut short.
    if (used != v->text.size()) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "1A2B-3C4D" back into its 32 bits.
std::optional<uint32_t> volumeSerial(const JsonValue* v) {
  if (v == nullptr || v->type != JsonValue::Type::String || v->text.size() != 9 || v->text[4] != '-')
    return std::nullopt;
  // With the length fixed at 9 and the dash at index 4, eight digits remain and fromHex returns
  // exactly four bytes, first one highest: "1A2B-3C4D" becomes 0x1A2B3C4D.
  auto bytes = fromHex(v->text.substr(0, 4) + v->text.substr(5));
  if (!bytes) return std::nullopt;
  return (uint32_t{(*bytes)[0]} << 24) | (uint32_t{(*bytes)[1]} << 16) | (uint32_t{(*bytes)[2]} << 8) | (*bytes)[3];
}

}  // namespace

std::optional<WipeReportFacts> readWipeReport(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + errnoText(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Must stay a named variable, as the parser refers to it while it runs.
  const std::string json = text.str();
  JsonValue root;
  std::string why;
  if (!JsonParser(json).parse(&root, &why)) {
    *error = path + " cannot be used: " + why;
    return std::nullopt;
  }
  const JsonValue* kind = root.field("report");
  const JsonValue* wipe = root.field("wipe");
  // Checked before anything else is read, so that other valid JSON gets a message of its own.
  if (kind == nullptr || kind->text != "wipe" || wipe == nullptr) {
    *error = path + " is not the report of a wipe";
    return std::nullopt;
  }
  WipeReportFacts facts;
  if (const JsonValue* drive = root.field("drive")) {
    if (const JsonValue* source = drive->field("source")) facts.source = source->text;
    facts.volumeSerial = volumeSerial(drive->field("volume_serial_after"));
  }
  if (const JsonValue* result = root.field("result")) facts.result = result->text;
  const JsonValue* last = wipe->field("last_pass");
  const JsonValue* blockHex = last != nullptr ? last->field("block_hex") : nullptr;
  auto block = blockHex != nullptr ? fromHex(blockHex->text) : std::nullopt;
  // The last pass is the one fact that cannot be missing: an absent field, bad hexadecimal and an
  // empty block all end here.
  if (!block || block->empty()) {
    *error = path + " does not say what the last pass of the wipe wrote";
    return std::nullopt;
  }
  facts.expected.lastPassBlock = std::move(*block);
  // Without this field the list stays empty and the report is still accepted.
  if (const JsonValue* boot = wipe->field("boot_code")) {
    for (const JsonValue& item : boot->items) {
      auto offset = number(item.field("offset"));
      const JsonValue* hex = item.field("bytes_hex");
      auto bytes = hex != nullptr ? fromHex(hex->text) : std::nullopt;
      if (!offset || !bytes) {
        *error = path + " holds a boot-code entry that cannot be read";
        return std::nullopt;
      }
      facts.expected.bootCode.push_back({*offset, std::move(*bytes)});
    }
  }
  if (const JsonValue* random = wipe->field("random_data")) facts.freshStream = random->text == "fresh stream";
  const JsonValue* discard = wipe->field("discard");
  if (const JsonValue* ranges = discard != nullptr ? discard->field("ranges") : nullptr) {
    for (const JsonValue& item : ranges->items) {
      // Each range is a pair [offset, length]. The size is tested before indexing, so a shorter or
      // longer array, or an item that is no array, is refused.
      auto offset = item.items.size() == 2 ? number(&item.items[0]) : std::nullopt;
      auto length = item.items.size() == 2 ? number(&item.items[1]) : std::nullopt;
      if (!offset || !length) {
        *error = path + " holds a discarded range that cannot be read";
        return std::nullopt;
      }
      facts.discarded.push_back({*offset, *length});
    }
  }
  return facts;
}

namespace {

// One row per value, named by its path ("wipe / pattern / name"), in the
// record's own order; long hexadecimal data by its length only.
void flatten(const JsonValue& value, const std::string& path, std::vector<std::pair<std::string, std::string>>* rows) {
  switch (value.type) {
    case JsonValue::Type::Object:
      for (const std::string& name : value.order) {
        flatten(value.fields.at(name), path.empty() ? name : path + " / " + name, rows);
      }
      return;
    case JsonValue::Type::Array: {
      // An array of plain values becomes one row, "1, 2", and an empty one reads "none". Otherwise
      // each item gets its own path, counted from 1: ranges of [[0, 4096]] under "wipe / discard"
      // give "wipe / discard / ranges / 1" with "0, 4096".
      const bool scalars = std::all_of(value.items.begin(), value.items.end(), [](const JsonValue& item) {
        return item.type != JsonValue::Type::Object && item.type != JsonValue::Type::Array;
      });
      if (scalars) {
        std::string joined;
        for (const JsonValue& item : value.items) joined += (joined.empty() ? "" : ", ") + item.text;
        rows->emplace_back(path, joined.empty() ? "none" : joined);
        return;
      }
      for (size_t i = 0; i < value.items.size(); ++i) {
        flatten(value.items[i], path + " / " + std::to_string(i + 1), rows);
      }
      return;
    }
    case JsonValue::Type::Null: rows->emplace_back(path, "-"); return;
    default: break;
  }
  // The size test keeps the subtraction from wrapping on short paths. Two digits stand for a byte,
  // so 1024 digits under "wipe / last_pass / block_hex" show as "512 bytes".
  const bool hex = path.size() > 4 && path.compare(path.size() - 4, 4, "_hex") == 0;
  rows->emplace_back(path, hex ? std::to_string(value.text.size() / 2) + " bytes" : value.text);
}

}  // namespace

// Works on any JSON, not just wipe reports, and gives nullopt when it does not parse; the reason
// is dropped. An empty object yields an empty list, which is not a failure.
std::optional<std::vector<std::pair<std::string, std::string>>> jsonRows(const std::string& json) {
  JsonValue root;
  std::string why;
  if (!JsonParser(json).parse(&root, &why)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> rows;
  flatten(root, "", &rows);
  return rows;
}

}  // namespace nullvane
