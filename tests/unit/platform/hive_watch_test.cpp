// The hive reads its file once and again only after a change: questions
// and its own writes cost no read, and every way another program can change
// the file is seen at the very next question, without waiting.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/hive/hive.h"
#include "tests/support/test_support.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kKey = "Software\\Nullvane\\Options";

std::string hiveText(const std::string& value) {
  return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Nullvane\\Options]\r\n"
         "\"Value\"=\"" + value + "\"\r\n\r\n";
}

void writeInPlace(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(HiveWatch, QuestionsAndOwnWritesReadTheFileOnce) {
  TempDir dir;
  const std::string path = (dir / "registry.reg").string();
  writeInPlace(path, hiveText("1"));
  HiveRegistry hive(path);
  ASSERT_TRUE(hive.takeLoadError() == std::nullopt);
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(hive.readString(kKey, "Value"), "1");
    EXPECT_TRUE(hive.keyExists(kKey));
    EXPECT_FALSE(hive.values(kKey).empty());
    ASSERT_TRUE(hive.writeString(kKey, "Round", std::to_string(round)));
    ASSERT_TRUE(hive.createKey(kKey));
  }
  ASSERT_TRUE(hive.deleteValue(kKey, "Round"));
  { auto hold = hive.holdForUpdate(nullptr); ASSERT_TRUE(hold); EXPECT_EQ(hive.readString(kKey, "Value"), "1"); }
  EXPECT_EQ(hive.fileReads(), 1u);
  // What it wrote is in the file, as another reader finds it.
  HiveRegistry other(path);
  EXPECT_EQ(other.readString(kKey, "Value"), "1");
  EXPECT_FALSE(other.readString(kKey, "Round").has_value());
}

struct Change {
  const char* name;
  // Changes the file at `path` (in `dir`) so that Value reads "2", or goes.
  std::function<void(const fs::path& dir, const std::string& path)> apply;
  std::optional<std::string> expected;
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class HiveWatchSeesChange : public ::testing::TestWithParam<Change> {};

TEST_P(HiveWatchSeesChange, AtTheNextQuestion) {
  TempDir dir;
  const fs::path folder = dir / "Nullvane";
  fs::create_directories(folder);
  const std::string path = (folder / "registry.reg").string();
  writeInPlace(path, hiveText("1"));
  HiveRegistry hive(path);
  ASSERT_EQ(hive.readString(kKey, "Value"), "1");
  // One write of its own first: its rename must not hide the next one.
  ASSERT_TRUE(hive.writeString(kKey, "Own", "yes"));
  ASSERT_EQ(hive.readString(kKey, "Value"), "1");
  GetParam().apply(dir.path(), path);
  EXPECT_EQ(hive.readString(kKey, "Value"), GetParam().expected);
  // And a question after that costs no read again.
  const size_t reads = hive.fileReads();
  EXPECT_EQ(hive.readString(kKey, "Value"), GetParam().expected);
  EXPECT_EQ(hive.fileReads(), reads);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, HiveWatchSeesChange,
    ::testing::Values(
        Change{"AnotherHiveObjectWrites",
               [](const fs::path&, const std::string& path) {
                 HiveRegistry other(path);
                 ASSERT_TRUE(other.writeString(kKey, "Value", "2"));
               },
               "2"},
        Change{"RewrittenInPlace", [](const fs::path&, const std::string& path) { writeInPlace(path, hiveText("2")); },
               "2"},
        Change{"ReplacedByRename",
               [](const fs::path& dir, const std::string& path) {
                 const fs::path fresh = fs::path(path).parent_path() / "fresh.reg";
                 writeInPlace(fresh, hiveText("2"));
                 fs::rename(fresh, path);
                 (void)dir;
               },
               "2"},
        Change{"Removed", [](const fs::path&, const std::string& path) { fs::remove(path); }, std::nullopt},
        Change{"WrittenThroughAHardLinkElsewhere",
               [](const fs::path& dir, const std::string& path) {
                 const fs::path elsewhere = dir / "elsewhere.reg";
                 fs::create_hard_link(path, elsewhere);
                 writeInPlace(elsewhere, hiveText("2"));
               },
               "2"},
        Change{"FolderReplaced",
               [](const fs::path& dir, const std::string& path) {
                 const fs::path folder = fs::path(path).parent_path();
                 fs::rename(folder, dir / "old");
                 fs::create_directories(folder);
                 writeInPlace(path, hiveText("2"));
               },
               "2"}),
    [](const ::testing::TestParamInfo<Change>& change) { return std::string(change.param.name); });

}  // namespace
}  // namespace nullvane
