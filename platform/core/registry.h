#pragma once
// The current user's registry hive. Key paths are below HKEY_CURRENT_USER,
// separated by backslashes ("Software\\Nullvane\\Options"); key and value
// names compare without regard to ASCII case, as on Windows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nullvane {

// REG_SZ or REG_DWORD.
using RegistryValue = std::variant<std::string, uint32_t>;

class Registry {
 public:
  virtual ~Registry() = default;
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  virtual bool keyExists(const std::string& key) = 0;
  // Creates the key and the keys above it; true when it exists afterwards.
  virtual bool createKey(const std::string& key) = 0;
  virtual std::optional<RegistryValue> readValue(const std::string& key, const std::string& name) = 0;
  // Values in the order they are stored.
  virtual std::vector<std::pair<std::string, RegistryValue>> values(const std::string& key) = 0;
  // Writes one or more values in one go, creating the key and its parents.
  virtual bool writeValues(const std::string& key,
                           const std::vector<std::pair<std::string, RegistryValue>>& values) = 0;
  // False when the value did not exist or could not be removed.
  virtual bool deleteValue(const std::string& key, const std::string& name) = 0;

  // Keeps every other writer of this hive out until the returned object is
  // destroyed, so a choice made from what was read (a free drive letter) is
  // still true when it is written. This object's own reads and writes go on
  // meanwhile, on the thread that took the hold. nullptr with `error` set
  // when the hive cannot be locked. A hive that lives only in this process
  // has no other writers.
  class Hold {
   public:
    virtual ~Hold() = default;
  };
  virtual std::unique_ptr<Hold> holdForUpdate(std::string* error) {
    (void)error;
    return std::make_unique<Hold>();
  }
  // Why the last write or delete that failed did so, naming the file; empty
  // when nothing failed or the hive cannot tell.
  virtual std::string lastWriteProblem() { return {}; }

  bool valueExists(const std::string& key, const std::string& name) {
    return readValue(key, name).has_value();
  }
  bool writeDword(const std::string& key, const std::string& name, uint32_t value) {
    return writeValues(key, {{name, RegistryValue{value}}});
  }
  bool writeString(const std::string& key, const std::string& name, const std::string& value) {
    return writeValues(key, {{name, RegistryValue{value}}});
  }
  std::optional<uint32_t> readDword(const std::string& key, const std::string& name) {
    auto v = readValue(key, name);
    if (v && std::holds_alternative<uint32_t>(*v)) return std::get<uint32_t>(*v);
    return std::nullopt;
  }
  std::optional<std::string> readString(const std::string& key, const std::string& name) {
    auto v = readValue(key, name);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
  }
};

}  // namespace nullvane
