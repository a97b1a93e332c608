#include "platform/core/mountinfo.h"
#include "platform/core/errno_text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nullvane {

namespace {

bool hasOption(std::string_view list, std::string_view option) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == option) return true;
    start = end + 1;
  }
  return false;
}

template <typename T>
bool parseNumber(std::string_view text, T* value) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Fields are separated by exactly one blank; an empty source shows up as
// two blanks in a row and must stay an empty field.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

bool MountEntry::readOnly() const { return hasOption(options, "ro") || hasOption(superOptions, "ro"); }

std::string unescapeMountField(std::string_view field) {
  // The kernel escapes exactly these four (seq_escape with " \t\n\\"), and
  // always the backslash among them, so any other backslash sequence is text
  // as it stands and is kept.
  static constexpr struct {
    std::string_view code;
    char character;
  } kEscapes[] = {{"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    bool decoded = false;
    if (field[i] == '\\') {
      for (const auto& escape : kEscapes) {
        if (field.substr(i, escape.code.size()) == escape.code) {
          out.push_back(escape.character);
          i += escape.code.size() - 1;
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out.push_back(field[i]);
  }
  return out;
}

std::optional<MountEntry> parseMountInfoLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto fields = splitFields(line);
  // Six fixed fields, the "-" separator and three more at least.
  if (fields.size() < 10) return std::nullopt;
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // The separator, then type, source and super options.
  if (separator >= fields.size() || fields.size() - separator < 4) return std::nullopt;

  MountEntry entry;
  if (!parseNumber(fields[0], &entry.mountId) || !parseNumber(fields[1], &entry.parentId)) return std::nullopt;
  const std::string_view devNumbers = fields[2];
  const size_t colon = devNumbers.find(':');
  if (colon == std::string_view::npos || !parseNumber(devNumbers.substr(0, colon), &entry.major) ||
      !parseNumber(devNumbers.substr(colon + 1), &entry.minor)) {
    return std::nullopt;
  }
  if (fields[3].empty() || fields[4].empty()) return std::nullopt;
  entry.root = unescapeMountField(fields[3]);
  entry.mountPoint = unescapeMountField(fields[4]);
  entry.options = std::string(fields[5]);
  entry.fsType = unescapeMountField(fields[separator + 1]);
  entry.source = unescapeMountField(fields[separator + 2]);
  // Super options never contain blanks; anything after them is joined back
  // so an odd line does not lose its tail.
  std::string super(fields[separator + 3]);
  for (size_t i = separator + 4; i < fields.size(); ++i) {
    super.push_back(' ');
    super.append(fields[i]);
  }
  entry.superOptions = super;
  if (entry.fsType.empty()) return std::nullopt;
  return entry;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto entry = parseMountInfoLine(text.substr(start, end - start))) entries.push_back(std::move(*entry));
    start = end + 1;
  }
  return entries;
}

std::optional<std::vector<MountEntry>> readMountInfo(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "The mount table " + path + " cannot be read: " + errnoText(errno) + ".";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "The mount table " + path + " could not be read to its end.";
    return std::nullopt;
  }
  return parseMountInfo(text.str());
}

const MountEntry* topMountAt(const std::vector<MountEntry>& mounts, const std::string& path) {
  const MountEntry* found = nullptr;
  for (const auto& m : mounts) {
    if (m.mountPoint == path) found = &m;
  }
  return found;
}

}  // namespace nullvane
