// Flash drives through nullvane-cli: an image drive attached as flash is
// listed as not rotating, its question says what overwriting cannot reach,
// its wipe discards the free space unless told not to, and the report says
// what was discarded and which random data was written.

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "request/wipe_request.h"
#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

// Space the file really takes on the host, not its length: st_blocks counts units of 512 bytes
// whatever block size the file system uses. A stat that fails gives 0, which the check for more
// than 50 MiB below cannot pass.
uint64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

class CliFlash : public CliFixture {
 protected:
  // The image is 64 MiB long but sparse, so blocks counted later come from what mkfs.fat and the
  // wipe wrote. A failure is noted with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string makeImage(const std::string& name) {
    const std::string image = (temp_.path() / name).string();
    makeSparseFile(image, 64 << 20);
    const CommandResult made = runCommand({"mkfs.fat", "-F", "32", "-n", "OLD", image});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return image;
  }
  // The letter of `image` attached as a drive of `type`.
  std::string attachAs(const std::string& image, const std::string& type) {
    // Gives an empty string when attach printed no letter, so callers assert that it is not empty
    // before they index it or pass it on.
    const CommandResult attached = cli({"attach", image, "--type", type});
    EXPECT_EQ(attached.exitCode, 0) << attached.output;
    const char letter = printedLetter(attached);
    return letter ? std::string(1, letter) : std::string();
  }
};

TEST_F(CliFlash, AFlashDriveIsListedAsSuchAndItsQuestionSaysWhatOverwritingCannotReach) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const std::string flash = attachAs(makeImage("ssd.img"), "flash");
  const std::string fixed = attachAs(makeImage("disk.img"), "fixed");
  ASSERT_FALSE(flash.empty());
  ASSERT_FALSE(fixed.empty());
  const std::string listing = cli({"drives"}).output;
  // Both images take discards; the type given to attach changes only what is said about rotation.
  EXPECT_NE(listingLine(listing, flash[0]).find("(does not rotate, takes discards)"), std::string::npos) << listing;
  EXPECT_NE(listingLine(listing, fixed[0]).find("(rotation unknown, takes discards)"), std::string::npos) << listing;

  const std::string notice(kFlashDriveNotice);
  // No answer on standard input: the question is asked and nothing is done.
  const CommandResult askedFlash = cli({"wipe", flash, "--fs", "FAT32", "--pattern", "0"});
  EXPECT_EQ(askedFlash.exitCode, 1) << askedFlash.output;
  EXPECT_NE(askedFlash.output.find(notice), std::string::npos) << askedFlash.output;
  const CommandResult askedFixed = cli({"wipe", fixed, "--fs", "FAT32", "--pattern", "0"});
  EXPECT_EQ(askedFixed.exitCode, 1) << askedFixed.output;
  // Searching for the two words rather than the whole notice also catches a differently worded
  // mention of flash on a fixed drive.
  EXPECT_EQ(askedFixed.output.find("flash drive"), std::string::npos) << askedFixed.output;
  // One question for both: the flash drive's line is followed by the notice, once.
  const CommandResult askedBoth = cli({"wipe", flash, fixed, "--fs", "FAT32", "--pattern", "0"});
  EXPECT_EQ(askedBoth.exitCode, 1) << askedBoth.output;
  // The second search starts one past the first hit, so it finds only a repeat. If the notice is
  // missing, npos + 1 wraps to 0 and that search covers the whole output again, leaving just the
  // first expectation to fail.
  const size_t first = askedBoth.output.find(notice);
  EXPECT_NE(first, std::string::npos) << askedBoth.output;
  EXPECT_EQ(askedBoth.output.find(notice, first + 1), std::string::npos) << askedBoth.output;
}

// One wipe: the type goes to attach, the options are appended to the wipe command, and the flag
// picks which set of expectations applies.
struct FlashWipeCase {
  const char* name;
  const char* type;
  std::vector<std::string> options;
  bool discarded;
  const char* randomData;  // in the report
};

class CliFlashWipe : public CliFlash, public ::testing::WithParamInterface<FlashWipeCase> {};

TEST_P(CliFlashWipe, TheWipeDiscardsAsTheDriveAndTheOptionsSayAndTheReportTellsIt) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const FlashWipeCase& c = GetParam();
  const std::string image = makeImage("drive.img");
  const std::string drive = attachAs(image, c.type);
  ASSERT_FALSE(drive.empty());
  const std::string report = (temp_.path() / "report.json").string();
  std::vector<std::string> args{"wipe", drive, "--fs", "FAT32", "--pattern", "1", "--quick", "--yes",
                                "--report", report};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const CommandResult run = cli(args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto lines = splitLines(run.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Completed.");
  std::smatch m;
  const std::regex discardedLine("Discarded ([0-9]+) bytes of the free space of drive " + drive + R"(:\.)");
  // Stays 0 when no line matches, so the cases without a discard accept either no such line or one
  // that reports 0 bytes.
  uint64_t discarded = 0;
  for (const std::string& line : lines) {
    if (std::regex_match(line, m, discardedLine)) discarded = std::stoull(m[1].str());
  }
  const std::string json = readTextFile(report);
  EXPECT_NE(json.find(std::string("\"random_data\": \"") + c.randomData + "\""), std::string::npos) << json;
  if (c.discarded) {
    // Discarded ranges become holes in the image file, so of its 64 MiB over 40 are reported
    // discarded and under 20 stay allocated. Without the discard the fill stays in place and over
    // 50 MiB remain allocated.
    EXPECT_GT(discarded, uint64_t{40} << 20) << run.output;
    EXPECT_LT(allocatedBytes(image), uint64_t{20} << 20);
    EXPECT_NE(json.find("\"bytes_discarded\": " + std::to_string(discarded)), std::string::npos) << json;
    // The match runs across a line break and six spaces to tie the flag to the count right after
    // it, so it depends on the report's exact layout.
    EXPECT_NE(json.find("\"requested\": true,\n      \"bytes_discarded\""), std::string::npos) << json;
  } else {
    EXPECT_EQ(discarded, 0u) << run.output;
    EXPECT_GT(allocatedBytes(image), uint64_t{50} << 20);
    EXPECT_NE(json.find("\"bytes_discarded\": 0"), std::string::npos) << json;
  }
  // With -n fsck.fat only checks and changes nothing. A discard that reached clusters or tables in
  // use could show here as a damaged file system.
  const CommandResult check = runCommand({"fsck.fat", "-n", image});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

// Each type runs once with its default and once with the option that reverses it; the last case
// also asks for fresh random data. The name becomes part of the test's name, so it must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    ImageDrives, CliFlashWipe,
    ::testing::Values(FlashWipeCase{"FlashByDefault", "flash", {}, true, "repeated block"},
                      FlashWipeCase{"FlashNoDiscard", "flash", {"--no-discard"}, false, "repeated block"},
                      FlashWipeCase{"FixedByDefault", "fixed", {}, false, "repeated block"},
                      FlashWipeCase{"FixedAsked", "fixed", {"--discard", "--fresh-random"}, true, "fresh stream"}),
    [](const ::testing::TestParamInfo<FlashWipeCase>& p) { return p.param.name; });

TEST_F(CliFlash, DiscardAndNoDiscardTogetherAreRefused) {
  // The test attaches no drive, yet the message expected is about the two options.
  const CommandResult both =
      cli({"wipe", "D", "--fs", "FAT32", "--pattern", "0", "--discard", "--no-discard", "--yes"});
  EXPECT_EQ(both.exitCode, 2) << both.output;
  EXPECT_NE(both.output.find("--discard and --no-discard cannot both be given"), std::string::npos) << both.output;
}

}  // namespace
}  // namespace nullvane::test
