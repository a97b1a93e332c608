// Real formats of image drives through the drive table and the format
// library, each result checked by the file system's own check tool and by
// blkid: FAT12 on a floppy image, FAT16, FAT32 and NTFS, quick and full.

#include <gtest/gtest.h>

#include "format/fmifs_loader.h"
#include "tests/integration/format/format_fixture.h"

namespace nullvane::test {
namespace {

// One row of the format matrix: the image to build, the format to ask for, and what the service
// and blkid must report afterwards. The same row drives both the old file system put on beforehand
// and the expectations, so a quick row stays quick only because both use serviceName.
struct RealFormatCase {
  const char* name;
  uint64_t size;
  ImageKind kind;
  TFormatFileSys fs;
  bool quick;
  const char* serviceName;  // "FAT", "FAT32", "NTFS"
  const char* blkidType;
  const char* version;  // blkid VERSION, empty for NTFS
  // Passes the root with a small drive letter, while the messages are still expected with the
  // capital one.
  bool lowerCaseRoot;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a raw
// dump of the struct's bytes.
void PrintTo(const RealFormatCase& c, std::ostream* os) { *os << c.name; }


class RealFormatTest : public FormatFixture, public ::testing::WithParamInterface<RealFormatCase> {};

TEST_P(RealFormatTest, FormatsChecksCleanAndIsLabelledBlankDisk) {
  const auto& c = GetParam();
  NULLVANE_REQUIRE_TOOL(c.fs == ffNTFS ? "mkntfs" : "mkfs.fat");
  NULLVANE_REQUIRE_TOOL(c.fs == ffNTFS ? "ntfsfix" : "fsck.fat");
  NULLVANE_REQUIRE_TOOL("blkid");
  auto image = makeImage("drive.img", c.size);
  // An old file system of the same kind keeps a quick format quick.
  preformat(image, c.serviceName);
  // Past every structure the tools write, in what is data space for them.
  const uint64_t markerAt = c.size / 4 * 3 + 4096;
  writeMarker(image, markerAt);
  // Attached only after the old file system and the marker are in the file, so the service meets a
  // drive that already has both.
  const char letter = attach(image.string(), c.kind);
  ASSERT_NE(letter, 0);
  // Letters below C, that is A and B, must go to floppy images and to no other kind; the media
  // argument of FormatDisk below is chosen by the same test.
  EXPECT_EQ(letter < 'C', c.kind == ImageKind::Floppy);
  const std::string root = rootOf(letter);

  // Start from empty lists, since the last message and the exact list of phases are compared
  // below.
  infos.clear();
  phases.clear();
  std::string given = root;
  if (c.lowerCaseRoot) given[0] = static_cast<char>(given[0] - 'A' + 'a');
  const bool ok = service->FormatDisk(given, letter < 'C' ? fmFloppy : fmHardDisk, c.fs, "Blank Disk", c.quick, 0);
  ASSERT_TRUE(ok) << eventsText();

  EXPECT_TRUE(sawInfo(root + " Checking Existing Drive Format")) << eventsText();
  EXPECT_TRUE(sawInfo(root + " Volume Label: OLD, File System: " + c.serviceName)) << eventsText();
  EXPECT_TRUE(sawInfo("Format Disk: Structure Created OK")) << eventsText();
  EXPECT_TRUE(sawInfo("Format Disk: Finished OK")) << eventsText();
  EXPECT_TRUE(sawInfo(root + " Volume Label: BLANK DISK, File System: " + c.serviceName)) << eventsText();
  ASSERT_FALSE(infos.empty());
  // rfind with position 0 is a starts-with test. Both assertions must hold before the number is
  // cut out: back() needs a message, and stoll throws when no digits follow the prefix.
  const std::string spacePrefix = root + " New Volume Space: ";
  ASSERT_EQ(infos.back().rfind(spacePrefix, 0), 0u) << infos.back();
  const long long space = std::stoll(infos.back().substr(spacePrefix.size()));
  EXPECT_GT(space, 0);
  EXPECT_LT(space, static_cast<long long>(c.size));

  EXPECT_EQ(sawProgress(), !c.quick) << "a full format reports its zeroing";
  // The steps as values: the zeros of a full format, then the file system.
  const std::vector<FormatPhase> steps = c.quick ? std::vector{FormatPhase::Structure}
                                                 : std::vector{FormatPhase::Zeroing, FormatPhase::Structure};
  EXPECT_EQ(phases, steps) << eventsText();
  if (!c.quick) {
    EXPECT_EQ(percents.back(), 100);
    // Repeated values pass, so 0, 50, 50, 100 is fine, but a step backwards is not.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  }
  EXPECT_EQ(hasMarker(image, markerAt), c.quick) << "a full format overwrites everything, a quick one only structures";

  EXPECT_EQ(blkidValue(image, "TYPE"), c.blkidType);
  EXPECT_EQ(blkidValue(image, "LABEL"), "BLANK DISK");
  // blkid gives vfat for FAT12, FAT16 and FAT32 alike, so only VERSION shows which width was made.
  if (*c.version) {
    EXPECT_EQ(blkidValue(image, "VERSION"), c.version);
  }
  auto check = checkFileSystem(image, c.blkidType);
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

// ffFAT leaves the width to the volume size: 1474560 bytes must give FAT12 and 64 MiB FAT16, both
// named "FAT" by the service. The names become part of the test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Images, RealFormatTest,
    ::testing::Values(
        RealFormatCase{"Fat12FloppyQuick", 1474560, ImageKind::Floppy, ffFAT, true, "FAT", "vfat", "FAT12", true},
        RealFormatCase{"Fat12FloppyFull", 1474560, ImageKind::Floppy, ffFAT, false, "FAT", "vfat", "FAT12", false},
        RealFormatCase{"Fat16Quick", 64 * kMiB, ImageKind::Fixed, ffFAT, true, "FAT", "vfat", "FAT16", true},
        RealFormatCase{"Fat16Full", 64 * kMiB, ImageKind::Removable, ffFAT, false, "FAT", "vfat", "FAT16", false},
        RealFormatCase{"Fat32Quick", 256 * kMiB, ImageKind::Fixed, ffFAT32, true, "FAT32", "vfat", "FAT32", false},
        RealFormatCase{"Fat32Full", 256 * kMiB, ImageKind::Fixed, ffFAT32, false, "FAT32", "vfat", "FAT32", false},
        RealFormatCase{"NtfsQuick", 256 * kMiB, ImageKind::Fixed, ffNTFS, true, "NTFS", "ntfs", "", false},
        RealFormatCase{"NtfsFull", 256 * kMiB, ImageKind::Fixed, ffNTFS, false, "NTFS", "ntfs", "", false}),
    [](const auto& param) { return std::string(param.param.name); });

// A quick format is requested, but the volume holds FAT32 and NTFS is wanted, so the service must
// zero it first. Progress reports and the lost marker both prove that.
TEST_F(FormatFixture, AnotherFileSystemTurnsAQuickFormatIntoAFullOne) {
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  auto image = makeImage("fat32.img", 64 * kMiB);
  preformat(image, "FAT32");
  // Same place as in the matrix test: three quarters of 64 MiB is 48 MiB, plus 4096.
  const uint64_t markerAt = 48 * kMiB + 4096;
  writeMarker(image, markerAt);
  const char letter = attach(image.string());
  ASSERT_TRUE(format(letter, ffNTFS, /*quick=*/true)) << eventsText();
  EXPECT_TRUE(sawInfo(rootOf(letter) + " Volume Label: OLD, File System: FAT32")) << eventsText();
  EXPECT_TRUE(sawProgress());
  EXPECT_FALSE(hasMarker(image, markerAt)) << "the volume was zeroed";
  EXPECT_EQ(blkidValue(image, "TYPE"), "ntfs");
  EXPECT_TRUE(sawInfo(rootOf(letter) + " Volume Label: BLANK DISK, File System: NTFS")) << eventsText();
}

TEST_F(FormatFixture, AnUnformattedImageIsFormattedInFull) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  auto image = makeImage("blank.img", 16 * kMiB);
  const char letter = attach(image.string());
  // Quick is requested here too, but with no file system to recognise the service must fall back
  // to zeroing, which the progress check confirms.
  ASSERT_TRUE(format(letter, ffFAT, /*quick=*/true)) << eventsText();
  EXPECT_EQ(infos.front(), rootOf(letter) + " Appears to be Unformatted or No Drive");
  EXPECT_TRUE(sawProgress());
  EXPECT_EQ(blkidValue(image, "VERSION"), "FAT16");
}

// The service as the main window makes it: the process's library and drive table.
TEST_F(FormatFixture, TheDefaultServiceFormatsThroughTheSystemDriveTable) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  auto image = makeImage("stick.img", 48 * kMiB);
  const char letter = attach(image.string(), ImageKind::Removable);
  TFmtChkDsk windowService;
  std::vector<std::string> seen;
  // The messages are collected by reference and read as soon as FormatDisk returns, so they must
  // all be delivered during the call.
  windowService.onInfoEvent = [&](const std::string& text, bool&) { seen.push_back(text); };
  ASSERT_TRUE(windowService.FormatDisk(rootOf(letter), fmHardDisk, ffFAT32, "Blank Disk", false, 0))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back().rfind(rootOf(letter) + " New Volume Space: ", 0), 0u);
  EXPECT_EQ(blkidValue(image, "VERSION"), "FAT32");
}

}  // namespace
}  // namespace nullvane::test
