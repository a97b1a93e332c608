// One wipe command over several drives: each drive erased by a wipe of its
// own, one report of all of them, a stop that reaches every one, a failing
// drive named in the summary, drives named twice refused before anything is
// written, and --jobs 1 wiping one drive after the other.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text as written: pdftotext gives "fi", "fl", ... as the font's
// ligatures, which a temporary folder's name may hold.
std::string withoutLigatures(std::string text) {
  const std::pair<const char*, const char*> ligatures[] = {{"\uFB00", "ff"}, {"\uFB01", "fi"}, {"\uFB02", "fl"},
                                                            {"\uFB03", "ffi"}, {"\uFB04", "ffl"}, {"\uFB05", "ft"},
                                                            {"\uFB06", "st"}};
  for (const auto& [ligature, letters] : ligatures) {
    for (size_t at; (at = text.find(ligature)) != std::string::npos;) text.replace(at, std::strlen(ligature), letters);
  }
  return text;
}

class CliWipeMany : public CliFixture {
 protected:
  struct Image {
    std::string path;
    std::string letter;
    std::string marker;
  };

  // A FAT32 image with an old file holding its own marker, attached.
  Image oldDrive(const std::string& name, int mib = 40) {
    Image image;
    image.path = (temp_.path() / name).string();
    image.marker = "OLD-DATA-OF-" + name;
    makeSparseFile(image.path, static_cast<uint64_t>(mib) << 20);
    EXPECT_EQ(runCommand({"mkfs.fat", "-F", "32", "-n", "OLD", image.path}).exitCode, 0);
    const fs::path file = temp_.path() / (name + ".txt");
    std::ofstream(file) << std::string(64 << 10, 'x') << image.marker;
    EXPECT_EQ(runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image.path, file.string(), "::/old.txt"}).exitCode,
              0);
    image.letter = attachImage(image.path);
    return image;
  }
  static bool holds(const Image& image, const std::string& text) {
    return findInFile(image.path, std::vector<uint8_t>(text.begin(), text.end())).has_value();
  }

  std::vector<std::string> wipeWords(const std::vector<std::string>& drives, const std::vector<std::string>& more) {
    std::vector<std::string> words = {"wipe"};
    words.insert(words.end(), drives.begin(), drives.end());
    words.insert(words.end(), {"--fs", "FAT32", "--quick"});
    words.insert(words.end(), more.begin(), more.end());
    return words;
  }
};

TEST_F(CliWipeMany, ThreeImagesAreErasedSideBySideWithOneReport) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  NULLVANE_REQUIRE_TOOL("python3");
  std::vector<Image> images = {oldDrive("one.img"), oldDrive("two.img"), oldDrive("three.img")};
  const fs::path report = temp_.path() / "all.json";
  // By path, by letter and by letter with its colon: every way a drive is named.
  const CommandResult run = cli(wipeWords({images[0].path, images[1].letter, images[2].letter + ":"},
                                          {"--pattern", "1", "--report", report.string(), "--yes"}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "3 of 3 drives erased.")) << run.output;
  for (const Image& image : images) {
    EXPECT_FALSE(holds(image, image.marker)) << image.path << " still holds its old data";
    // Each drive's lines carry its letter.
    EXPECT_TRUE(contains(run.output, " " + image.letter + ": Completed.")) << run.output;
    EXPECT_EQ(runCommand({"fsck.fat", "-n", image.path}).exitCode, 0);
  }
  EXPECT_EQ(jsonField(report, "report"), "wipes");
  EXPECT_EQ(jsonField(report, "summary/drives"), "3");
  EXPECT_EQ(jsonField(report, "summary/erased"), "3");
  EXPECT_EQ(jsonField(report, "summary/not_erased"), "[]");
  EXPECT_EQ(jsonField(report, "result"), "erased");
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string record = "drives/" + std::to_string(i) + "/";
    EXPECT_EQ(jsonField(report, record + "drive/source"), images[i].path);
    EXPECT_EQ(jsonField(report, record + "result"), "erased");
    EXPECT_EQ(jsonField(report, record + "wipe/pattern/index"), "1");
  }
}

// A PDF report of several drives: a page of all of them, then one per drive.
TEST_F(CliWipeMany, APdfReportHasAPageOfAllAndAPagePerDrive) {
  if (!NULLVANE_CLI_WRITES_PDF) GTEST_SKIP() << "this build writes no PDF reports";
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  NULLVANE_REQUIRE_TOOL("pdfinfo");
  NULLVANE_REQUIRE_TOOL("pdftotext");
  std::vector<Image> images = {oldDrive("a.img"), oldDrive("b.img")};
  const fs::path report = temp_.path() / "all.pdf";
  const CommandResult run =
      cli(wipeWords({images[0].path, images[1].path}, {"--pattern", "0", "--report", report.string(), "--yes"}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string info = runCommand({"pdfinfo", report.string()}).output;
  const size_t pages = info.find("Pages:");
  ASSERT_NE(pages, std::string::npos) << info;
  EXPECT_EQ(std::stoi(info.substr(pages + 6)), 3) << info;
  for (int page = 1; page <= 3; ++page) {
    const std::string text = withoutLigatures(
        runCommand({"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), report.string(), "-"}).output);
    if (page == 1) {
      EXPECT_TRUE(contains(text, "2 of 2")) << text;
      for (const Image& image : images) EXPECT_TRUE(contains(text, image.path)) << text;
    } else {
      // Each drive's own record, on a page of its own.
      EXPECT_TRUE(contains(text, images[static_cast<size_t>(page - 2)].path)) << text;
      EXPECT_TRUE(contains(text, "erased")) << text;
    }
  }
}

TEST_F(CliWipeMany, ADriveThatCannotBeWrittenIsNamedAndTheOthersAreErased) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  NULLVANE_REQUIRE_TOOL("python3");
  Image good = oldDrive("good.img");
  Image locked = oldDrive("locked.img");
  // Root writes through file modes; an immutable file stops even root.
  if (runningAsRoot()) {
    if (runCommand({"chattr", "+i", locked.path}).exitCode != 0) GTEST_SKIP() << "chattr +i is not supported here";
  } else {
    ASSERT_EQ(chmod(locked.path.c_str(), 0444), 0);
  }
  const std::string before = readTextFile(locked.path);
  const fs::path report = temp_.path() / "all.json";
  const CommandResult run =
      cli(wipeWords({good.path, locked.path}, {"--pattern", "0", "--report", report.string(), "--yes"}));
  if (runningAsRoot()) runCommand({"chattr", "-i", locked.path});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(contains(run.output, "1 of 2 drives erased.")) << run.output;
  EXPECT_TRUE(contains(run.output, "Not erased: " + locked.letter + ": " + locked.path)) << run.output;
  EXPECT_FALSE(holds(good, good.marker));
  EXPECT_EQ(readTextFile(locked.path), before);
  EXPECT_EQ(jsonField(report, "summary/erased"), "1");
  EXPECT_EQ(jsonField(report, "summary/not_erased/0/source"), locked.path);
  EXPECT_NE(jsonField(report, "summary/not_erased/0/result"), "erased");
  EXPECT_NE(jsonField(report, "summary/not_erased/0/reason"), "");
  EXPECT_EQ(jsonField(report, "result"), "not all erased");
}

// Two names of one drive are refused before anything is written, whichever
// two names they are.
struct TwiceCase {
  const char* name;
  bool firstByPath;
  bool secondByPath;
};

class CliWipeManyTwice : public CliWipeMany, public ::testing::WithParamInterface<TwiceCase> {};

TEST_P(CliWipeManyTwice, IsRefusedAndNothingIsWritten) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  Image image = oldDrive("twice.img");
  Image other = oldDrive("other.img");
  const std::string before = readTextFile(image.path);
  const std::string otherBefore = readTextFile(other.path);
  const TwiceCase& c = GetParam();
  const CommandResult run = cli(wipeWords({c.firstByPath ? image.path : image.letter, other.path,
                                           c.secondByPath ? image.path : image.letter + ":"},
                                          {"--pattern", "0", "--yes"}));
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_TRUE(contains(run.output, "are one drive")) << run.output;
  EXPECT_TRUE(contains(run.output, "Nothing was written.")) << run.output;
  EXPECT_FALSE(contains(run.output, "Starting Format Disk")) << run.output;
  EXPECT_EQ(readTextFile(image.path), before);
  EXPECT_EQ(readTextFile(other.path), otherBefore);
}

INSTANTIATE_TEST_SUITE_P(Names, CliWipeManyTwice,
                         ::testing::Values(TwiceCase{"PathAndLetter", true, false},
                                           TwiceCase{"LetterTwice", false, false},
                                           TwiceCase{"PathTwice", true, true}),
                         [](const ::testing::TestParamInfo<TwiceCase>& param) { return std::string(param.param.name); });

// A loop device and the image behind it are one drive too.
TEST_F(CliWipeMany, ALoopDeviceAndItsImageAreOneDrive) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  Image image = oldDrive("looped.img");
  LoopDevice loop(image.path);
  ASSERT_TRUE(loop.ok()) << loop.error();
  // The device named as a drive of its own, beside its image.
  const std::string loopLetter = attachImage(loop.device());
  ASSERT_FALSE(loopLetter.empty());
  const std::string before = readTextFile(image.path);
  const CommandResult run = cli(wipeWords({image.path, loopLetter}, {"--pattern", "0", "--yes"}));
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_TRUE(contains(run.output, "are one drive")) << run.output;
  EXPECT_EQ(readTextFile(image.path), before);
}

// With --jobs 1 the second drive's wipe begins only after the first has
// ended: its first line comes after the first drive's last.
TEST_F(CliWipeMany, JobsOneWipesOneDriveAfterTheOther) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  std::vector<Image> images = {oldDrive("first.img"), oldDrive("second.img")};
  const CommandResult run =
      cli(wipeWords({images[0].path, images[1].path}, {"--pattern", "0", "--jobs", "1", "--yes"}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> lines = splitLines(run.output);
  auto firstIndex = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, part); }) -
           lines.begin();
  };
  auto lastIndex = [&](const std::string& part) {
    auto it = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) { return contains(l, part); });
    return lines.rend() - it - 1;
  };
  const auto firstEnds = lastIndex(" " + images[0].letter + ": Completed.");
  const auto secondBegins = firstIndex(" " + images[1].letter + ": ");
  ASSERT_LT(firstEnds, static_cast<long>(lines.size())) << run.output;
  EXPECT_LT(firstEnds, secondBegins) << run.output;
  for (const Image& image : images) EXPECT_FALSE(holds(image, image.marker));
}

// Ctrl-C (SIGINT to the command) stops every running wipe, each removes its
// fill files, a drive still waiting for its turn is never started, and the
// exit status is 1.
TEST_F(CliWipeMany, AStopReachesEveryWipeAndStartsNoOther) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  NULLVANE_REQUIRE_TOOL("mdir");
  NULLVANE_REQUIRE_TOOL("python3");
  std::vector<Image> images = {oldDrive("a.img", 64), oldDrive("b.img", 64), oldDrive("c.img", 64)};
  const fs::path report = temp_.path() / "all.json";
  // 35 passes: long enough to be running when the stop comes.
  SpawnedProcess run(cliArgv(wipeWords({images[0].path, images[1].path, images[2].path},
                                       {"--pattern", "6", "--jobs", "2", "--report", report.string(), "--yes"})));
  ASSERT_TRUE(run.started());
  // The stop comes once the first drive is erasing; the second has begun
  // by then (its wipe started with the first), the third waits its turn.
  std::vector<std::string> seen;
  std::string erasing;
  while (erasing.empty()) {
    const auto line = run.readLine(120000);
    ASSERT_TRUE(line) << "no wipe began erasing";
    seen.push_back(*line);
    for (size_t i = 0; i < 2; ++i) {
      if (contains(*line, " " + images[i].letter + ": Secure erasing disk ")) erasing = images[i].letter;
    }
    ASSERT_FALSE(contains(*line, " " + images[2].letter + ": ")) << "the third drive started beside two others";
  }
  run.sendSignal(SIGINT);
  std::vector<std::string> rest;
  EXPECT_EQ(run.wait(&rest), 1);
  seen.insert(seen.end(), rest.begin(), rest.end());
  std::string all;
  for (const std::string& line : seen) all += line + "\n";
  EXPECT_TRUE(contains(all, " " + erasing + ": Canceled.")) << all;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(contains(all, " " + images[i].letter + ": Completed.\n") &&
                 !contains(all, " " + images[i].letter + ": Canceled."))
        << images[i].letter << ": ran on after the stop\n" << all;
    EXPECT_NE(jsonField(report, "drives/" + std::to_string(i) + "/result"), "erased");
    const CommandResult listing = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-a", "-i", images[i].path, "::"});
    EXPECT_FALSE(contains(listing.output, "nullvane")) << "fill files left behind:\n" << listing.output;
  }
  EXPECT_FALSE(contains(all, " " + images[2].letter + ": Starting Format Disk")) << all;
  EXPECT_TRUE(holds(images[2], images[2].marker)) << "the drive waiting its turn was touched";
  EXPECT_TRUE(contains(all, "0 of 3 drives erased.")) << all;
  EXPECT_EQ(jsonField(report, "summary/erased"), "0");
  EXPECT_EQ(jsonField(report, "drives/2/result"), "not started");
}

}  // namespace
}  // namespace nullvane::test
