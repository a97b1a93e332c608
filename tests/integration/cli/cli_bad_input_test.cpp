// What nullvane-cli says, and with which exit status, when asked for
// something it must not or cannot do. Nothing is formatted in any of these.

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

// In `args` and `message`, "{d}" stands for the letter the test's drive got
// and "{free}" for a letter no drive of this machine holds.
struct BadInput {
  // Ends up as the last part of the test's name, so it must be unique in the table and made of
  // letters and digits. The test body also compares it with "LabelFatCannotTake", so renaming that
  // case means changing both places.
  const char* name;
  std::vector<std::string> args;
  // In the table below 1 goes with a blank label, a label the format fails on and a missing
  // confirmation; the other cases expect 2.
  int exitCode;
  const char* message;  // a part of what it prints
};

std::string withLetters(std::string text, const std::string& drive, const std::string& free) {
  for (const auto& [token, letter] : {std::pair{std::string("{d}"), drive}, std::pair{std::string("{free}"), free}}) {
    // The search goes on behind the letter just put in, so inserted text is never scanned again
    // and the loop must end. With "Z" for {free}, "there is no drive {free}:" becomes "there is no
    // drive Z:".
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + letter.size()))
      text.replace(at, token.size(), letter);
  }
  return text;
}

class CliBadInput : public CliFixture, public ::testing::WithParamInterface<BadInput> {};

TEST_P(CliBadInput, RefusesWithAClearMessage) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  const std::string image = makeDrive("fat32", 40);
  ASSERT_FALSE(drive().empty());
  // Taken before the first CLI call, so the comparison at the end covers the drive listing as well
  // as the refused command.
  const auto before = readFileBytes(image);
  const BadInput& c = GetParam();
  // The last letter the drive list leaves free: new volumes take the first.
  CommandResult drives = cli({"drives"});
  ASSERT_EQ(drives.exitCode, 0) << drives.output;
  std::string free;
  // Goes from Z down to D and stops at the first letter that is not listed; A, B and C are never
  // tried. With Z: and Y: listed, the result is "X".
  for (char l = 'Z'; l > 'C' && free.empty(); --l) {
    // The leading newline ties the match to the start of a line, so "Z:" in the middle of another
    // drive's line does not make Z count as taken.
    if (drives.output.find("\n" + std::string(1, l) + ":") == std::string::npos) free = std::string(1, l);
  }
  ASSERT_FALSE(free.empty()) << "every letter is in use:\n" << drives.output;
  std::vector<std::string> args;
  for (const auto& arg : c.args) args.push_back(withLetters(arg, drive(), free));
  // Filled with the same two letters as the arguments, so a message that names the wrong drive
  // fails the test.
  const std::string message = withLetters(c.message, drive(), free);
  CommandResult run = cli(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
  EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
  // The expected message here is that the format itself failed, so this case alone makes no demand
  // on the image's bytes.
  if (std::string(c.name) != "LabelFatCannotTake") {
    EXPECT_TRUE(readFileBytes(image) == before) << "the image must be left as it was";
  }
}

// Several values sit just past a limit: pattern 7 after 6, priority 6 after 5, cluster -1 before
// 0. 0x100000000 is 2 to the 32nd, which cut to 32 bits would be cluster 0 and wrongly pass. "1x"
// and "12a" begin with valid digits, so a parser that stops at the first bad character would
// accept them. NoConfirmation differs from a complete wipe command only by the missing --yes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliBadInput,
    ::testing::Values(
        BadInput{"NoSuchDrive", {"wipe", "{free}", "--fs", "FAT32", "--pattern", "0", "--yes"}, 2,
                 "there is no drive {free}:"},
        BadInput{"NotALetter", {"wipe", "7", "--fs", "FAT32", "--pattern", "0", "--yes"}, 2, "not a drive letter"},
        BadInput{"PatternOutOfRange", {"wipe", "{d}", "--fs", "FAT32", "--pattern", "7", "--yes"}, 2,
                 "--pattern must be a number from 0 to 6"},
        BadInput{"PatternNotANumber", {"wipe", "{d}", "--fs", "FAT32", "--pattern", "1x", "--yes"}, 2,
                 "--pattern must be a number from 0 to 6"},
        BadInput{"PriorityOutOfRange",
                 {"wipe", "{d}", "--fs", "FAT32", "--pattern", "0", "--priority", "6", "--yes"}, 2,
                 "--priority must be a number from 0 to 5"},
        BadInput{"UnknownFileSystem", {"wipe", "{d}", "--fs", "exFAT", "--pattern", "0", "--yes"}, 2,
                 "--fs must be NTFS, FAT or FAT32"},
        BadInput{"UnknownOption", {"wipe", "{d}", "--fs", "FAT32", "--pattern", "0", "--force"}, 2,
                 "unknown option --force"},
        BadInput{"BlankLabel", {"wipe", "{d}", "--fs", "FAT32", "--pattern", "0", "--label", "   ", "--yes"}, 1,
                 "Must Specify a Volume Label To Format a Drive"},
        BadInput{"LabelFatCannotTake",
                 {"wipe", "{d}", "--fs", "FAT32", "--pattern", "0", "--label", "A*B?", "--yes"}, 1,
                 "Format Disk Failed"},
        BadInput{"NoConfirmation", {"wipe", "{d}", "--fs", "FAT32", "--pattern", "0"}, 1,
                 "Are you sure to format and secure erase drive OLDLABEL  ({d}:) on "},
        BadInput{"AttachMissingImage", {"attach", "/nonexistent/drive.img"}, 2,
                 "/nonexistent/drive.img cannot be found: No such file or directory"},
        BadInput{"InfoMissingImage", {"info", "/nonexistent/drive.img"}, 2,
                 "/nonexistent/drive.img cannot be found: No such file or directory"},
        BadInput{"ViewClusterMinusOne", {"view", "{d}", "--cluster", "-1"}, 2, "cluster -1 is out of range: drive {d}:"},
        BadInput{"ViewClusterFarPastTheEnd", {"view", "{d}", "--cluster", "99999999"}, 2,
                 "cluster 99999999 is out of range: drive {d}:"},
        BadInput{"ViewClusterPast32Bits", {"view", "{d}", "--cluster", "0x100000000"}, 2,
                 "cluster 0x100000000 is out of range"},
        BadInput{"ViewClusterNotANumber", {"view", "{d}", "--cluster", "12a"}, 2, "not a cluster number: 12a"},
        BadInput{"HelpOfNoCommand", {"help", "erase"}, 2, "unknown command erase"},
        BadInput{"UnknownCommand", {"erase", "{d}"}, 2, "unknown command erase"}),
    [](const ::testing::TestParamInfo<BadInput>& param) { return param.param.name; });

// An empty label keeps the drive's own name; without one there is nothing to
// format with.
TEST_F(CliFixture, EmptyLabelOnAnUnlabelledDriveFormatsNothing) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  image_ = (temp_.path() / "plain.img").string();
  makeSparseFile(image_, 40u << 20);
  // Made without -n, so the volume has no label of its own for the empty --label to fall back on.
  ASSERT_EQ(runCommand({"mkfs.fat", "-F", "32", image_}).exitCode, 0);
  const std::string letter = attachImage(image_);
  ASSERT_FALSE(letter.empty());
  const auto before = readFileBytes(image_);
  CommandResult run = cli({"wipe", letter, "--fs", "FAT32", "--pattern", "0", "--label", "", "--yes"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  // Compares the whole output, not a part of it, so a progress line printed before the refusal
  // would fail the test too.
  EXPECT_EQ(run.output, "Must Specify a Volume Label To Format a Drive\n");
  EXPECT_TRUE(readFileBytes(image_) == before);
}

TEST_F(CliFixture, SystemDriveIsNeverWiped) {
  CommandResult drives = cli({"drives"});
  ASSERT_EQ(drives.exitCode, 0) << drives.output;
  // The refusal can only be seen where the CLI lists a C: drive; elsewhere the test is skipped
  // rather than failed.
  if (drives.output.find("\nC:") == std::string::npos) GTEST_SKIP() << "this machine lists no C: drive";
  // With --yes given, no question can stop the command, so the refusal has to come from the check
  // on the drive itself.
  CommandResult run = cli({"wipe", "C", "--fs", "NTFS", "--pattern", "0", "--yes"});
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find("holds the running system"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace nullvane::test

namespace nullvane::test {
namespace {

// Scripts (and the demo) attach without asking first: the same image again
// answers with its letter; under another letter it is refused.
TEST_F(CliFixture, AttachingTheSameImageAgainAnswersItsLetter) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  image_ = (temp_.path() / "again.img").string();
  makeSparseFile(image_, 40u << 20);
  ASSERT_EQ(runCommand({"mkfs.fat", "-F", "32", image_}).exitCode, 0);
  CommandResult first = cli({"attach", image_});
  ASSERT_EQ(first.exitCode, 0) << first.output;
  // The extra "." gives the same file a different spelling, so comparing path strings as typed
  // would not recognise the image.
  CommandResult again = cli({"attach", (temp_.path() / "." / "again.img").string()});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(again.output, first.output);
  // Picks a letter the image does not hold: T if the first attach printed S:, otherwise S. Asking
  // for the letter it already has would not test the refusal.
  const std::string otherLetter = first.output == "S:\n" ? "T" : "S";
  CommandResult elsewhere = cli({"attach", image_, "--letter", otherLetter});
  EXPECT_EQ(elsewhere.exitCode, 1) << elsewhere.output;
  EXPECT_NE(elsewhere.output.find("already attached"), std::string::npos) << elsewhere.output;
}

}  // namespace
}  // namespace nullvane::test
