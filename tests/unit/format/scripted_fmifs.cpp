/*
 * Plays a scripted formatting library to the service under test, with shared state in the object
 * that script() returns. The linker hands out the entry points as symbols; each format entry point
 * records its arguments and then sends the scripted steps through the caller's callback, keeping
 * the replies. The volume queries look at the same record of calls to choose their table, so a
 * test must reset the script before it expects the `before` answers.
 */
#include "tests/unit/format/scripted_fmifs.h"

namespace nullvane::test {

namespace {

int libraryHandle;  // its address is the handle

void runSteps(FmifsCallback callback);

void scriptedFormatEx(const char* root, uint32_t media, const char* fileSystem, const char* label, int32_t quick,
                      uint32_t clusterSize, FmifsCallback callback) {
  FmifsScript& s = script();
  // Recorded before any step runs, so volume queries made from inside a callback already read
  // `after`, even when the script ends in failure.
  s.calls.push_back({root ? root : "", -1, {}, media, fileSystem ? fileSystem : "", label ? label : "", quick, clusterSize});
  runSteps(callback);
}

void scriptedFormatExTarget(const char* root, const FmifsTarget* target, uint32_t media, const char* fileSystem,
                            const char* label, int32_t quick, uint32_t clusterSize, FmifsCallback callback) {
  FmifsScript& s = script();
  // The target is copied by value, so a test can inspect it after the call returns. A null target
  // leaves descriptor -1, the same as a plain FormatEx record.
  s.calls.push_back({root ? root : "", target ? target->Descriptor : -1, target ? *target : FmifsTarget{}, media,
                     fileSystem ? fileSystem : "", label ? label : "", quick, clusterSize});
  runSteps(callback);
}

void runSteps(FmifsCallback callback) {
  FmifsScript& s = script();
  s.lastCallback = callback;
  // A nested format started here replaces lastCallback and puts its answers ahead of the outer
  // run's.
  if (s.onEnter) s.onEnter();
  for (const auto& step : s.steps) {
    uint8_t answer = 0;
    switch (step.data) {
      case ScriptStep::Data::None:
        answer = callback(step.code, 0, nullptr);
        break;
      case ScriptStep::Data::NullPointer:
        answer = callback(step.code, 0, nullptr);
        break;
      case ScriptStep::Data::Percent: {
        // The callback gets the address of this local, valid only during the call. A negative
        // percent wraps: -1 arrives as 4294967295.
        uint32_t value = static_cast<uint32_t>(step.percent);
        answer = callback(step.code, 0, &value);
        break;
      }
      case ScriptStep::Data::Flag: {
        uint8_t flag = step.flag;
        answer = callback(step.code, 0, &flag);
        break;
      }
      case ScriptStep::Data::Text: {
        FmifsTextOutput output{1, step.text.c_str()};
        answer = callback(step.code, 0, &output);
        break;
      }
    }
    // Without nesting, answers[i] belongs to steps[i].
    s.answers.push_back(answer);
  }
}

void scriptedChkdsk(const char*, const char*, int32_t, int32_t, int32_t, int32_t, void*, void*, FmifsCallback) {
  ++script().chkdskCalls;
}

}  // namespace

FmifsScript& script() {
  static FmifsScript s;
  return s;
}

void* ScriptedLinker::open(const std::string& file) {
  // Counted before the outcome is known, so failed opens count too.
  ++opens;
  openedNames.push_back(file);
  return failOpen ? nullptr : &libraryHandle;
}

void* ScriptedLinker::symbol(void* handle, const std::string& name) {
  if (handle != &libraryHandle) return nullptr;
  // Function pointers travel through void* exactly as dlsym hands them out.
  if (name == "FormatEx" && !withoutFormatEx) return reinterpret_cast<void*>(&scriptedFormatEx);
  if (name == "Chkdsk" && !withoutChkdsk) return reinterpret_cast<void*>(&scriptedChkdsk);
  if (name == "FormatExTarget" && !withoutFormatExTarget) return reinterpret_cast<void*>(&scriptedFormatExTarget);
  return nullptr;
}

void ScriptedLinker::close(void* handle) {
  // Closing a null or foreign handle leaves the count unchanged.
  if (handle == &libraryHandle) ++closes;
}

const ScriptedVolumes::State* ScriptedVolumes::stateFor(char letter) const {
  const auto& table = script().calls.empty() ? before : after;
  auto it = table.find(letter);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<VolumeInformation> ScriptedVolumes::volumeInformation(const std::string& root) {
  infoQueries.push_back(root);
  // The lookup is case-sensitive: "E:\\" finds the entry 'E', "e:\\" does not.
  const State* s = root.empty() ? nullptr : stateFor(root[0]);
  return s ? s->info : std::nullopt;
}

int64_t ScriptedVolumes::totalBytes(char letter) {
  const State* s = stateFor(letter);
  return s ? s->totalBytes : -1;
}

int64_t ScriptedVolumes::freeBytesAvailable(const std::string& root) {
  const State* s = root.empty() ? nullptr : stateFor(root[0]);
  return s ? s->freeBytes : -1;
}

bool ScriptedVolumes::openExclusive(char letter, std::string* note) {
  exclusiveQueries.push_back(letter);
  if (note) *note = exclusiveNote;
  return exclusive;
}

}  // namespace nullvane::test
