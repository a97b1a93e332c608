#pragma once
// A scripted fake of the format library and the volume queries, so the
// format service can be driven through every path without a disk.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/fmifs_loader.h"
#include "format/format_volumes.h"
#include "platform/fmifs/fmifs.h"

namespace nullvane::test {

// One callback the scripted FormatEx sends.
struct ScriptStep {
  enum class Data { None, Percent, Flag, Text, NullPointer };
  uint32_t code = 0;
  Data data = Data::None;
  int32_t percent = 0;
  uint8_t flag = 0;
  std::string text;

  static ScriptStep progress(int32_t p) { return {0, Data::Percent, p, 0, {}}; }
  static ScriptStep done(bool ok) { return {11, Data::Flag, 0, static_cast<uint8_t>(ok ? 1 : 0), {}}; }
  static ScriptStep output(std::string t) { return {14, Data::Text, 0, 0, std::move(t)}; }
  static ScriptStep bare(uint32_t code) { return {code, Data::None, 0, 0, {}}; }
  // FMIFS_PHASE with its value (sent as the percent's uint32_t is).
  static ScriptStep phase(uint32_t value) { return {FMIFS_PHASE, Data::Percent, static_cast<int32_t>(value), 0, {}}; }
};

struct FormatExCall {
  std::string root;
  // FormatExTarget's: the descriptor and what it was said to be; -1 for FormatEx.
  int32_t descriptor = -1;
  FmifsTarget target{};
  uint32_t media = 0;
  std::string fileSystem;
  std::string label;
  int32_t quick = 0;
  uint32_t clusterSize = 0;
};

// The state the scripted entry points work from (they are plain functions,
// as the real ones are). Reset by each test.
struct FmifsScript {
  std::vector<ScriptStep> steps;
  std::vector<FormatExCall> calls;
  std::vector<uint8_t> answers;  // what the service's callback answered, step by step
  FmifsCallback lastCallback = nullptr;
  // Runs inside FormatEx before the steps (a test may start a nested format here).
  std::function<void()> onEnter;
  int chkdskCalls = 0;
};
FmifsScript& script();

// Opens "libnullvane_fmifs.so" to the scripted entry points; counts attempts.
class ScriptedLinker final : public DynamicLinker {
 public:
  bool failOpen = false;
  bool withoutFormatEx = false;
  bool withoutChkdsk = false;
  bool withoutFormatExTarget = false;
  int opens = 0;
  int closes = 0;
  std::vector<std::string> openedNames;

  void* open(const std::string& file) override;
  void* symbol(void* handle, const std::string& name) override;
  void close(void* handle) override;
};

// Volume queries answered from tables; the answers switch to `after` once
// FormatEx has been called.
class ScriptedVolumes final : public FormatVolumes {
 public:
  struct State {
    std::optional<VolumeInformation> info;
    int64_t totalBytes = -1;
    int64_t freeBytes = -1;
  };
  std::map<char, State> before;
  std::map<char, State> after;
  bool exclusive = true;
  std::string exclusiveNote;
  Refusal exclusiveRefusal = Refusal::InUse;
  std::vector<char> exclusiveQueries;
  std::vector<std::string> infoQueries;

  std::optional<VolumeInformation> volumeInformation(const std::string& root) override;
  int64_t totalBytes(char letter) override;
  int64_t freeBytesAvailable(const std::string& root) override;
  bool openExclusive(char letter, std::string* note, Refusal* refusal) override;
  void pinTarget(const PinnedTarget* target) override { pinnedDuringQueries.push_back(target); }
  std::vector<const PinnedTarget*> pinnedDuringQueries;  // each pinTarget call, in order

 private:
  const State* stateFor(char letter) const;
};

}  // namespace nullvane::test
