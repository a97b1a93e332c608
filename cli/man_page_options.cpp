// Writes nullvane-cli's man page from its template with what the wipe
// options' table says, so the page names every pattern, item and default as
// the wizard, Settings and the CLI help do:
//   a line "@NULLVANE_PATTERN_LIST@"      the erasing patterns, one entry each
//   "@NULLVANE_CHOICES:--priority@"       "0 Idle, ..., 3 Normal (the default), ..."
//   "@NULLVANE_CHOICE_BARS:--fs@"         "NTFS | FAT | FAT32" (for .BR)
//   "@NULLVANE_LAST_INDEX:--pattern@"     "6"
//   "@NULLVANE_DEFAULT:--label@"          "Blank Disk"
// It refuses a template that has no entry for one of the table's options.
// Run at build time: man_page_options TEMPLATE OUTPUT

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/patterns.h"
#include "request/wipe_options.h"

namespace {

constexpr std::string_view kPlaceholder = "@NULLVANE_PATTERN_LIST@";

// Text as roff prints it: a backslash and a hyphen-minus escaped, and a
// leading dot or quote kept from being read as a request.
std::string roffText(std::string_view text) {
  std::string out;
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

using nullvane::WipeOption;

// The entry of an option: a line after ".TP" set in bold that holds its
// name ("\\-\\-fs", "\\-\\-no\\-discard") as a word of its own.
bool hasEntry(const std::string& page, std::string_view name) {
  const std::string roffName = roffText(name);
  for (size_t at = page.find(".TP\n"); at != std::string::npos; at = page.find(".TP\n", at + 1)) {
    const size_t begin = at + 4;
    const std::string line = page.substr(begin, page.find('\n', begin) - begin);
    if (line.rfind(".B", 0) != 0) continue;
    for (size_t hit = line.find(roffName); hit != std::string::npos; hit = line.find(roffName, hit + 1)) {
      const size_t after = hit + roffName.size();
      if (after == line.size() || line[after] == ' ' || line[after] == '"') return true;
    }
  }
  return false;
}

std::string tokenValue(std::string_view kind, const WipeOption& option) {
  const auto choices = nullvane::wipeOptionChoices(option);
  std::string value;
  if (kind == "DEFAULT") return roffText(nullvane::defaultValueText(option));
  if (kind == "LAST_INDEX") return std::to_string(choices.size() - 1);
  if (kind == "CHOICE_BARS") {
    for (std::string_view choice : choices) value += (value.empty() ? "" : " | ") + roffText(choice);
    return value;
  }
  if (kind == "CHOICES") {
    for (size_t index = 0; index < choices.size(); ++index) {
      if (index > 0) value += ", ";
      value += std::to_string(index) + " " + roffText(choices[index]);
      if (static_cast<int>(index) == option.defaultIndex) value += " (the default)";
    }
    return value;
  }
  throw std::runtime_error("unknown placeholder kind " + std::string(kind));
}

// Every "@NULLVANE_KIND:--option@" of the line replaced.
std::string withOptionValues(const std::string& line) {
  constexpr std::string_view kOpen = "@NULLVANE_";
  std::string out;
  size_t from = 0;
  for (size_t at = line.find(kOpen); at != std::string::npos; at = line.find(kOpen, from)) {
    const size_t colon = line.find(':', at);
    const size_t close = colon == std::string::npos ? colon : line.find('@', colon);
    if (close == std::string::npos) break;
    const std::string kind = line.substr(at + kOpen.size(), colon - at - kOpen.size());
    const std::string name = line.substr(colon + 1, close - colon - 1);
    const WipeOption* option = nullvane::wipeOptionForCli(name);
    if (option == nullptr) throw std::runtime_error("the placeholder names " + name + ", which is no wipe option");
    out += line.substr(from, at - from) + tokenValue(kind, *option);
    from = close + 1;
  }
  return out + line.substr(from);
}

std::string patternList() {
  std::string list;
  const auto& patterns = nullvane::erasingPatterns();
  for (size_t index = 0; index < patterns.size(); ++index) {
    const size_t writes = patterns[index].passes.size();
    list += index == 0 ? ".TP 4\n" : ".TQ\n";
    list += ".B " + std::to_string(index) + "\n";
    list += roffText(patterns[index].listText) + "; " + std::to_string(writes) +
            (writes == 1 ? " write" : " writes") + " per block\n";
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: man_page_options TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "man_page_options: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream page;
  std::string line;
  int replaced = 0;
  try {
    while (std::getline(in, line)) {
      if (line == kPlaceholder) {
        page << patternList();
        ++replaced;
      } else {
        page << withOptionValues(line) << '\n';
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "man_page_options: " << argv[1] << ": " << error.what() << "\n";
    return 1;
  }
  if (replaced != 1) {
    std::cerr << "man_page_options: " << argv[1] << " must hold the line " << kPlaceholder << " once, not "
              << replaced << " times\n";
    return 1;
  }
  for (const WipeOption& option : nullvane::wipeOptions()) {
    for (std::string_view name : {option.cliName, option.cliNegation}) {
      if (name.empty() || hasEntry(page.str(), name)) continue;
      std::cerr << "man_page_options: " << argv[1] << " has no entry (\".TP\" and a bold line) for " << name << "\n";
      return 1;
    }
  }
  // Written to a neighbour first, so a failed run leaves no half page behind.
  const std::string partial = std::string(argv[2]) + ".part";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << page.str();
    out.flush();
    if (!out) {
      std::cerr << "man_page_options: cannot write " << partial << "\n";
      return 1;
    }
  }
  if (std::rename(partial.c_str(), argv[2]) != 0) {
    std::perror(("man_page_options: " + std::string(argv[2])).c_str());
    return 1;
  }
  return 0;
}
