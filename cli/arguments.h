#pragma once
// A small argument reader: positional words and --options, each option
// declared with whether it takes a value. Unknown options are usage errors.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nullvane::cli {

struct ParsedArguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // "--fs" -> "NTFS"
  std::set<std::string> flags;                // "--yes"
  bool help = false;

  bool has(const std::string& option) const { return flags.count(option) || values.count(option); }
  std::optional<std::string> value(const std::string& option) const {
    auto it = values.find(option);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// `withValue` and `flags` list the options the command knows. Returns nullopt
// and sets `error` on an unknown option or a missing value.
std::optional<ParsedArguments> parseArguments(const std::vector<std::string>& args,
                                              const std::set<std::string>& withValue,
                                              const std::set<std::string>& flags, std::string* error);

// A whole decimal number in [low, high]; nullopt otherwise.
std::optional<long> parseWholeNumber(const std::string& text, long low, long high);

}  // namespace nullvane::cli
