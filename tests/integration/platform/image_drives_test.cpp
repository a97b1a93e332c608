// Image drives: image files made here, attached under letters, described by
// the platform layer and compared with what blkid and dd say of them.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/system/drives.h"
#include "platform/system/fs_names.h"
#include "platform/hive/hive.h"
#include "platform/core/mountinfo.h"
#include "platform/system/raw_disk.h"
#include "platform/system/system_snapshot.h"
#include "tests/integration/platform/platform_fixture.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;
using test::IsolatedDrives;
using test::TempDir;

// Returns the lower 32 bits of the serial, the part that the volume information reports for NTFS.
uint32_t ntfsSerialLowHalf(const fs::path& image) {
  // The 64-bit serial sits at byte 72 of the NTFS boot sector, little-endian.
  const auto bytes = test::readFileBytes(image);
  uint32_t low = 0;
  // Starting at byte 75 and going down to 72 puts the highest byte in first: bytes 78 56 34 12 on
  // disk give 0x12345678.
  for (int i = 3; i >= 0; --i) low = (low << 8) | bytes.at(72 + static_cast<size_t>(i));
  return low;
}

// One image to make and the facts expected of it once attached. fatBits decides which tool makes
// the image and which form of blkid's UUID it is compared with.
struct ImageCase {
  const char* what;
  int fatBits;  // 0 for NTFS
  int megabytes;
  const char* label;
  ImageKind kind;
  const char* fileSystemName;
  DriveType type;
};

// Both Floppy and Removable images must report DriveType::Removable. FAT12 and FAT16 share the
// name "FAT", while FAT32 has a name of its own.
const ImageCase kImages[] = {
    {"FAT12 floppy", 12, 2, "FLOPPY", ImageKind::Floppy, "FAT", DriveType::Removable},
    {"FAT16 stick", 16, 32, "STICK16", ImageKind::Removable, "FAT", DriveType::Removable},
    {"FAT32 fixed", 32, 64, "", ImageKind::Fixed, "FAT32", DriveType::Fixed},
    {"NTFS fixed", 0, 16, "NtfsLabel", ImageKind::Fixed, "NTFS", DriveType::Fixed},
};

// Attaches the images one after another to the same table without detaching any, so each later one
// must get a letter beside the earlier ones. What the table and the volume query report is then
// checked against the row, the file itself and blkid.
TEST(ImageDrives, AttachedImagesReportTheirFactsAsBlkidSeesThem) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("blkid");
  TempDir images;
  IsolatedDrives drives;
  int index = 0;
  for (const auto& c : kImages) {
    SCOPED_TRACE(c.what);
    std::string log;
    // The index goes up here, after it is used in the name: the first image is image0.img, but its
    // volume ID is 1234ABC1. The ID is built again further down from the same index, so nothing in
    // between may change it. With seven fixed digits, an index of 10 or more would no longer fit
    // the eight hex digits of a 32-bit ID.
    const std::string name = "image" + std::to_string(index++) + ".img";
    const fs::path image = c.fatBits ? test::makeFatImage(images, name, c.fatBits, c.megabytes, c.label, "1234ABC" + std::to_string(index), &log)
                                     : test::makeNtfsImage(images, name, c.megabytes, c.label, &log);
    ASSERT_FALSE(image.empty()) << log;

    std::string error;
    // Letter 0 leaves the choice to the table.
    const char letter = drives.table.attachImage(image.string(), 0, c.kind, &error);
    ASSERT_NE(letter, 0) << error;
    if (c.kind == ImageKind::Floppy) {
      EXPECT_TRUE(letter == 'A' || letter == 'B');
    } else {
      // A chosen letter for anything but a floppy starts at D, since A and B are for floppies and
      // C for the system volume.
      EXPECT_GE(letter, 'D');
    }
    const auto drive = drives.table.find(letter);
    ASSERT_TRUE(drive.has_value());
    EXPECT_EQ(drive->letter, letter);
    EXPECT_TRUE(drive->image);
    EXPECT_EQ(drive->floppy, c.kind == ImageKind::Floppy);
    // The table keeps the resolved path, so the expected one must be made canonical too, or a link
    // in the path to the temporary directory would make them differ.
    EXPECT_EQ(drive->source, fs::canonical(image).string());
    EXPECT_TRUE(drive->mountPoint.empty());
    // The drive entry uses the one name "vfat" for each FAT width; the volume information below is
    // what tells FAT from FAT32.
    EXPECT_EQ(drive->fsType, c.fatBits ? "vfat" : "ntfs");
    EXPECT_EQ(drive->sizeBytes, static_cast<uint64_t>(c.megabytes) << 20);
    EXPECT_FALSE(drive->systemVolume);
    EXPECT_EQ(drive->type, c.type);
    EXPECT_EQ(queryDriveType(*drive), c.type);
    // A root may be given with or without the trailing backslash, and in either case: "D:\" and
    // "d:" must find the same drive.
    EXPECT_EQ(drives.table.findRoot(std::string(1, letter) + ":\\")->source, drive->source);
    EXPECT_EQ(drives.table.findRoot(std::string(1, static_cast<char>(letter - 'A' + 'a')) + ":")->letter, letter);

    const auto info = queryVolumeInformation(*drive);
    ASSERT_TRUE(info.has_value());
    const auto blkid = test::blkidExport(image.string());
    // blkid's output may have no LABEL entry, and at() would throw then, so a missing entry is
    // taken as no label.
    EXPECT_EQ(info->label, blkid.count("LABEL") ? blkid.at("LABEL") : std::string());
    EXPECT_EQ(info->label, c.label);
    EXPECT_EQ(info->fileSystemName, c.fileSystemName);
    if (c.fatBits) {
      // The volume ID we gave mkfs.fat, and blkid's "XXXX-XXXX" of it.
      const uint32_t expected = static_cast<uint32_t>(std::stoul("1234ABC" + std::to_string(index), nullptr, 16));
      EXPECT_EQ(info->serial, expected);
      char text[16];
      // The upper and lower 16 bits are printed apart: 0x1234ABC1 becomes "1234-ABC1".
      std::snprintf(text, sizeof text, "%04X-%04X", expected >> 16, expected & 0xFFFF);
      EXPECT_EQ(blkid.at("UUID"), text);
      EXPECT_EQ(blkid.at("VERSION"), "FAT" + std::to_string(c.fatBits));
    } else {
      EXPECT_EQ(info->serial, ntfsSerialLowHalf(image));
      char text[16];
      // The zero padding matters: a serial with a small top byte must still give eight digits to
      // match the text cut from the UUID.
      std::snprintf(text, sizeof text, "%08X", info->serial);
      const std::string uuid = blkid.at("UUID");
      ASSERT_EQ(uuid.size(), 16u);
      // The UUID has the whole 64-bit serial with its highest digits first, so the last eight are
      // the low half: 0123456789ABCDEF ends in 89ABCDEF.
      EXPECT_EQ(uuid.substr(8), text);
    }
  }
}

// Reads the first sector through RawDisk, using the source path that the table gave, and compares
// it byte for byte with what dd reads from the same path.
TEST(ImageDrives, RawReadOfSectorZeroMatchesDd) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("dd");
  TempDir images;
  IsolatedDrives drives;
  std::string log;
  const fs::path image = test::makeFatImage(images, "boot.img", 16, 32, "BOOT", "0BADF00D", &log);
  ASSERT_FALSE(image.empty()) << log;
  std::string error;
  const char letter = drives.table.attachImage(image.string(), 0, ImageKind::Removable, &error);
  ASSERT_NE(letter, 0) << error;
  const auto drive = drives.table.find(letter);
  ASSERT_TRUE(drive);

  auto disk = RawDisk::open(drive->source, &error);
  ASSERT_TRUE(disk) << error;
  EXPECT_EQ(disk->sectorSize(), 512u);
  EXPECT_EQ(disk->sizeBytes(), drive->sizeBytes);
  std::string sector(512, '\0');
  ASSERT_TRUE(disk->readAt(0, sector.data(), sector.size(), &error)) << error;
  EXPECT_EQ(sector, test::ddHead(drive->source, 512));
  // The boot signature shows that both readers got a real boot sector and not the same blank
  // bytes. The casts are needed because a signed char holding 0xAA would compare as a negative
  // number.
  EXPECT_EQ(static_cast<unsigned char>(sector[510]), 0x55);
  EXPECT_EQ(static_cast<unsigned char>(sector[511]), 0xAA);
}

// Three registries and tables follow one another over the same hive path. Each earlier pair is
// destroyed at the end of its block, so what a later pair knows must come from the saved file.
TEST(ImageDrives, LettersAndAttachmentsPersistUntilDetached) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  TempDir images;
  TempDir config;
  // This must come before the first defaultPath() call, so that the hive lands in the temporary
  // directory and not among the user's own settings.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  std::string log;
  const fs::path first = test::makeFatImage(images, "first.img", 12, 2, "ONE", "11111111", &log);
  const fs::path second = test::makeFatImage(images, "second.img", 12, 2, "TWO", "22222222", &log);
  ASSERT_FALSE(first.empty() || second.empty()) << log;
  char secondLetter = 0;
  char x = 0;  // the letter asked for, in lower case
  {
    HiveRegistry hive(HiveRegistry::defaultPath());
    DriveTable table(hive);
    std::string error;
    x = test::lastFreeLetter(table);
    ASSERT_NE(x, 0);
    // The letter is asked for in lower case, but the table must answer with the upper-case one:
    // for 'Z', 90 - 65 + 97 gives 122, which is 'z'.
    ASSERT_EQ(table.attachImage(first.string(), static_cast<char>(x - 'A' + 'a'), ImageKind::Removable, &error), x)
        << error;
    secondLetter = table.attachImage(second.string(), 0, ImageKind::Fixed, &error);
    ASSERT_NE(secondLetter, 0) << error;
  }
  {
    HiveRegistry hive(HiveRegistry::defaultPath());
    // A load error here would mean that the first registry saved a file which the second cannot
    // read.
    EXPECT_FALSE(hive.takeLoadError().has_value());
    DriveTable table(hive);
    const auto firstDrive = table.find(x);
    ASSERT_TRUE(firstDrive);
    EXPECT_EQ(firstDrive->source, fs::canonical(first).string());
    EXPECT_EQ(firstDrive->type, DriveType::Removable);
    const auto other = table.find(secondLetter);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->source, fs::canonical(second).string());
    EXPECT_EQ(other->type, DriveType::Fixed);

    std::string error;
    ASSERT_TRUE(table.detachImage(static_cast<char>(x - 'A' + 'a'), &error)) << error;
    // Only an image under this letter counts as a failure, since a volume of the host could have
    // taken the letter meanwhile. The first find guards the second from being dereferenced when it
    // is empty.
    EXPECT_FALSE(table.find(x) && table.find(x)->image);
    // Detaching twice must fail with a reason instead of passing as already done.
    EXPECT_FALSE(table.detachImage(x, &error));
    EXPECT_NE(error.find("not an attached image"), std::string::npos) << error;
  }
  HiveRegistry hive(HiveRegistry::defaultPath());
  DriveTable table(hive);
  EXPECT_FALSE(table.find(x) && table.find(x)->image) << "a detached image came back";
  EXPECT_TRUE(table.find(secondLetter));
  // The drives are in letter order.
  const auto all = table.drives();
  // The comparison lets equal neighbours pass, so this proves the order but not that letters are
  // unique; ListingTheHostTableOnlyReads checks that.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; }));
}

// A letter stays with its image after a detach; the next image takes
// another, the first one attached again gets its own back, and only when no
// letter is left does the record unused the longest give way, saying so.
TEST(ImageDrives, ALetterStaysWithItsImageAfterADetach) {
  TempDir images;
  TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  // Only the images this test attaches: other programs' loop devices coming
  // and going on this machine would take letters of their own meanwhile.
  HiveRegistry hive(HiveRegistry::defaultPath());
  SystemPaths paths;
  // With no mount table to read, the table lists no volumes of the host.
  paths.mountInfo = (images / "no-such-mountinfo").string();
  DriveTable table(hive, paths);
  const std::string first = (images.path() / "first.img").string();
  const std::string second = (images.path() / "second.img").string();
  const std::string third = (images.path() / "third.img").string();
  for (const auto& path : {first, second, third}) test::makeSparseFile(path, 1 << 20);
  std::string error;
  const char firstLetter = table.attachImage(first, 0, ImageKind::Fixed, &error);
  ASSERT_NE(firstLetter, 0) << error;
  ASSERT_TRUE(table.detachImage(firstLetter, &error)) << error;
  const char secondLetter = table.attachImage(second, 0, ImageKind::Fixed, &error);
  ASSERT_NE(secondLetter, 0) << error;
  EXPECT_NE(secondLetter, firstLetter) << "the detached image's letter went to the next image";
  // The second image is still attached, so the first gets its letter back because of the record
  // kept for it, not because it is the only one free.
  EXPECT_EQ(table.attachImage(first, 0, ImageKind::Fixed, &error), firstLetter) << error;
  // Letters were still free up to here, so no record had to give way and there is nothing to tell.
  EXPECT_TRUE(table.takeNotices().empty());

  // Every other free letter now stands for an absent volume; one of them
  // was used the longest ago.
  char oldest = 0;
  // Letters in use are skipped, which leaves the two attached images alone. The times grow with
  // the letter, from 2068 for 'D' to 2090 for 'Z', so at first the lowest free letter is the one
  // unused the longest.
  for (char l = 'D'; l <= 'Z'; ++l) {
    if (table.find(l)) continue;
    const std::string name(1, l);
    ASSERT_TRUE(hive.writeString("Software\\Nullvane\\Drives\\Letters", name, "/gone/" + name + ".img"));
    ASSERT_TRUE(hive.writeString("Software\\Nullvane\\Drives\\LastUsed", name, std::to_string(2000 + l)));
    if (oldest == 0) oldest = l;
  }
  ASSERT_NE(oldest, 0) << "no free letter on this machine";
  const char last = test::lastFreeLetter(table);
  // The last free letter now becomes the oldest, so a table that simply took the first record
  // would fail. The times must be compared as numbers: 5 is less than 2068, but as text "5" sorts
  // after "2068".
  ASSERT_TRUE(hive.writeString("Software\\Nullvane\\Drives\\LastUsed", std::string(1, last), "5"));
  // The records went into the hive behind the table's back, and this makes it read them. No volume
  // is waiting for a letter yet, so none may be taken from its record.
  table.refresh();
  EXPECT_TRUE(table.takeNotices().empty()) << "a refresh with no new volume gave a letter away";
  const char thirdLetter = table.attachImage(third, 0, ImageKind::Fixed, &error);
  EXPECT_EQ(thirdLetter, last) << error;
  const auto notices = table.takeNotices();
  // One letter changed hands, so there is one notice, and it must name the volume that lost the
  // letter, the image that got it and the reason.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("/gone/" + std::string(1, last) + ".img"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(fs::canonical(third).string()), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("unused the longest"), std::string::npos) << notices[0];
}

// One image is attached properly first, so that the cases can collide with its letter and with its
// file. Each refused call must return 0 and give the expected reason, and the count at the end
// shows that none left a drive behind.
TEST(ImageDrives, BadInputIsRefusedWithAReason) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  TempDir images;
  IsolatedDrives drives;
  std::string log;
  const fs::path image = test::makeFatImage(images, "taken.img", 12, 2, "TAKEN", "33333333", &log);
  ASSERT_FALSE(image.empty()) << log;
  std::string error;
  const char taken = test::lastFreeLetter(drives.table);
  ASSERT_NE(taken, 0);
  ASSERT_EQ(drives.table.attachImage(image.string(), taken, ImageKind::Fixed, &error), taken) << error;
  const std::string attachedAs = "already attached as drive " + std::string(1, taken) + ":";
  const fs::path other = test::makeFatImage(images, "other.img", 12, 2, "OTHER", "44444444", &log);
  ASSERT_FALSE(other.empty()) << log;
  fs::create_directory(images / "plain-folder");
  // A second name for the attached file, to show that images are told apart by the file they lead
  // to and not by the path given.
  fs::create_symlink(image, images / "link.img");

  // The bracket is the character right after 'Z', so it catches a range check that is off by one.
  // The link case asks for a letter other than the taken one, E if that is D and otherwise D, so
  // that the refusal is about the image and not about the letter.
  struct Case {
    const char* what;
    std::string path;
    char letter;
    std::string expected;
  } cases[] = {
      {"missing file", (images / "missing.img").string(), 0, "does not exist"},
      {"empty path", "", 0, "No image file"},
      {"plain folder", (images / "plain-folder").string(), 0, "only the mount point of a RAM disk"},
      {"character device", "/dev/null", 0, "neither an image file nor a block device"},
      {"digit as letter", other.string(), '1', "A to Z"},
      {"bracket as letter", other.string(), '[', "A to Z"},
      {"letter in use", other.string(), taken, "already in use"},
      {"same image again", image.string(), 0, attachedAs},
      {"same image by a link", (images / "link.img").string(), static_cast<char>(taken == 'D' ? 'E' : 'D'), attachedAs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a phrase left over from the case before could satisfy the check.
    error.clear();
    EXPECT_EQ(drives.table.attachImage(c.path, c.letter, ImageKind::Fixed, &error), 0);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // This runs only where the machine has a system volume at C:, which a container, for one, may
  // lack.
  if (const auto c = drives.table.find('C'); c && c->systemVolume) {
    EXPECT_EQ(drives.table.attachImage(other.string(), 'C', ImageKind::Fixed, &error), 0);
    EXPECT_NE(error.find("already in use"), std::string::npos) << error;
  }
  EXPECT_FALSE(drives.table.detachImage('?', &error));
  EXPECT_NE(error.find("A to Z"), std::string::npos);
  EXPECT_FALSE(drives.table.find('1'));
  const std::string lower(1, static_cast<char>(taken - 'A' + 'a'));
  // A root needs its letter first and a colon after it; a bare letter, nothing at all or a leading
  // backslash finds no drive.
  EXPECT_FALSE(drives.table.findRoot(std::string(1, taken)));  // no colon
  EXPECT_FALSE(drives.table.findRoot(""));
  EXPECT_FALSE(drives.table.findRoot("\\" + std::string(1, taken) + ":"));
  EXPECT_TRUE(drives.table.findRoot(lower + ":\\"));
  // Nothing was attached by the refused calls.
  int images_attached = 0;
  // The flag adds 1 for an image and 0 for other drives, so the host's own volumes do not disturb
  // the count.
  for (const auto& d : drives.table.drives()) images_attached += d.image;
  EXPECT_EQ(images_attached, 1);
}

// Deletes the file of an attached image and asks about it twice: first with the entry fetched
// earlier, then with a fresh one after a refresh.
TEST(ImageDrives, AVanishedImageAnswersUnknownAndEmpty) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  TempDir images;
  IsolatedDrives drives;
  std::string log;
  const fs::path image = test::makeFatImage(images, "gone.img", 12, 2, "GONE", "55555555", &log);
  ASSERT_FALSE(image.empty()) << log;
  std::string error;
  const char letter = drives.table.attachImage(image.string(), 0, ImageKind::Removable, &error);
  ASSERT_NE(letter, 0) << error;
  const auto before = drives.table.find(letter);
  ASSERT_TRUE(before);
  fs::remove(image);

  // The entry taken before the medium went: every answer is empty, none crashes.
  EXPECT_EQ(queryDriveType(*before), DriveType::Unknown);
  EXPECT_FALSE(queryVolumeInformation(*before));
  EXPECT_FALSE(RawDisk::open(before->source, &error));
  EXPECT_NE(error.find("There is no disk"), std::string::npos) << error;

  drives.table.refresh();
  const auto after = drives.table.find(letter);
  ASSERT_TRUE(after) << "a vanished image stays listed so it can be detached";
  EXPECT_EQ(after->type, DriveType::Unknown);
  EXPECT_EQ(after->sizeBytes, 0u);
  // Detaching must work from the record alone, as the file no longer exists.
  EXPECT_TRUE(drives.table.detachImage(letter, &error)) << error;
}

// Attaching does not need a file system: a sparse file of 4 MiB gets a letter, a type and its size
// of 4194304 bytes, while the file system type stays empty and the volume query returns nothing.
TEST(ImageDrives, UnformattedImageHasNoVolumeInformation) {
  TempDir images;
  IsolatedDrives drives;
  const fs::path blank = images / "blank.img";
  test::makeSparseFile(blank, 4 << 20);
  std::string error;
  const char letter = drives.table.attachImage(blank.string(), 0, ImageKind::Fixed, &error);
  ASSERT_NE(letter, 0) << error;
  const auto drive = drives.table.find(letter);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->type, DriveType::Fixed);
  EXPECT_TRUE(drive->fsType.empty());
  EXPECT_EQ(drive->sizeBytes, 4u << 20);
  EXPECT_FALSE(queryVolumeInformation(*drive));
}

TEST(ImageDrives, HandEditedDriveRecordsAreIgnored) {
  TempDir images;
  TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  const fs::path good = images / "good.img";
  test::makeSparseFile(good, 1 << 20);
  const std::string hivePath = HiveRegistry::defaultPath();
  // An output stream creates the file but not its directory, which does not exist yet in the new
  // configuration directory.
  fs::create_directories(fs::path(hivePath).parent_path());
  {
    std::ofstream out(hivePath);
    // Each record but the last breaks one rule: E has no kind and path, 1 is not a letter, F has a
    // relative path, G has an unknown kind, HH is longer than one letter and J is a number instead
    // of a string. The last is valid, and its lower-case name must be read as drive K.
    out << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_CURRENT_USER\\Software\\Nullvane\\Drives\\Images]\n"
           "\"E\"=\"bogus\"\n"
           "\"1\"=\"fixed|/x.img\"\n"
           "\"F\"=\"fixed|relative.img\"\n"
           "\"G\"=\"sideways|" << good.string() << "\"\n"
           "\"HH\"=\"fixed|" << good.string() << "\"\n"
           "\"J\"=dword:00000001\n"
           "\"k\"=\"removable|" << good.string() << "\"\n";
  }
  // The registry is created only after the block above has closed the stream, so the whole text is
  // on disk when it loads.
  HiveRegistry hive(hivePath);
  DriveTable table(hive);
  // Volumes of the host may hold these letters, so only an image found under one of them is a
  // failure.
  for (char l : std::string("EFGHJ")) EXPECT_FALSE(table.find(l).has_value() && table.find(l)->image) << l;
  const auto k = table.find('K');
  ASSERT_TRUE(k);
  EXPECT_EQ(k->source, good.string());
  EXPECT_EQ(k->type, DriveType::Removable);
}

// This runs on whatever the host has mounted, so it checks rules that must hold for any list:
// letters from A to Z, none given twice, and no pseudo, network, swap or CD file systems.
TEST(ImageDrives, ListingTheHostTableOnlyReads) {
  IsolatedDrives drives;
  const auto all = drives.table.drives();
  std::set<char> letters;
  for (const auto& d : all) {
    SCOPED_TRACE(d.source);
    EXPECT_GE(d.letter, 'A');
    EXPECT_LE(d.letter, 'Z');
    // Inserting into the set reports false in second when the letter is already there.
    EXPECT_TRUE(letters.insert(d.letter).second) << "letter twice: " << d.letter;
    for (const char* pseudo : {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs", "nfs", "cifs"}) {
      EXPECT_NE(d.fsType, pseudo);
    }
    EXPECT_NE(d.fsType, "swap");
    EXPECT_NE(d.fsType, "iso9660");
  }
  std::string error;
  const auto mounts = readMountInfo("/proc/self/mountinfo", &error);
  ASSERT_TRUE(mounts) << error;
  // The mount table is read here separately from the drive table, and C: is demanded only if that
  // reading shows something mounted at the root.
  if (topMountAt(*mounts, "/")) {
    const auto c = drives.table.find('C');
    ASSERT_TRUE(c) << "the volume at / is C:";
    EXPECT_TRUE(c->systemVolume);
    EXPECT_EQ(c->mountPoint, "/");
    EXPECT_EQ(c->type, DriveType::Fixed);
    EXPECT_EQ(queryDriveType(*c), DriveType::Fixed);
    EXPECT_TRUE(queryVolumeInformation(*c).has_value());
  }
  EXPECT_TRUE(drives.table.refreshProblem().empty());
}

// Points the table at a mount table that does not exist. The failure must not stop images from
// being attached and listed, and refreshProblem() must name the path that could not be read.
TEST(ImageDrives, UnreadableMountTableListsOnlyImagesAndSaysWhy) {
  TempDir images;
  TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  HiveRegistry hive(HiveRegistry::defaultPath());
  SystemPaths paths;
  paths.mountInfo = (images / "no-such-mountinfo").string();
  DriveTable table(hive, paths);
  const fs::path image = images / "plain.img";
  test::makeSparseFile(image, 1 << 20);
  std::string error;
  const char letter = table.attachImage(image.string(), 0, ImageKind::Fixed, &error);
  ASSERT_NE(letter, 0) << error;
  const auto all = table.drives();
  // Exactly one drive means that no volume of the host got in. This has to be an ASSERT, because
  // all[0] is used below.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].image);
  EXPECT_NE(table.refreshProblem().find("no-such-mountinfo"), std::string::npos) << table.refreshProblem();

  // Without the mount table nobody can say the image is not mounted.
  const auto snapshot = takeSystemSnapshot(paths);
  const auto where = locateVolume(all[0], snapshot);
  EXPECT_TRUE(where.present);
  EXPECT_FALSE(where.mountsKnown);
}

}  // namespace
}  // namespace nullvane
