// Writes nullvane-cli's man page from its template, with the line
// "@NULLVANE_PATTERN_LIST@" replaced by the erasing patterns of the engine's
// table, so the page names every pattern as the wizard and the CLI help do.
// Run at build time: man_pattern_list TEMPLATE OUTPUT

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/patterns.h"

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
    std::cerr << "usage: man_pattern_list TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "man_pattern_list: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream page;
  std::string line;
  int replaced = 0;
  while (std::getline(in, line)) {
    if (line == kPlaceholder) {
      page << patternList();
      ++replaced;
    } else {
      page << line << '\n';
    }
  }
  if (replaced != 1) {
    std::cerr << "man_pattern_list: " << argv[1] << " must hold the line " << kPlaceholder << " once, not "
              << replaced << " times\n";
    return 1;
  }
  // Written to a neighbour first, so a failed run leaves no half page behind.
  const std::string partial = std::string(argv[2]) + ".part";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << page.str();
    out.flush();
    if (!out) {
      std::cerr << "man_pattern_list: cannot write " << partial << "\n";
      return 1;
    }
  }
  if (std::rename(partial.c_str(), argv[2]) != 0) {
    std::perror(("man_pattern_list: " + std::string(argv[2])).c_str());
    return 1;
  }
  return 0;
}
