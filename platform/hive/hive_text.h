#pragma once
// The hive's contents in memory and its text form, the format of a Windows
// registry export below HKEY_CURRENT_USER. Kept apart from the file handling
// so the format can be tested on plain text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/ascii_case.h"
#include "platform/core/registry.h"

namespace nullvane {

// Key and value names compare with equalsIgnoreAsciiCase (platform/core/ascii_case.h).

// A key path below HKEY_CURRENT_USER in its canonical form: components joined
// by single backslashes, no leading or trailing one ("" is the root itself).
// nullopt for an empty component ("A\\\\B") or a line break or NUL.
std::optional<std::string> normalizeKeyPath(std::string_view key);

struct HiveKey {
  std::string path;  // canonical, in the case it was first created with
  std::vector<std::pair<std::string, RegistryValue>> values;
};

class HiveData {
 public:
  const std::vector<HiveKey>& keys() const { return keys_; }
  const HiveKey* find(std::string_view canonicalPath) const;
  HiveKey* find(std::string_view canonicalPath);
  // The key, created with every key above it when missing.
  HiveKey& ensure(const std::string& canonicalPath);
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<HiveKey> keys_;
};

struct HiveParseError {
  int line = 0;  // 1-based
  std::string message;
};

// Accepts the text the writer produces and what a person editing it is
// likely to keep: CR LF line ends, a UTF-8 byte-order mark, blank lines,
// comments starting with ';', blanks around '='. Anything else is an error,
// so a damaged file is never half-read and then overwritten.
std::variant<HiveData, HiveParseError> parseHiveText(std::string_view text);

std::string serializeHive(const HiveData& data);

// Characters a value name or REG_SZ text cannot hold in this format.
bool fitsHiveText(std::string_view text);

}  // namespace nullvane
