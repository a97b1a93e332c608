/*
 * Sorts a command's words into positionals, valued options and flags in one pass from left to
 * right, and checks decimal numbers against a range. The caller's two sets decide which options
 * exist. The first word that breaks the rules ends the parse with an error text and no partial
 * result.
 */
#include "cli/arguments.h"

#include <cerrno>
#include <cstdlib>

namespace nullvane::cli {

std::optional<ParsedArguments> parseArguments(const std::vector<std::string>& args,
                                              const std::set<std::string>& withValue,
                                              const std::set<std::string>& flags, std::string* error) {
  ParsedArguments parsed;
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty word count as positional, and so does everything after "--".
    if (onlyPositional || arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    if (withValue.count(name)) {
      if (inlineValue) {
        parsed.values[name] = *inlineValue;
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like: "--label --yes" makes "--yes" the label.
        parsed.values[name] = args[++i];
      } else {
        *error = "option " + name + " needs a value";
        return std::nullopt;
      }
    } else if (flags.count(name) && !inlineValue) {
      parsed.flags.insert(name);
    } else {
      *error = "unknown option " + arg;
      return std::nullopt;
    }
  }
  return parsed;
}

std::optional<long> parseWholeNumber(const std::string& text, long low, long high) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // strtol alone would skip leading blanks and accept a '+', so " 5" and "+5" are refused here.
    if (!(c >= '0' && c <= '9') && !(i == 0 && c == '-' && text.size() > 1)) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // errno catches digits too many for a long, which strtol would clamp.
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace nullvane::cli
