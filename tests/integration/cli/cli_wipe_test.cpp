// The whole wipe through nullvane-cli on image drives: format, fill, removal,
// and the point of it all — no byte of the old files survives anywhere.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

struct WipeCase {
  const char* name;
  const char* sourceFs;  // what the image holds before: "fat32" or "ntfs"
  const char* targetFs;  // --fs
  const char* blkidType;
  const char* reportedName;  // the file-system name in the log
  bool quick;
  // The line that says why a quick format runs as a full one; empty when
  // it keeps the quick format (or a full one was asked).
  const char* fullFormatLine;
  const char* fullFormatReason;  // the report's "full_format_reason", "null" when none
};

class CliWipe : public CliFixture, public ::testing::WithParamInterface<WipeCase> {};

// Looks at the image file with outside tools, not through nullvane-cli, so the program's own view
// of the volume cannot hide a mistake. Both checkers run with -n and change nothing, which keeps
// the image as the wipe left it for the raw search that may follow.
void expectCleanVolume(const std::string& image, const std::string& blkidType) {
  if (blkidType == "ntfs") {
    CommandResult check = runCommand({"ntfsfix", "-n", image});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    // The listing has to include hidden entries (-a), or a scratch folder left behind with the
    // hidden mark would go unnoticed.
    CommandResult listing = runCommand({"ntfsls", "-a", "-f", image});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    EXPECT_EQ(listing.output.find("$nullvane"), std::string::npos) << listing.output;
  } else {
    CommandResult check = runCommand({"fsck.fat", "-n", image});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    CommandResult listing = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-a", "-i", image, "::"});
    // The search is case-sensitive, so the upper-case spelling a FAT directory may show needs a
    // check of its own.
    EXPECT_EQ(listing.output.find("nullvane"), std::string::npos) << listing.output;
    EXPECT_EQ(listing.output.find("NULLVA"), std::string::npos) << listing.output;
  }
  CommandResult type = runCommand({"blkid", "-p", "-o", "value", "-s", "TYPE", image});
  EXPECT_EQ(type.output, blkidType + std::string("\n"));
  CommandResult label = runCommand({"blkid", "-p", "-o", "value", "-s", "LABEL", image});
  // Neither caller passes --label, so the volume must carry the default one and no longer the old
  // label.
  EXPECT_EQ(label.output, "BLANK DISK\n");
}

TEST_P(CliWipe, FormatsFillsAndLeavesNothingOfTheOldData) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mcopy");
  const WipeCase& c = GetParam();
  const std::string image = makeDrive(c.sourceFs, 64);
  ASSERT_FALSE(drive().empty());
  const std::string d = drive() + ":";

  const std::string report = (temp_.path() / "wipe.json").string();
  std::vector<std::string> args{"wipe", drive(), "--fs", c.targetFs, "--pattern", "0", "--yes", "--report", report};
  if (c.quick) args.push_back("--quick");
  CommandResult run = cli(args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto lines = splitLines(run.output);

  // The format's own lines open the log, with the reason for a full format
  // in a line of its own before it starts...
  ASSERT_GE(lines.size(), 9u) << run.output;
  EXPECT_EQ(lines[0], "Starting Format Disk for " + d);
  EXPECT_EQ(lines[1], d + "\\ Checking Existing Drive Format");
  EXPECT_EQ(lines[2], d + "\\ Volume Label: OLDLABEL, File System: " +
                          (std::string(c.sourceFs) == "ntfs" ? "NTFS" : "FAT32"));
  size_t next = 3;
  if (*c.fullFormatLine) {
    EXPECT_EQ(lines[next++], d + "\\ " + c.fullFormatLine);
  }
  EXPECT_EQ(lines[next], d + "\\ Starting to Format Drive");
  const bool zeroed = std::find(lines.begin(), lines.end(), "Writing zeros over " + d + "\\") != lines.end();
  EXPECT_EQ(zeroed, !c.quick || *c.fullFormatLine) << run.output;
  // ...and the report says what ran and what was asked.
  const std::string json = readTextFile(report);
  EXPECT_NE(json.find(std::string("\"format\": \"") + (zeroed ? "full" : "quick") + "\""), std::string::npos) << json;
  EXPECT_NE(json.find(std::string("\"format_requested\": \"") + (c.quick ? "quick" : "full") + "\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(std::string("\"full_format_reason\": ") + c.fullFormatReason + ","), std::string::npos) << json;
  // ...and the job's close it, exactly and in order.
  const auto start = std::find(lines.begin(), lines.end(), "Start erasing disk " + d + " (One Pass Zeros (quick))");
  ASSERT_NE(start, lines.end()) << run.output;
  const auto formatEnd = std::find(lines.begin(), start, "Format Disk: Finished OK");
  ASSERT_NE(formatEnd, start) << run.output;
  ASSERT_EQ(start - formatEnd, 4) << run.output;
  EXPECT_EQ(*(formatEnd + 1), d + "\\ Checking New Drive Format");
  EXPECT_EQ(*(formatEnd + 2), d + "\\ Volume Label: BLANK DISK, File System: " + c.reportedName);
  EXPECT_TRUE(std::regex_match(*(formatEnd + 3), std::regex(d + R"(\\ New Volume Space: [0-9]+)"))) << *(formatEnd + 3);
  ASSERT_EQ(lines.end() - start, 4) << run.output;
  EXPECT_EQ(*(start + 1), "Secure erasing disk " + d);
  EXPECT_TRUE(std::regex_match(*(start + 2), std::regex("Elapsed Time: [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << *(start + 2);
  EXPECT_EQ(*(start + 3), "Completed.");

  expectCleanVolume(image, c.blkidType);
  const auto found = findInFile(image, marker());
  EXPECT_FALSE(found.has_value()) << "old data survives at byte " << found.value_or(0);
}

INSTANTIATE_TEST_SUITE_P(
    ImageDrives, CliWipe,
    ::testing::Values(WipeCase{"Fat32QuickOverFat32", "fat32", "FAT32", "vfat", "FAT32", true, "", "null"},
                      WipeCase{"FatOverFat32", "fat32", "FAT", "vfat", "FAT", true,
                               "Full Format Instead of Quick: the file system changes from FAT32 to FAT",
                               "\"file_system_changes\""},
                      WipeCase{"NtfsQuickOverFat32", "fat32", "NTFS", "ntfs", "NTFS", true,
                               "Full Format Instead of Quick: the file system changes from FAT32 to NTFS",
                               "\"file_system_changes\""},
                      WipeCase{"NtfsQuickOverNtfs", "ntfs", "NTFS", "ntfs", "NTFS", true, "", "null"},
                      WipeCase{"NtfsFullOverFat32", "fat32", "NTFS", "ntfs", "NTFS", false, "", "null"}),
    [](const ::testing::TestParamInfo<WipeCase>& param) { return param.param.name; });

class CliStop : public CliFixture, public ::testing::WithParamInterface<const char*> {};

// Ctrl-C during the fill is the Stop button: one "Canceled.", the files
// removed, the elapsed time, "Completed.", and a failed exit status.
TEST_P(CliStop, CtrlCDuringTheFillStopsTheJobAndRemovesItsFiles) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  const std::string fs = GetParam();
  // The source has the same kind of file system as the target, and the drive is twice the size
  // used in the wipe test, which gives the signal more time to arrive during the fill.
  const std::string image = makeDrive(fs == "NTFS" ? "ntfs" : "fat32", 128);
  ASSERT_FALSE(drive().empty());
  const std::string erasing = "Secure erasing disk " + drive() + ":";

  SpawnedProcess run(cliArgv({"wipe", drive(), "--fs", fs, "--pattern", "6", "--quick", "--yes"}));
  ASSERT_TRUE(run.started());
  std::vector<std::string> lines;
  // The loop also ends when readLine returns nothing, so the assertion on the last line tells
  // "reached the fill" from "ended or went silent before it". The erasing line is consumed here
  // and is therefore not part of `rest`.
  while (auto line = run.readLine(60000)) {
    lines.push_back(*line);
    if (*line == erasing) break;
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), erasing);
  // Sent only after the erasing line, which the log prints once the format is finished; an earlier
  // signal would test stopping the format instead.
  run.sendSignal(SIGINT);
  run.sendSignal(SIGINT);  // twice is the same as once
  std::vector<std::string> rest;
  const int status = run.wait(&rest);
  EXPECT_EQ(status, 1);
  // Exactly four lines, so the second signal must not produce a second "Canceled.". The assertion
  // also guards the indexing below.
  ASSERT_EQ(rest.size(), 4u) << ::testing::PrintToString(rest);
  EXPECT_EQ(rest[0], "Canceled.");
  EXPECT_EQ(rest[1], "The free space of drive " + drive() + ": was only partly erased.");
  EXPECT_TRUE(std::regex_match(rest[2], std::regex("Elapsed Time: [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << rest[2];
  EXPECT_EQ(rest[3], "Completed.");
  // A stopped job must still leave a consistent, freshly labelled volume without its scratch
  // files.
  expectCleanVolume(image, fs == "NTFS" ? "ntfs" : "vfat");
}

INSTANTIATE_TEST_SUITE_P(ImageDrives, CliStop, ::testing::Values("FAT32", "NTFS"));

// A RAM disk that is a mounted tmpfs has no device to format: the wipe says
// so in words, not as a drive in use, and leaves the RAM disk's files.
TEST_F(CliFixture, ATmpfsRamDiskIsRefusedWithItsReasonAndKeepsItsFiles) {
  NULLVANE_REQUIRE_ROOT();
  const std::filesystem::path point = temp_.path() / "ram";
  std::filesystem::create_directories(point);
  CommandResult mounted = runCommand({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", point.string()});
  if (mounted.exitCode != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.output;
  // Declared right after the mount succeeded, so a failing assertion further down still unmounts.
  // As a local it goes before the fixture's temporary folder does; the lazy unmount is the
  // fallback for a mount that is still busy.
  struct Unmount {
    std::string point;
    ~Unmount() {
      if (runCommand({"umount", point}).exitCode != 0) runCommand({"umount", "-l", point});
    }
  } unmount{point.string()};
  { std::ofstream(point / "notes.txt") << "kept"; }

  CommandResult attached = cli({"attach", point.string()});
  ASSERT_EQ(attached.exitCode, 0) << attached.output;
  // The attach output begins with the letter given to the drive.
  const std::string letter = attached.output.substr(0, 1);
  CommandResult wiped = cli({"wipe", letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
  EXPECT_EQ(wiped.exitCode, 1) << wiped.output;
  EXPECT_NE(wiped.output.find("Error: Cannot Format a RAM Disk: " + letter + ":\\ is a tmpfs RAM disk"),
            std::string::npos)
      << wiped.output;
  EXPECT_EQ(wiped.output.find("Drive In Use"), std::string::npos) << wiped.output;
  // The refusal has to come before the erasing job starts, since a fill would eat the RAM disk's
  // space even if the format never happened.
  EXPECT_EQ(wiped.output.find("Start erasing disk"), std::string::npos) << wiped.output;
  EXPECT_TRUE(std::filesystem::exists(point / "notes.txt"));
  EXPECT_EQ(cli({"detach", letter}).exitCode, 0);
}

// An empty image holds no file system a quick format could keep: the format
// is a full one, and the log and the report say why.
TEST_F(CliFixture, QuickWipeOfAnEmptyImageSaysWhyItFormatsFully) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  image_ = (temp_.path() / "empty.img").string();
  makeSparseFile(image_, 40u << 20);
  const std::string letter = attachImage(image_);
  ASSERT_FALSE(letter.empty());
  const std::string report = (temp_.path() / "empty.json").string();
  CommandResult run = cli({"wipe", letter, "--fs", "FAT32", "--pattern", "0", "--quick", "--yes", "--report", report});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const auto lines = splitLines(run.output);
  const std::string d = letter + ":\\";
  const auto why = std::find(lines.begin(), lines.end(),
                             d + " Full Format Instead of Quick: the drive holds no file system to keep");
  const auto zeros = std::find(lines.begin(), lines.end(), "Writing zeros over " + d);
  ASSERT_NE(why, lines.end()) << run.output;
  ASSERT_NE(zeros, lines.end()) << run.output;
  EXPECT_LT(why, zeros) << run.output;
  const std::string json = readTextFile(report);
  EXPECT_NE(json.find("\"format\": \"full\","), std::string::npos) << json;
  EXPECT_NE(json.find("\"format_requested\": \"quick\","), std::string::npos) << json;
  EXPECT_NE(json.find("\"full_format_reason\": \"no_file_system\","), std::string::npos) << json;
}

}  // namespace
}  // namespace nullvane::test
