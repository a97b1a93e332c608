#pragma once
// The current user's registry hive, kept as one file in the text format of
// a Windows registry export:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\Nullvane\Options]
//   "FormVersion"="1"
//   "Flags"=dword:00000001
//
// Every write replaces the file atomically (temporary file, fsync, rename)
// under a lock file, so neither a crash nor a second process leaves half a file.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/registry.h"

namespace nullvane {

class HiveRegistry final : public Registry {
 public:
  // `path` is the hive file; it need not exist yet.
  explicit HiveRegistry(std::string path);
  ~HiveRegistry() override;

  // $XDG_CONFIG_HOME/Nullvane/registry.reg, or ~/.config/Nullvane/registry.reg
  // with the home folder from HOME or the password database. Empty, with
  // `problem` saying why, when there is no home folder of the user's to use:
  // a folder under /tmp would be one another user could create first.
  static std::string defaultPath(std::string* problem = nullptr);

  // When the file could not be parsed it is kept aside under a new name and
  // a fresh hive is started; this returns the message to show, once.
  std::optional<std::string> takeLoadError();

  // How many times the file has been read: once, and again after each
  // change someone else made (the watch in hive_watch.h).
  size_t fileReads();

  bool keyExists(const std::string& key) override;
  bool createKey(const std::string& key) override;
  std::optional<RegistryValue> readValue(const std::string& key, const std::string& name) override;
  std::vector<std::pair<std::string, RegistryValue>> values(const std::string& key) override;
  bool writeValues(const std::string& key,
                   const std::vector<std::pair<std::string, RegistryValue>>& values) override;
  bool deleteValue(const std::string& key, const std::string& name) override;
  std::unique_ptr<Hold> holdForUpdate(std::string* error) override;
  std::string lastWriteProblem() override;

 private:
  struct State;
  std::string path_;
  std::unique_ptr<State> state_;
};

}  // namespace nullvane
