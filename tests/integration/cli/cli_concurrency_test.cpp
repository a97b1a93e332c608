// Several nullvane-cli processes at once, as a script, a second terminal or
// the window beside the CLI make them: letters stay one per image, a drive
// stays one per job, queries never break a job, and a closed terminal or
// pipe stops a job cleanly instead of killing it half-way.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

// Starts every command at the same moment and waits for all of them.
std::vector<CommandResult> runTogether(const std::vector<std::vector<std::string>>& commands) {
  std::vector<CommandResult> results(commands.size());
  std::latch start(static_cast<std::ptrdiff_t>(commands.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < commands.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = runCommand(commands[i]);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

class CliConcurrency : public CliFixture {
 protected:
  std::string blankImage(const std::string& name, uint64_t bytes = 1 << 20) {
    const std::string path = (temp_.path() / name).string();
    makeSparseFile(path, bytes);
    return path;
  }
  std::string fat32Drive(const std::string& name, char* letter) {
    const std::string path = blankImage(name, 40ull << 20);
    CommandResult made = runCommand({"mkfs.fat", "-F", "32", "-n", "OLD", path});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    *letter = printedLetter(cli({"attach", path}));
    EXPECT_NE(*letter, 0);
    return path;
  }
  std::vector<std::string> wipeArgv(char letter, const std::string& pattern = "0") {
    return cliArgv({"wipe", std::string(1, letter), "--fs", "FAT32", "--pattern", pattern, "--quick", "--yes"});
  }
  void expectSoundFat(const std::string& image) {
    CommandResult check = runCommand({"fsck.fat", "-n", image});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    CommandResult listing = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-a", "-i", image, "::"});
    EXPECT_EQ(listing.output.find("nullvane"), std::string::npos) << "fill files left behind:\n" << listing.output;
  }
};

// Each attach chooses its letter and records it under the hive's lock, so
// attaches started together never share one, and none replaces another's.
TEST_F(CliConcurrency, AttachesStartedTogetherGetOneLetterEach) {
  constexpr int kImages = 6;
  constexpr int kRounds = 3;
  std::vector<std::string> images;
  for (int i = 0; i < kImages; ++i) images.push_back(blankImage("together" + std::to_string(i) + ".img"));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<std::string>> attaches;
    for (const auto& image : images) attaches.push_back(cliArgv({"attach", image}));
    const auto results = runTogether(attaches);
    std::map<char, std::string> byLetter;
    for (size_t i = 0; i < results.size(); ++i) {
      const char letter = printedLetter(results[i]);
      ASSERT_NE(letter, 0) << results[i].output;
      EXPECT_TRUE(byLetter.emplace(letter, images[i]).second) << "two images got " << letter << ":";
    }
    const CommandResult listing = cli({"drives"});
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    for (const auto& [letter, image] : byLetter) {
      EXPECT_NE(listingLine(listing.output, letter).find(image), std::string::npos)
          << letter << ": should be " << image << "\n" << listing.output;
    }
    // Detached by path: a script need not remember the letter.
    for (const auto& image : images) {
      const CommandResult detached = cli({"detach", image});
      EXPECT_EQ(detached.exitCode, 0) << detached.output;
    }
  }
}

// A letter in use is refused, whether it was taken long ago or by an attach
// started at the same moment.
TEST_F(CliConcurrency, AttachUnderALetterInUseIsRefused) {
  const std::string first = blankImage("first.img");
  const std::string second = blankImage("second.img");
  const char letter = printedLetter(cli({"attach", first}));
  ASSERT_NE(letter, 0);
  const CommandResult refused = cli({"attach", second, "--letter", std::string(1, letter)});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find(std::string("Drive ") + letter + ": is already in use by " + first), std::string::npos)
      << refused.output;
  EXPECT_NE(listingLine(cli({"drives"}).output, letter).find(first), std::string::npos);
  ASSERT_EQ(cli({"detach", std::string(1, letter)}).exitCode, 0);

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A letter free right now, learnt from attach rather than guessed.
    const char wanted = printedLetter(cli({"attach", first}));
    ASSERT_NE(wanted, 0);
    ASSERT_EQ(cli({"detach", std::string(1, wanted)}).exitCode, 0);
    const std::string w(1, wanted);
    const auto results = runTogether({cliArgv({"attach", first, "--letter", w}), cliArgv({"attach", second, "--letter", w})});
    const int won = (printedLetter(results[0]) == wanted) + (printedLetter(results[1]) == wanted);
    ASSERT_LE(won, 1) << results[0].output << results[1].output;
    if (won == 0) {
      // Another volume (someone's new loop device) took the letter meanwhile.
      EXPECT_EQ(results[0].output.find(first), std::string::npos) << results[0].output;
      EXPECT_EQ(results[1].output.find(second), std::string::npos) << results[1].output;
      continue;
    }
    const std::string& winner = printedLetter(results[0]) == wanted ? first : second;
    const CommandResult& loser = printedLetter(results[0]) == wanted ? results[1] : results[0];
    EXPECT_EQ(loser.exitCode, 1);
    // The loser names the winner, or a device that held the letter when it
    // asked and has gone since (someone's loop device that came and went).
    const std::string inUse = "Drive " + w + ": is already in use by ";
    const size_t at = loser.output.find(inUse);
    ASSERT_NE(at, std::string::npos) << loser.output;
    const std::string holder = loser.output.substr(at + inUse.size());
    EXPECT_TRUE(holder.rfind(winner, 0) == 0 || holder.rfind("/dev/", 0) == 0) << loser.output;
    EXPECT_NE(listingLine(cli({"drives"}).output, wanted).find(winner), std::string::npos);
    ASSERT_EQ(cli({"detach", w}).exitCode, 0);
  }
}

// Two wipes of one drive started together: the second is refused before it
// formats anything, and the first goes on (until it is stopped here) and
// leaves a sound volume. The jobs are long, so they certainly meet.
TEST_F(CliConcurrency, TwoWipesOfOneDriveStartedTogetherOneIsRefusedUpFront) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("fsck.fat");
  NULLVANE_REQUIRE_TOOL("mdir");
  char letter = 0;
  const std::string image = fat32Drive("twice.img", &letter);
  ASSERT_NE(letter, 0);
  const std::string inUse = std::string("Error: Drive In Use: ") + letter + ":\\";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SpawnedProcess first(wipeArgv(letter, "6"));
    SpawnedProcess second(wipeArgv(letter, "6"));
    ASSERT_TRUE(first.started() && second.started());
    // The one that ends by itself is the refused one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (first.running() && second.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool firstEnded = !first.running();
    ASSERT_TRUE(firstEnded || !second.running()) << "neither wipe was refused";
    SpawnedProcess& refused = firstEnded ? first : second;
    SpawnedProcess& running = firstEnded ? second : first;
    std::vector<std::string> refusedLines;
    EXPECT_EQ(refused.wait(&refusedLines), 1);
    const std::string refusedText = ::testing::PrintToString(refusedLines);
    EXPECT_NE(std::find(refusedLines.begin(), refusedLines.end(), inUse), refusedLines.end()) << refusedText;
    EXPECT_EQ(refusedText.find("Starting to Format Drive"), std::string::npos) << "the refused wipe began to format";
    // Stopped once it fills, so the volume it formatted is left sound.
    std::vector<std::string> runningLines;
    const std::string filling = std::string("Secure erasing disk ") + letter + ":";
    while (auto line = running.readLine(60000)) {
      runningLines.push_back(*line);
      if (*line == filling) break;
    }
    ASSERT_FALSE(runningLines.empty());
    ASSERT_EQ(runningLines.back(), filling) << ::testing::PrintToString(runningLines);
    running.sendSignal(SIGINT);
    EXPECT_EQ(running.wait(&runningLines), 1);
    ASSERT_FALSE(runningLines.empty());
    EXPECT_EQ(runningLines.back(), "Completed.") << ::testing::PrintToString(runningLines);
    EXPECT_EQ(std::find(runningLines.begin(), runningLines.end(), inUse), runningLines.end());
    expectSoundFat(image);
  }
}

// Listing drives, reading volume facts and clusters while a wipe runs must
// neither take the drive from the job nor write to it.
class CliQueriesDuringAWipe : public CliConcurrency, public ::testing::WithParamInterface<const char*> {};

TEST_P(CliQueriesDuringAWipe, TheWipeRunsToTheEnd) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  const std::string fs = GetParam();
  const std::string image = blankImage("busy.img", 48ull << 20);
  CommandResult made = fs == "NTFS" ? runCommand({"mkntfs", "-Q", "-F", image}) : runCommand({"mkfs.fat", "-F", "32", image});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const char letter = printedLetter(cli({"attach", image}));
  ASSERT_NE(letter, 0);
  const std::string drive(1, letter);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SpawnedProcess wipe(cliArgv({"wipe", drive, "--fs", fs, "--pattern", "2", "--quick", "--yes"}));
    ASSERT_TRUE(wipe.started());
    std::atomic<bool> done{false};
    std::vector<std::thread> queries;
    for (const auto& args : std::vector<std::vector<std::string>>{{"drives"}, {"info", drive}, {"view", drive}}) {
      queries.emplace_back([&, args] {
        while (!done.load()) runCommand(cliArgv(args));
      });
    }
    std::vector<std::string> lines;
    const int status = wipe.wait(&lines);
    done.store(true);
    for (auto& q : queries) q.join();
    EXPECT_EQ(status, 0) << ::testing::PrintToString(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Completed.");
  }
}

INSTANTIATE_TEST_SUITE_P(ImageDrives, CliQueriesDuringAWipe, ::testing::Values("FAT32", "NTFS"));

// A terminal that closes (SIGHUP) or a reader that goes away (SIGPIPE on
// "wipe ... | head -1") stops the job like Ctrl-C: it ends by itself, with
// status 1 at most, and leaves no fill files.
struct EndCase {
  const char* name;
  bool hangUp;            // else: standard output closed
  const char* pattern;
  const char* afterLine;  // what is read before the terminal goes
};

class CliTerminalGoes : public CliConcurrency, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CliTerminalGoes, TheJobEndsByItselfAndLeavesNoFiles) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("fsck.fat");
  NULLVANE_REQUIRE_TOOL("mdir");
  const EndCase& c = GetParam();
  char letter = 0;
  const std::string image = fat32Drive("ends.img", &letter);
  ASSERT_NE(letter, 0);
  SpawnedProcess run(wipeArgv(letter, c.pattern));
  ASSERT_TRUE(run.started());
  const std::string awaited = std::string(c.afterLine) + letter + ":";
  std::vector<std::string> lines;
  while (auto line = run.readLine(60000)) {
    lines.push_back(*line);
    if (*line == awaited) break;
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), awaited);
  if (c.hangUp) {
    run.sendSignal(SIGHUP);
    std::vector<std::string> rest;
    EXPECT_EQ(run.wait(&rest), 1);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), "Canceled.");
    EXPECT_EQ(rest.back(), "Completed.");
    expectSoundFat(image);
    return;
  }
  run.closeOutput();
  const int status = run.wait();
  EXPECT_TRUE(status == 0 || status == 1) << "ended by signal " << status - 128;
  // Stopped in the format, the volume may hold no file system, as after
  // Ctrl-C there; once formatted it must be sound and free of fill files.
  if (runCommand({"blkid", "-p", "-o", "value", "-s", "TYPE", image}).output == "vfat\n") expectSoundFat(image);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CliTerminalGoes,
    ::testing::Values(EndCase{"HangUpDuringTheFill", true, "6", "Secure erasing disk "},
                      EndCase{"OutputClosedBeforeTheFormat", false, "6", "Starting Format Disk for "},
                      EndCase{"OutputClosedDuringTheFill", false, "0", "Secure erasing disk "}),
    [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace nullvane::test
