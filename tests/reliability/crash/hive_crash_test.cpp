// The hive file under kills: a process killed in the middle of a save
// leaves either the values before that save or those after it, whole, and
// never a file the next start cannot read. Another process saving at the
// same time is not stopped by the lock of the one that died.

#include <signal.h>

#include <map>
#include <thread>

#include "platform/hive/hive.h"
#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOptionsKey = "Software\\Nullvane\\Options";
constexpr const char* kBystanderKey = "Software\\Nullvane\\Bystander";

// The values one save of the writer leaves, checked against its own number.
// They are read in one call: each call reads the file afresh, and the other
// writer may save between two calls.
std::string checkOneSave(HiveRegistry& hive, const std::string& key, int texts, uint32_t* saved) {
  const auto values = hive.values(key);
  std::map<std::string, RegistryValue> byName(values.begin(), values.end());
  const auto number = byName.find("Saved");
  if (number == byName.end() || !std::holds_alternative<uint32_t>(number->second)) return "no Saved value under " + key;
  *saved = std::get<uint32_t>(number->second);
  if (values.size() != static_cast<size_t>(texts) + 1)
    return key + " holds " + std::to_string(values.size()) + " values instead of " + std::to_string(texts + 1);
  for (int i = 0; i < texts; ++i) {
    const std::string name = "Text" + std::to_string(i);
    const auto text = byName.find(name);
    const std::string expected = std::to_string(*saved) + ":" + std::string(200, static_cast<char>('a' + i % 26));
    if (text == byName.end() || text->second != RegistryValue{expected})
      return name + " does not belong to save " + std::to_string(*saved) + ": values of two saves are mixed";
  }
  return {};
}

// What a writer has printed: the last save it finished, and whether it had
// announced the next one (it was inside that save).
struct Progress {
  uint32_t finished = 0;
  bool inside = false;
  void take(const std::string& line) {
    if (line.rfind("> ", 0) == 0) {
      inside = true;
    } else {
      finished = static_cast<uint32_t>(std::stoul(line));
      inside = false;
    }
  }
};

// Reads what the writer has printed so far, waiting up to `timeoutMs` for the first line.
void drain(SpawnedProcess& writer, Progress& progress, int timeoutMs) {
  while (auto line = writer.readLine(timeoutMs)) {
    progress.take(*line);
    timeoutMs = 0;
  }
}

TEST(HiveUnderKills, AKilledSaveLeavesTheOldOrTheNewValuesWhole) {
  TempDir temp;
  // On a tmpfs of its own when it can, so that a host disk busy elsewhere
  // (every save is flushed) does not stretch the test; the kills and the
  // renames are the same there.
  TmpfsMount memory(temp / "config", 16 << 20);
  const fs::path hivePath = temp / "config" / "Nullvane" / "registry.reg";
  constexpr int kTexts = 64;
  constexpr int kBystanderTexts = 8;
  SpawnedProcess bystander(
      {NULLVANE_HIVE_WRITER_PATH, hivePath.string(), kBystanderKey, std::to_string(kBystanderTexts), "3"});
  ASSERT_TRUE(bystander.started());
  Progress other;
  while (other.finished == 0 && bystander.readLine(60000).has_value()) drain(bystander, other, 0);
  ASSERT_GT(other.finished, 0u) << "the second writer never saved";

  // Whether a kill lands inside a save is up to the scheduler, more so on a
  // loaded machine: rounds go on until enough of them have (each is quick),
  // every round checking the file whatever its kill hit.
  int killedInsideASave = 0;
  constexpr int kKillsInside = 12;
  constexpr int kMaxRounds = 400;
  for (int round = 0; round < kMaxRounds && killedInsideASave < kKillsInside; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SpawnedProcess victim({NULLVANE_HIVE_WRITER_PATH, hivePath.string(), kOptionsKey, std::to_string(kTexts)});
    ASSERT_TRUE(victim.started());
    // One whole save first, then the kill soon after the next save has
    // begun, a little later from round to round.
    Progress progress;
    while (auto line = victim.readLine(60000)) {
      progress.take(*line);
      if (progress.finished > 0 && progress.inside) break;
    }
    ASSERT_TRUE(progress.finished > 0 && progress.inside) << "the writer never began its second save";
    std::this_thread::sleep_for(std::chrono::microseconds((round * 53) % 600));
    victim.sendSignal(SIGKILL);
    std::vector<std::string> rest;
    EXPECT_EQ(victim.wait(&rest), 128 + SIGKILL);
    for (const auto& line : rest) progress.take(line);
    if (progress.inside) ++killedInsideASave;

    // The next start.
    HiveRegistry next(hivePath.string());
    const auto loadError = next.takeLoadError();
    ASSERT_FALSE(loadError.has_value()) << *loadError;
    uint32_t saved = 0;
    ASSERT_EQ(checkOneSave(next, kOptionsKey, kTexts, &saved), "");
    EXPECT_TRUE(saved == progress.finished || (progress.inside && saved == progress.finished + 1))
        << "the hive holds save " << saved << " but the writer had finished save " << progress.finished;
    uint32_t otherSaved = 0;
    EXPECT_EQ(checkOneSave(next, kBystanderKey, kBystanderTexts, &otherSaved), "");
    drain(bystander, other, 0);
  }
  // Otherwise the rounds above proved nothing about a save cut short.
  EXPECT_GE(killedInsideASave, kKillsInside) << "too few kills came while a save was under way";

  // The lock of a killed writer died with it: the other one goes on saving.
  const uint32_t before = other.finished;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (other.finished == before && std::chrono::steady_clock::now() < until) drain(bystander, other, 100);
  EXPECT_GT(other.finished, before) << "the second writer stopped saving";
  bystander.sendSignal(SIGKILL);
  std::vector<std::string> rest;
  bystander.wait(&rest);
  for (const auto& line : rest) other.take(line);

  // Nothing was ever found damaged and set aside.
  for (const auto& entry : fs::directory_iterator(hivePath.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos) << entry.path();
  HiveRegistry last(hivePath.string());
  EXPECT_FALSE(last.takeLoadError().has_value());
  uint32_t saved = 0;
  EXPECT_EQ(checkOneSave(last, kBystanderKey, kBystanderTexts, &saved), "");
  EXPECT_TRUE(saved == other.finished || (other.inside && saved == other.finished + 1));
}

}  // namespace
}  // namespace nullvane::test
