#pragma once
// The JSON the program writes for scripts: the reports and nullvane-cli's
// --json listings. Objects are built field by field, one field to a line, so
// the text reads well in a terminal and diffs well between two runs.

#include <cstdint>
#include <string>
#include <vector>

namespace nullvane {

// `text` as a JSON string, quotes included; control characters escaped.
std::string jsonString(const std::string& text);
// null for an empty text, else jsonString.
std::string jsonOptional(const std::string& text);
std::string jsonNumber(uint64_t value);
std::string jsonBoolean(bool value);

// A JSON object written field by field, with the commas in the right places;
// `indent` is the column of its closing brace.
class JsonObject {
 public:
  explicit JsonObject(int indent) : indent_(indent) {}
  // `rawValue` is JSON already: a jsonString, a number, another object's text.
  JsonObject& field(const std::string& name, const std::string& rawValue);
  std::string text() const;

 private:
  int indent_;
  std::string out_;
  bool first_ = true;
};

// A JSON list whose items (JSON already) stand one to a line, `depth` spaces
// in from its closing bracket's line and two more for the items; an empty one
// is "[]".
std::string jsonList(const std::vector<std::string>& items, int depth);

}  // namespace nullvane
