// Bad input on real image drives: labels a file system cannot take, labels
// full of shell syntax that it can, a root naming no drive, an image that
// cannot be written, a device that goes away while it is zeroed, a stop
// asked for during the zeroing. Each ends in an exception or a false result
// with a message, and nothing but the drive is touched.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fmifs/format_volume.h"
#include "platform/fmifs/tool_process.h"
#include "tests/integration/format/format_fixture.h"

namespace nullvane::test {
namespace {

struct LabelCase {
  const char* name;
  TFormatFileSys fs;
  std::string label;
  bool accepted;
  std::string expectedLabel;   // blkid LABEL when accepted
  std::string messagePart;     // in the library's line when refused
};
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }


class LabelInputTest : public FormatFixture, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(LabelInputTest, RefusedBeforeAnythingIsWrittenOrWrittenLiterally) {
  const auto& c = GetParam();
  NULLVANE_REQUIRE_TOOL(c.fs == ffNTFS ? "mkntfs" : "mkfs.fat");
  const char* serviceName = c.fs == ffNTFS ? "NTFS" : (c.fs == ffFAT ? "FAT" : "FAT32");
  auto image = makeImage("label.img", c.fs == ffFAT32 ? 64 * kMiB : 16 * kMiB);
  preformat(image, serviceName);
  const std::string digest = digestOf(image);
  const char letter = attach(image.string());
  // A full format: a refusal that came after the zeroing would show.
  const bool ok = format(letter, c.fs, /*quick=*/false, c.label);
  if (c.accepted) {
    ASSERT_TRUE(ok) << eventsText();
    EXPECT_EQ(blkidValue(image, "LABEL"), c.expectedLabel);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(sawInfoContaining(c.messagePart)) << eventsText();
    EXPECT_EQ(infos.back(), "Format Disk: Unable to Finish") << eventsText();
    EXPECT_FALSE(sawProgress());
    EXPECT_EQ(digestOf(image), digest) << "the image was written to";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Labels, LabelInputTest,
    ::testing::Values(
        LabelCase{"FatQuote", ffFAT, "A\"B", false, "", "FAT volume labels cannot hold"},
        LabelCase{"FatPipe", ffFAT32, "A|REBOOT", false, "", "contains '|'"},
        LabelCase{"FatSemicolon", ffFAT, "X;RM -RF", false, "", "contains ';'"},
        LabelCase{"FatNewline", ffFAT, "A\nB", false, "", "control characters"},
        LabelCase{"FatNonAscii", ffFAT, "DISQU\xc3\xa9", false, "", "other than ASCII"},
        LabelCase{"FatTooLong", ffFAT, "TWELVE CHARS", false, "", "at most 11 characters"},
        LabelCase{"NtfsNewline", ffNTFS, "Blank\nDisk", false, "", "control characters"},
        LabelCase{"NtfsTooLong", ffNTFS, std::string(33, 'x'), false, "", "at most 32 UTF-16 units"},
        // Shell syntax that the file system can hold reaches it unchanged (upper-cased).
        LabelCase{"FatShellSyntax", ffFAT, "$(X) `Y` &", true, "$(X) `Y` &", ""},
        // A label that looks like an option stays the label.
        LabelCase{"FatOptionLike", ffFAT, "-I -F 12", true, "-I -F 12", ""},
        LabelCase{"NtfsOptionLike", ffNTFS, "--help", true, "--HELP", ""},
        // NTFS holds Unicode labels; only ASCII letters are upper-cased.
        LabelCase{"NtfsUnicode", ffNTFS, "Blank \xc3\xa9 \xe2\x9c\x93", true, "BLANK \xc3\xa9 \xe2\x9c\x93", ""},
        LabelCase{"NtfsShellSyntax", ffNTFS, "$(rm -rf ~); 'a' \"b\" | c > d", true,
                  "$(RM -RF ~); 'A' \"B\" | C > D", ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(FormatFixture, AVolumeTooSmallForFat32IsRefusedBeforeItIsTouched) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  auto image = makeImage("small.img", 32 * kMiB);
  preformat(image, "FAT");
  const std::string digest = digestOf(image);
  const char letter = attach(image.string());
  EXPECT_FALSE(format(letter, ffFAT32, false));
  EXPECT_TRUE(sawInfoContaining("The volume is too small for FAT32")) << eventsText();
  EXPECT_EQ(infos.back(), "Format Disk: Unable to Finish");
  EXPECT_EQ(digestOf(image), digest);
}

TEST_F(FormatFixture, ARootNamingNoDriveEndsInAFailedFormat) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  // B: goes only to floppy drives, so no loop device another test attaches
  // meanwhile can take the letter between this check and the format.
  const char unused = 'B';
  if (table.find(unused)) GTEST_SKIP() << "this machine has a floppy drive B:";
  EXPECT_FALSE(format(unused, ffFAT, true));
  const std::string root = rootOf(unused);
  EXPECT_EQ(infos, (std::vector<std::string>{root + " Appears to be Unformatted or No Drive",
                                             root + " Full Format Instead of Quick: the drive holds no file system to keep",
                                             root + " Starting to Format Drive",
                                             "There is no drive " + root.substr(0, 2),
                                             "Format Disk: Unable to Finish"}));
}

// Keeps an image from being written: immutable for root (who ignores
// permissions), read-only permissions for anybody else.
class WriteProtection {
 public:
  explicit WriteProtection(std::filesystem::path path) : path_(std::move(path)) {
    if (runningAsRoot()) {
      ok_ = runCommand({"chattr", "+i", path_.string()}).exitCode == 0;
    } else {
      ok_ = ::chmod(path_.c_str(), 0444) == 0;
    }
  }
  ~WriteProtection() {
    if (runningAsRoot()) {
      runCommand({"chattr", "-i", path_.string()});
    } else {
      ::chmod(path_.c_str(), 0644);
    }
  }
  WriteProtection(const WriteProtection&) = delete;
  WriteProtection& operator=(const WriteProtection&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

TEST_F(FormatFixture, AnUnformattedImageThatCannotBeWrittenReportsInsufficientRights) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  if (runningAsRoot()) NULLVANE_REQUIRE_TOOL("chattr");
  auto image = makeImage("locked.img", 16 * kMiB);
  const char letter = attach(image.string());
  const std::string digest = digestOf(image);
  WriteProtection lock(image);
  if (!lock.ok()) GTEST_SKIP() << "the file system of the temporary directory cannot protect the image";
  EXPECT_FALSE(format(letter, ffFAT, false));
  EXPECT_TRUE(sawInfoContaining("No rights to write to " + rootOf(letter))) << eventsText();
  EXPECT_TRUE(sawInfo("Format Disk: Insufficient Rights")) << eventsText();
  EXPECT_EQ(infos.back(), "Format Disk: Unable to Finish");
  EXPECT_EQ(digestOf(image), digest);
}

// Which route the refusal takes depends on whether the old volume's size can
// be read without writing (then the in-use test refuses it, else the
// library does); either way nothing is written and the user is told why.
TEST_F(FormatFixture, AFormattedImageThatCannotBeWrittenIsLeftAlone) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  if (runningAsRoot()) NULLVANE_REQUIRE_TOOL("chattr");
  auto image = makeImage("locked.img", 16 * kMiB);
  preformat(image, "FAT");
  const char letter = attach(image.string());
  const std::string digest = digestOf(image);
  WriteProtection lock(image);
  if (!lock.ok()) GTEST_SKIP() << "the file system of the temporary directory cannot protect the image";
  bool formattedNow = false;
  std::string error;
  try {
    formattedNow = format(letter, ffFAT, true);
  } catch (const FmtChkException& e) {
    error = e.what();
  }
  EXPECT_FALSE(formattedNow);
  if (!error.empty()) {
    EXPECT_EQ(error, "Drive In Use: " + rootOf(letter));
    EXPECT_TRUE(sawInfoContaining("No rights to open " + rootOf(letter))) << eventsText();
  } else {
    EXPECT_TRUE(sawInfo("Format Disk: Insufficient Rights")) << eventsText();
  }
  EXPECT_EQ(digestOf(image), digest);
}

TEST_F(FormatFixture, AStopDuringTheZeroingEndsTheFormatUnfinished) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  auto image = makeImage("stop.img", 64 * kMiB);
  const char letter = attach(image.string());
  onProgress = [](int32_t p, bool& cancel) { cancel = p >= 1; };
  EXPECT_FALSE(format(letter, ffFAT, false));
  EXPECT_TRUE(sawInfoContaining("was stopped while writing zeros")) << eventsText();
  EXPECT_EQ(infos.back(), "Format Disk: Unable to Finish");
  EXPECT_LT(percents.back(), 100);
  EXPECT_EQ(blkidValue(image, "TYPE"), "") << "mkfs never ran";
}

TEST_F(FormatFixture, ADeviceThatVanishesDuringTheZeroingFailsWithAMessage) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("losetup");
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  auto image = makeImage("vanishing.img", 64 * kMiB);
  auto other = makeImage("bystander.img", 1 * kMiB);
  writeMarker(other, 4096);
  const std::string otherDigest = digestOf(other);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  const char letter = attach(loop.device());
  bool pulled = false;
  onProgress = [&](int32_t, bool&) {
    if (pulled) return;
    pulled = true;
    // The medium goes: the backing file shrinks to nothing and the loop
    // device is told its new size, so every further write fails.
    ASSERT_EQ(::truncate(image.c_str(), 0), 0);
    auto r = runCommand({"losetup", "--set-capacity", loop.device()});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  };
  EXPECT_FALSE(format(letter, ffFAT, false));
  EXPECT_TRUE(pulled);
  EXPECT_TRUE(sawInfoContaining("Writing zeros to " + rootOf(letter) + " failed at byte")) << eventsText();
  EXPECT_EQ(infos.back(), "Format Disk: Unable to Finish") << eventsText();
  EXPECT_EQ(digestOf(other), otherDigest);
}

// The library on its own, with its tools looked for in an empty directory.
TEST_F(FormatFixture, AMissingToolIsNamedWithItsPackageAndTheImageStaysAsItWas) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  auto image = makeImage("fat.img", 16 * kMiB);
  preformat(image, "FAT");
  const std::string digest = digestOf(image);
  const char letter = attach(image.string());
  TempDir noTools;
  fmifs::FmifsEnvironment env;
  env.toolDirs = {noTools.path().string()};
  env.findDrive = [this](const std::string& root) { return table.findRoot(root); };
  for (const char* fs : {"FAT", "FAT32", "NTFS"}) {
    libraryCallbacks().clear();
    fmifs::formatVolume(rootOf(letter).c_str(), 12, fs, "BLANK DISK", 0, 0, &recordLibraryCallback, env);
    const std::string package = std::string(fs) == "NTFS" ? "ntfs-3g" : "dosfstools";
    ASSERT_EQ(libraryCallbacks().size(), 2u);
    EXPECT_NE(libraryCallbacks()[0].find("install the Debian package " + package), std::string::npos) << libraryCallbacks()[0];
    EXPECT_EQ(libraryCallbacks()[1], "11:failed");
  }
  EXPECT_EQ(digestOf(image), digest);
}

}  // namespace
}  // namespace nullvane::test

namespace nullvane::test {
namespace {

// The format library checks what an image drive's path names itself, so a
// caller that skipped the check still never formats what replaced the image.
TEST_F(FormatFixture, AnImageReplacedByALinkToAnotherIsNotFormatted) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  auto image = makeImage("attached.img", 16 * kMiB);
  auto other = makeImage("other.img", 16 * kMiB);
  preformat(image, "FAT");
  preformat(other, "FAT");
  const char letter = attach(image.string());
  const std::string digest = digestOf(other);
  std::filesystem::rename(image, image.string() + ".kept");
  std::filesystem::create_symlink(other, image);
  bool formattedNow = false;
  try {
    formattedNow = format(letter, ffFAT, true);
  } catch (const FmtChkException&) {
  }
  EXPECT_FALSE(formattedNow);
  EXPECT_TRUE(sawInfoContaining(image.string() + " is no longer what was attached")) << eventsText();
  EXPECT_EQ(digestOf(other), digest) << "the other image was written to";
}

}  // namespace
}  // namespace nullvane::test
