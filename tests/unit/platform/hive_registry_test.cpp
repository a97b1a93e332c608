/*
 * Runs the registry kept in a text file against real files in temporary folders and checks both
 * what its methods answer and what ends up on disk. A change goes from a HiveRegistry into the
 * file, and a second instance on the same path then reads it back, which proves that it was saved
 * and not just held in memory. Damaged, unreadable and half-saved files are set up by writing to
 * the folder directly, behind the registry's back. The tests on several writers use separate
 * instances, processes or a thread, which meet at the lock file beside the hive.
 */
#include "platform/hive/hive.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/hive/hive_text.h"
#include "tests/support/test_support.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A file that cannot be opened gives an empty string, the same as an empty file, so callers
// compare against text they expect to find.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overwrites the file in place without taking the hive's lock, as a careless outside program
// would. The stream closes on return, so the text is in the file before the next step looks at it.
void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sorted because a directory is listed in no particular order, and the result is compared with a
// fixed list.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr const char* kOptions = "Software\\Nullvane\\Options";

TEST(HiveRegistry, KeysValuesAndCase) {
  TempDir dir;
  HiveRegistry hive((dir / "Nullvane" / "registry.reg").string());
  // The file does not exist yet, and that counts as an empty registry and not as a load error.
  EXPECT_FALSE(hive.takeLoadError().has_value());
  EXPECT_FALSE(hive.keyExists(kOptions));
  EXPECT_TRUE(hive.keyExists(""));  // the root is always there

  // Creating the deepest key also creates the ones above it, as the next check on "Software"
  // shows. Lookups ignore case and one trailing backslash.
  ASSERT_TRUE(hive.createKey(kOptions));
  EXPECT_TRUE(hive.keyExists("Software"));
  EXPECT_TRUE(hive.keyExists("SOFTWARE\\nullvane"));
  EXPECT_TRUE(hive.keyExists("software\\NULLVANE\\options\\"));

  ASSERT_TRUE(hive.writeValues(kOptions, {{"FormVersion", std::string("0")},
                                          {"Flags", uint32_t{7}},
                                          {"eVolumeLabel_Text", std::string("Blank Disk")}}));
  EXPECT_EQ(hive.readString(kOptions, "formversion"), "0");
  EXPECT_EQ(hive.readDword("software\\nullvane\\options", "FLAGS"), 7u);
  EXPECT_FALSE(hive.readDword(kOptions, "FormVersion").has_value());  // a string, not a dword
  EXPECT_TRUE(hive.valueExists(kOptions, "EVOLUMELABEL_TEXT"));

  // Writing with another case replaces the value and keeps its name and place.
  ASSERT_TRUE(hive.writeString(kOptions, "FORMVERSION", "1"));
  const auto values = hive.values(kOptions);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].first, "FormVersion");
  EXPECT_EQ(values[0].second, RegistryValue{std::string("1")});
  EXPECT_EQ(values[1].first, "Flags");

  EXPECT_TRUE(hive.deleteValue(kOptions, "flags"));
  EXPECT_FALSE(hive.valueExists(kOptions, "Flags"));
  // Deleting returns true only when something was removed, so a second try on the same name gives
  // false, as does a key that does not exist.
  EXPECT_FALSE(hive.deleteValue(kOptions, "Flags"));
  EXPECT_FALSE(hive.deleteValue("No\\Such\\Key", "Flags"));
  EXPECT_TRUE(hive.values("No\\Such\\Key").empty());
  EXPECT_FALSE(hive.readValue("No\\Such\\Key", "x").has_value());
}

TEST(HiveRegistry, FileIsTheExportFormatAndSurvivesANewInstance) {
  TempDir dir;
  const fs::path path = dir / "Nullvane" / "registry.reg";
  {
    // The block ends this instance's life before the file is examined, so nothing below can be
    // answered from its memory.
    HiveRegistry hive(path.string());
    ASSERT_TRUE(hive.writeString(kOptions, "eVolumeLabel_Text", "My \"Disk\" C:\\"));
    ASSERT_TRUE(hive.writeDword("Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                                "NoLowDiskSpaceChecks", 1));
  }
  const std::string text = readText(path);
  // Finding the text at position 0, with the search limited to that position, is a test for
  // "starts with".
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Nullvane\\Options]\n"
                      "\"eVolumeLabel_Text\"=\"My \\\"Disk\\\" C:\\\\\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"NoLowDiskSpaceChecks\"=dword:00000001\n"), std::string::npos) << text;

  HiveRegistry again(path.string());
  EXPECT_EQ(again.readString(kOptions, "eVolumeLabel_Text"), "My \"Disk\" C:\\");
  EXPECT_EQ(again.readDword("Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", "NoLowDiskSpaceChecks"),
            1u);

  // Only the hive and its lock file remain: no temporary files, private rights.
  EXPECT_EQ(filesIn(path.parent_path()), (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The test never made the Nullvane folder itself, so both the folder's 0700 and the file's 0600
  // are rights the hive set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HiveRegistry, RefusesTextTheFormatCannotHold) {
  TempDir dir;
  const fs::path path = dir / "registry.reg";
  HiveRegistry hive(path.string());
  // A good value is saved first so that there is a file whose bytes can be compared after the
  // refused writes.
  ASSERT_TRUE(hive.writeString(kOptions, "Keep", "x"));
  const std::string before = readText(path);
  // The good value stands before the bad one on purpose: a writer that applied them one by one
  // would have stored "Fine" before it failed.
  EXPECT_FALSE(hive.writeValues(kOptions, {{"Fine", std::string("ok")}, {"Bad", std::string("two\nlines")}}));
  EXPECT_FALSE(hive.writeString(kOptions, "Name\r", "x"));
  // This is A, two backslashes and B, which leaves an empty key name in the middle. It is refused,
  // although a single backslash at the end of a path is accepted.
  EXPECT_FALSE(hive.writeString("A\\\\B", "x", "y"));
  EXPECT_FALSE(hive.createKey("A\nB"));
  EXPECT_FALSE(hive.valueExists(kOptions, "Fine"));  // all or nothing
  EXPECT_EQ(readText(path), before);
}

TEST(HiveRegistry, DamagedFileIsKeptAsideAndReportedOnce) {
  TempDir dir;
  const fs::path path = dir / "registry.reg";
  const std::string garbage = "this is not a registry file\n\x01\x02\x03";
  writeText(path, garbage);

  HiveRegistry hive(path.string());
  const auto error = hive.takeLoadError();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("line 1"), std::string::npos) << *error;
  EXPECT_FALSE(hive.takeLoadError().has_value());  // once

  // The damaged file is kept byte for byte under the name the message gives.
  fs::path aside;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // The rest of the name is up to the hive, so the file is found by its prefix and its full path
    // is then looked for in the message.
    if (e.path().filename().string().rfind("registry.reg.damaged-", 0) == 0) aside = e.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_NE(error->find(aside.string()), std::string::npos) << *error;
  EXPECT_EQ(readText(aside), garbage);

  // A fresh hive: empty, and writable.
  EXPECT_FALSE(hive.keyExists("Software"));
  ASSERT_TRUE(hive.writeString(kOptions, "FormVersion", "0"));
  EXPECT_EQ(HiveRegistry(path.string()).readString(kOptions, "FormVersion"), "0");
}

TEST(HiveRegistry, SecondDamagedFileGetsItsOwnName) {
  TempDir dir;
  const fs::path path = dir / "registry.reg";
  // The two rounds follow each other at once, so the second name must differ from the first even
  // with hardly any time between them. If it did not, the first damaged file would be overwritten
  // and only one would be counted.
  for (int i = 0; i < 2; ++i) {
    writeText(path, "garbage " + std::to_string(i));
    HiveRegistry hive(path.string());
    EXPECT_TRUE(hive.takeLoadError().has_value());
  }
  int asideCount = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    asideCount += e.path().filename().string().rfind("registry.reg.damaged-", 0) == 0;
  }
  EXPECT_EQ(asideCount, 2);
}

TEST(HiveRegistry, SeesWhatAnotherWriterDidAndLosesNoUpdate) {
  TempDir dir;
  const std::string path = (dir / "registry.reg").string();
  // Both instances are made before there is a file, so neither can know the other's values from
  // its own start. A write has to take in the file's current content first, or first's write of C
  // would put back a state without B.
  HiveRegistry first(path);
  HiveRegistry second(path);
  ASSERT_TRUE(first.writeString(kOptions, "A", "1"));
  EXPECT_EQ(second.readString(kOptions, "A"), "1");
  ASSERT_TRUE(second.writeString(kOptions, "B", "2"));
  ASSERT_TRUE(first.writeString(kOptions, "C", "3"));  // must not drop B
  HiveRegistry third(path);
  EXPECT_EQ(third.readString(kOptions, "A"), "1");
  EXPECT_EQ(third.readString(kOptions, "B"), "2");
  EXPECT_EQ(third.readString(kOptions, "C"), "3");
  ASSERT_TRUE(second.deleteValue(kOptions, "A"));
  EXPECT_FALSE(first.valueExists(kOptions, "A"));
}

TEST(HiveRegistry, DamageAfterLoadKeepsTheLastGoodSettings) {
  TempDir dir;
  const fs::path path = dir / "registry.reg";
  HiveRegistry hive(path.string());
  ASSERT_TRUE(hive.writeString(kOptions, "cmbAlg_ItemIndex", "3"));
  // The hive has already loaded and saved good settings, which is what sets this apart from a file
  // that is damaged at the start: there is something to fall back on.
  writeText(path, "[broken");  // someone else damages the file
  EXPECT_EQ(hive.readString(kOptions, "cmbAlg_ItemIndex"), "3");
  const auto error = hive.takeLoadError();
  ASSERT_TRUE(error.has_value());
  // The good settings are back on disk for every other process too.
  EXPECT_EQ(HiveRegistry(path.string()).readString(kOptions, "cmbAlg_ItemIndex"), "3");
}

TEST(HiveRegistry, ConcurrentProcessesDoNotCorruptIt) {
  TempDir dir;
  const std::string path = (dir / "registry.reg").string();
  constexpr int kChildren = 4;
  constexpr int kWrites = 25;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Made after the fork so that each child opens the lock itself. A flock belongs to the open
      // file, and children sharing one inherited descriptor would not keep each other out.
      HiveRegistry hive(path);
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        // Each name, such as c2_13, is written by one child only, so a lost update shows as a
        // missing name. All 4 * 25 = 100 values must be there at the end.
        failures += !hive.writeDword(kOptions, "c" + std::to_string(c) + "_" + std::to_string(i), static_cast<uint32_t>(i));
      }
      // _exit skips the cleanup inherited from the test program, which could otherwise print
      // buffered output twice or go on as a second test run. The parent learns of failures from
      // the exit code alone.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The raw text is parsed before a registry opens the file, because opening a damaged one would
  // move it aside and start afresh.
  auto parsed = parseHiveText(readText(path));
  ASSERT_TRUE(std::holds_alternative<HiveData>(parsed));
  HiveRegistry hive(path);
  EXPECT_FALSE(hive.takeLoadError().has_value());
  EXPECT_EQ(hive.values(kOptions).size(), static_cast<size_t>(kChildren * kWrites));
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(hive.readDword(kOptions, "c" + std::to_string(c) + "_" + std::to_string(i)), static_cast<uint32_t>(i));
    }
  }
}

TEST(HiveRegistry, AFileItCannotReadIsNeverReplaced) {
  TempDir dir;
  // Anyone may create and rename files in this folder, so the system would allow the unprivileged
  // user to replace the hive. The refusal therefore has to come from the registry itself.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const fs::path path = dir / "registry.reg";
  writeText(path, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Root reads everything, so the check runs as an unprivileged user then.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is given up before the user, since a process that is no longer root may not change
    // its group. The exit codes tell the steps apart: 3 for rights not dropped, 4 for a missing or
    // different load error, 5 for a write that was accepted.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    HiveRegistry hive(path.string());
    const auto error = hive.takeLoadError();
    if (!error || error->find("cannot be read") == std::string::npos) _exit(4);
    if (hive.writeString("A", "y", "2")) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The rights are given back so that the test can read the file again when it does not run as
  // root.
  chmod(path.c_str(), 0600);
  EXPECT_NE(readText(path).find("\"x\"=\"1\""), std::string::npos);
}

TEST(HiveRegistry, DefaultPathFollowsXdgRules) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* expected;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/Nullvane/registry.reg"},
      {"relative/cfg", "/home/u", "/home/u/.config/Nullvane/registry.reg"},
      {"", "/home/u", "/home/u/.config/Nullvane/registry.reg"},
      {nullptr, "/home/v", "/home/v/.config/Nullvane/registry.reg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv home("HOME", c.home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg ? c.xdg : "");
    // An unset variable and an empty one are separate cases, so the null row removes the variable
    // after it was set to an empty string. Both must fall back to .config under the home folder,
    // as must a relative path.
    if (!c.xdg) unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(HiveRegistry::defaultPath(), c.expected);
  }
}

}  // namespace
}  // namespace nullvane

namespace nullvane {
namespace {

// A process killed in the middle of a save leaves its temporary file; the
// next save, under the lock, clears it away and leaves other files alone.
TEST(HiveRegistry, ASaveClearsTemporariesOfAKilledSave) {
  test::TempDir dir;
  const auto folder = dir.path() / "Nullvane";
  std::filesystem::create_directories(folder);
  // The two names share a prefix and differ in what follows: six characters, as mkstemp makes
  // them, against the five of "notes". Clearing by prefix alone would delete the unrelated file
  // too.
  const auto stale = folder / ".registry.reg.Ab12Cd";
  const auto unrelated = folder / ".registry.reg.notes";
  std::ofstream(stale) << "half a save";
  std::ofstream(unrelated) << "someone else's";
  HiveRegistry hive((folder / "registry.reg").string());
  ASSERT_TRUE(hive.writeString("Software\\Nullvane\\Options", "FormVersion", "0"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_EQ(hive.readString("Software\\Nullvane\\Options", "FormVersion"), "0");
}

}  // namespace
}  // namespace nullvane

namespace nullvane {
namespace {

// Waits until some thread or process is blocked waiting for the flock of
// `file`: the kernel lists such a waiter in /proc/locks with "->" before it.
// False when none came within a minute.
bool waitForABlockedLocker(const std::string& file) {
  struct stat st {};
  // Without the lock file there is no inode to look for, so the function gives up at once. The
  // caller must make sure the file exists first, here by taking the hold.
  if (::stat(file.c_str(), &st) != 0) return false;
  char id[64];
  // The kernel writes the device in hex and the inode in decimal, as in " 08:01:1234 ". The blanks
  // on both sides keep inode 1234 from matching 12345.
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew on each pass, so that every look sees the current locks.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A hold lets its owner read, decide and write while every other writer of
// the file waits: a write started during the hold lands after it.
TEST(HiveRegistry, AHoldKeepsOtherWritersOutUntilItEnds) {
  test::TempDir dir;
  const std::string path = (dir.path() / "Nullvane" / "registry.reg").string();
  HiveRegistry mine(path);
  HiveRegistry other(path);
  const std::string key = "Software\\Nullvane\\Drives\\Images";
  std::string error;
  // Both instances live in one process, yet they shut each other out, because a flock is tied to
  // the open file and not to the process.
  auto hold = mine.holdForUpdate(&error);
  ASSERT_NE(hold, nullptr) << error;
  // The write is expected to succeed in the end: it waits for the hold and is not turned away by
  // it.
  std::thread writer([&] { EXPECT_TRUE(other.writeString(key, "E", "other")); });
  // The other writer has come as far as the lock and waits there.
  EXPECT_TRUE(waitForABlockedLocker(path + ".lock"));
  // Still ours to decide: the other write has not happened.
  EXPECT_FALSE(mine.readString(key, "E").has_value());
  // The holder writes under the lock it already has. Were it to wait for the lock again, it would
  // wait for itself and the test would hang.
  ASSERT_TRUE(mine.writeString(key, "E", "mine"));
  EXPECT_EQ(mine.readString(key, "E"), "mine");
  // The hold must end before the join, as the writer is blocked on it and the join would never
  // return. That "other" is the final value then shows that its write came second.
  hold.reset();
  writer.join();
  EXPECT_EQ(HiveRegistry(path).readString(key, "E"), "other");
}

// A write that fails says which file and why.
TEST(HiveRegistry, AFailedWriteNamesTheFileAndTheReason) {
  test::TempDir dir;
  // A plain file stands where a folder is needed, so creating anything below it fails with
  // ENOTDIR. Unlike a folder without write rights, this stops root as well.
  const fs::path notAFolder = dir.path() / "file";
  std::ofstream(notAFolder) << "x";
  HiveRegistry hive((notAFolder / "Nullvane" / "registry.reg").string());
  EXPECT_FALSE(hive.writeString("Software\\Nullvane", "x", "1"));
  const std::string problem = hive.lastWriteProblem();
  EXPECT_NE(problem.find((notAFolder / "Nullvane").string()), std::string::npos) << problem;
  EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;
}

}  // namespace
}  // namespace nullvane
