#pragma once
// The texts the CLI's documents are checked in: a whole file, and roff
// source read as the page prints it.

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace nullvane::test {

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "\-" as "-", "\(lq" and "\(rq" as plain quotes.
inline std::string unescapeRoff(std::string text) {
  for (const auto& [roff, plain] : {std::pair{"\\-", "-"}, {"\\(lq", "\""}, {"\\(rq", "\""}}) {
    for (size_t at = text.find(roff); at != std::string::npos; at = text.find(roff, at))
      text.replace(at, std::string(roff).size(), plain);
  }
  return text;
}

}  // namespace nullvane::test
