// Which file services a drive gets, and the free space of unmounted images
// as the offline backends count it, compared with mtools and ntfsprogs.

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/system/drives.h"
#include "tests/integration/platform/platform_fixture.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using test::IsolatedDrives;
using test::TempDir;

// Counts the free space of each image twice, with the file system's own tool and with
// queryFreeSpace on the attached drive, and wants the same number of bytes from both.
TEST(VolumeFiles, FreeSpaceOfUnmountedImagesMatchesTheFileSystemTools) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mdir");
  NULLVANE_REQUIRE_TOOL("ntfscluster");
  TempDir images;
  IsolatedDrives drives;
  // fatBits chooses the path through the loop: non-zero formats with mkfs.fat and counts with
  // mdir, 0 formats with mkntfs and counts with ntfscluster.
  struct Case {
    const char* what;
    int fatBits;  // 0 for NTFS
    int megabytes;
  } cases[] = {{"FAT12", 12, 4}, {"FAT16", 16, 32}, {"FAT32", 32, 64}, {"NTFS", 0, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    const std::string name = std::string(c.what) + ".img";
    const fs::path image = c.fatBits ? test::makeFatImage(images, name, c.fatBits, c.megabytes, "FREE", "0000F00D", &log)
                                     : test::makeNtfsImage(images, name, c.megabytes, "FREE", &log);
    ASSERT_FALSE(image.empty()) << log;
    // The reference is taken before the image is attached, so nothing the drive table does can
    // influence it.
    const auto expected = c.fatBits ? test::fatFreeBytesByMtools(image.string())
                                    : test::ntfsFreeBytesByNtfscluster(image.string());
    ASSERT_TRUE(expected.has_value());

    std::string error;
    const char letter = drives.table.attachImage(image.string(), 0, ImageKind::Fixed, &error);
    ASSERT_NE(letter, 0) << error;
    // Taken after attaching and right before the query, so a difference can only come from the
    // query itself.
    const auto before = test::readFileBytes(image);
    const auto space = queryFreeSpace(*drives.table.find(letter));
    ASSERT_TRUE(space.has_value());
    EXPECT_TRUE(test::readFileBytes(image) == before) << "asking for the free space changed the volume";
    EXPECT_EQ(space->totalFree, *expected);
    // An image has no quota or reserve that would leave the caller with less than all the free
    // space.
    EXPECT_EQ(space->availableToCaller, space->totalFree);
    EXPECT_GE(space->totalBytes, space->totalFree);
    // The total may stay below the image size, since file system structures can take room, but it
    // can never pass it: 4 megabytes allow at most 4194304 bytes.
    EXPECT_LE(space->totalBytes, static_cast<int64_t>(c.megabytes) << 20);
  }
}

// Writes the same directory and file to a FAT and an NTFS drive through one access object, then
// looks for them in the images with mdir and ntfsls, which share no code with the backends.
TEST(VolumeFiles, TheRightBackendWritesToTheImage) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mdir");
  NULLVANE_REQUIRE_TOOL("ntfsls");
  TempDir images;
  IsolatedDrives drives;
  // Made while the table is still empty; the letters attached below must be found all the same, so
  // lookups have to follow the table's current state.
  SystemVolumeAccess access(drives.table);
  std::string log;
  const fs::path fat = test::makeFatImage(images, "fat.img", 16, 32, "", "0000BEEF", &log);
  const fs::path ntfs = test::makeNtfsImage(images, "ntfs.img", 16, "", &log);
  ASSERT_FALSE(fat.empty() || ntfs.empty()) << log;
  std::string error;
  const char fatLetter = drives.table.attachImage(fat.string(), 0, ImageKind::Removable, &error);
  ASSERT_NE(fatLetter, 0) << error;
  const char ntfsLetter = drives.table.attachImage(ntfs.string(), 0, ImageKind::Fixed, &error);
  ASSERT_NE(ntfsLetter, 0) << error;
  const std::string fatRoot = std::string(1, fatLetter) + ":\\";
  const std::string ntfsRoot = std::string(1, ntfsLetter) + ":\\";
  EXPECT_EQ(access.driveType(fatRoot), DriveType::Removable);
  // Turns the letter into lower case, 'E' into 'e' for example: a root must be recognised in
  // either case.
  EXPECT_EQ(access.driveType(std::string(1, static_cast<char>(ntfsLetter - 'A' + 'a')) + ":\\"), DriveType::Fixed);

  // `file` and `files` end with each pass, so both volumes are released before the tools open the
  // images.
  for (const std::string& root : {fatRoot, ntfsRoot}) {
    SCOPED_TRACE(root);
    auto files = access.openFiles(root, &error);
    ASSERT_TRUE(files) << error;
    ASSERT_TRUE(files->createDirectory("PROOFDIR"));
    auto file = files->createFile("PROOFDIR/PROOF.TXT");
    ASSERT_TRUE(file);
    const std::string text = "written through the platform layer";
    // The return value is the number of bytes written, 34 for this text; a short write would give
    // less.
    EXPECT_EQ(file->writeAt(0, text.data(), text.size()), static_cast<int64_t>(text.size()));
    EXPECT_TRUE(file->close());
    EXPECT_TRUE(files->flush());
  }
  // Each file system's own tools find what the chosen backend wrote.
  {
    // The block ends the variable's life before ntfsls runs, and mdir gets it without touching the
    // rest of the test.
    test::ScopedEnv quiet("MTOOLS_SKIP_CHECK", "1");
    const auto listing = test::runCommand({"mdir", "-i", fat.string(), "::PROOFDIR"});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    // mdir prints name and extension in separate columns, so "PROOF.TXT" in one piece would not be
    // found.
    EXPECT_NE(listing.output.find("PROOF"), std::string::npos) << listing.output;
  }
  const auto listing = test::runCommand({"ntfsls", "-f", ntfs.string(), "-p", "/PROOFDIR"});
  EXPECT_EQ(listing.exitCode, 0) << listing.output;
  EXPECT_NE(listing.output.find("PROOF.TXT"), std::string::npos) << listing.output;
}

// Goes through the ways a root can fail to open: malformed, unknown letter, unformatted image,
// vanished image and, where the tool exists, a file system that cannot be written offline. Each
// must give a null result and its own reason.
TEST(VolumeFiles, VolumesWithoutAUsableFileSystemGetAReason) {
  TempDir images;
  IsolatedDrives drives;
  SystemVolumeAccess access(drives.table);
  const fs::path blank = images / "blank.img";
  test::makeSparseFile(blank, 4 << 20);
  const fs::path gone = images / "gone.img";
  test::makeSparseFile(gone, 1 << 20);
  std::string error;
  const char blankLetter = drives.table.attachImage(blank.string(), 0, ImageKind::Fixed, &error);
  ASSERT_NE(blankLetter, 0) << error;
  const char goneLetter = drives.table.attachImage(gone.string(), 0, ImageKind::Fixed, &error);
  ASSERT_NE(goneLetter, 0) << error;
  // Removed only after attaching, so the letter stays in the table while the image behind it is
  // gone.
  fs::remove(gone);
  char unused = 0;
  // Searched after both images are attached, so neither of them can take this letter any more.
  for (char l = 'Z'; l >= 'D' && !unused; --l) {
    if (!drives.table.find(l)) unused = l;
  }
  ASSERT_NE(unused, 0);
  const std::string blankRoot = std::string(1, blankLetter) + ":\\";
  const std::string goneRoot = std::string(1, goneLetter) + ":\\";
  const std::string unusedRoot = std::string(1, unused) + ":\\";

  struct Case {
    const char* what;
    std::string root;
    std::string expected;
  } cases[] = {
      {"no colon", std::string(1, blankLetter), "is not a drive root"},
      {"not a letter", "1:\\", "is not a drive root"},
      {"empty", "", "is not a drive root"},
      {"unknown letter", unusedRoot, "There is no drive " + std::string(1, unused) + ":"},
      {"unformatted", blankRoot, "holds no file system"},
      {"vanished", goneRoot, "is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, or the message of an earlier one could satisfy the search below.
    error.clear();
    EXPECT_EQ(access.openFiles(c.root, &error), nullptr);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // A malformed root and a letter not in the table both give NoRootDir; an attached letter whose
  // image vanished is still a drive, of type Unknown.
  EXPECT_EQ(access.driveType(std::string(1, blankLetter)), DriveType::NoRootDir);
  EXPECT_EQ(access.driveType(unusedRoot), DriveType::NoRootDir);
  EXPECT_EQ(access.driveType(goneRoot), DriveType::Unknown);
  // find may be dereferenced here because both letters are still attached, even the one without an
  // image.
  EXPECT_FALSE(queryFreeSpace(*drives.table.find(blankLetter)));
  EXPECT_FALSE(queryFreeSpace(*drives.table.find(goneLetter)));

  // Optional part: without mkfs.ext4 the checks above still count and the test ends here.
  if (test::toolAvailable("mkfs.ext4")) {
    const fs::path ext4 = images / "ext4.img";
    test::makeSparseFile(ext4, 8 << 20);
    ASSERT_EQ(test::runCommand({"mkfs.ext4", "-q", "-F", ext4.string()}).exitCode, 0);
    const char ext4Letter = drives.table.attachImage(ext4.string(), 0, ImageKind::Fixed, &error);
    ASSERT_NE(ext4Letter, 0) << error;
    EXPECT_EQ(access.openFiles(std::string(1, ext4Letter) + ":\\", &error), nullptr);
    EXPECT_NE(error.find("ext4 file system, which can only be written while it is mounted"), std::string::npos) << error;
    // Recognising a file system is separate from serving it: the name is reported although opening
    // files and asking for free space are refused.
    const auto info = queryVolumeInformation(*drives.table.find(ext4Letter));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSystemName, "ext4");
    EXPECT_FALSE(queryFreeSpace(*drives.table.find(ext4Letter)));
  }
}

}  // namespace
}  // namespace nullvane
