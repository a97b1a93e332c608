/*
 * Keeps each key as a vector of name and value pairs in a map, so a test can preload stored texts,
 * run a dialog on them and inspect what was saved. Lookups and writes fold keys and names the same
 * way, so a value is found in whatever ASCII case it was written. The fault switches are checked
 * before the stored data is touched, and the helpers at the end all work on one fixed options key.
 */
#pragma once
// A hive in memory for one test: keys and values keep their order, names
// compare without regard to ASCII case, and faults can be switched on.

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/registry.h"
#include "platform/core/ascii_case.h"

namespace nullvane::test {

class MemoryRegistry final : public Registry {
 public:
  using Values = std::vector<std::pair<std::string, RegistryValue>>;

  // Faults: every read throws; every write is refused; reading these names throws.
  bool throwOnRead = false;
  bool refuseWrites = false;
  // Matched as spelled, without the folding used for stored names, and consulted by readValue
  // alone; values() still returns such an entry.
  std::set<std::string> unreadableNames;
  // Counts accepted writeValues calls, not values: seven values in one call add one, a refused
  // call adds none, and each put() adds one too.
  int writeCount = 0;

  bool keyExists(const std::string& key) override { return keys_.count(fold(key)) != 0; }
  bool createKey(const std::string& key) override {
    keys_[fold(key)];
    return true;
  }
  std::optional<RegistryValue> readValue(const std::string& key, const std::string& name) override {
    if (throwOnRead) throw std::runtime_error("the hive file is not readable");
    if (unreadableNames.count(name)) throw std::runtime_error("unreadable value " + name);
    auto k = keys_.find(fold(key));
    if (k == keys_.end()) return std::nullopt;
    for (const auto& [n, v] : k->second) {
      if (fold(n) == fold(name)) return v;
    }
    return std::nullopt;
  }
  Values values(const std::string& key) override {
    if (throwOnRead) throw std::runtime_error("the hive file is not readable");
    auto k = keys_.find(fold(key));
    return k == keys_.end() ? Values{} : k->second;
  }
  bool writeValues(const std::string& key, const Values& values) override {
    if (refuseWrites) return false;
    ++writeCount;
    Values& stored = keys_[fold(key)];
    for (const auto& [name, value] : values) {
      auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& e) { return fold(e.first) == fold(name); });
      if (it == stored.end()) {
        stored.emplace_back(name, value);
      } else {
        // A rewrite keeps the position and spelling of the first write: putting a, b and then A
        // leaves the names a, b, with the new value under a.
        it->second = value;
      }
    }
    return true;
  }
  bool deleteValue(const std::string& key, const std::string& name) override {
    auto k = keys_.find(fold(key));
    if (k == keys_.end()) return false;
    auto& v = k->second;
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return fold(e.first) == fold(name); });
    if (it == v.end()) return false;
    v.erase(it);
    return true;
  }

  // Test helpers on the options key.
  static constexpr const char* kOptions = "Software\\Nullvane\\Options";
  void put(const std::string& name, const std::string& text) { writeValues(kOptions, {{name, RegistryValue{text}}}); }
  std::optional<std::string> text(const std::string& name) { return readString(kOptions, name); }
  std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const auto& [n, v] : values(kOptions)) result.push_back(n);
    return result;
  }

 private:
  static std::string fold(const std::string& s) { return asciiLower(s); }
  std::map<std::string, Values> keys_;
};

}  // namespace nullvane::test
