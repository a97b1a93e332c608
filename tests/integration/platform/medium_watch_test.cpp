// The medium under a job, as it was when the volume was opened: every way an
// image file or a device can stop being what the job writes to is named, and
// nothing is named while it stays the same. Through the FAT and NTFS
// backends, the boot sector and its backup must also read back as written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/medium_watch.h"
#include "platform/core/unique_fd.h"
#include "platform/fat/fat_volume.h"
#include "platform/ntfs/ntfs_volume.h"
#include "tests/integration/platform/platform_fixture.h"
#include "tests/support/test_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// Writes in place through a descriptor of its own, with neither O_CREAT nor O_TRUNC, so the file
// must exist and stays the same file; its size stays too as long as the range lies within it. A
// failed ASSERT here leaves only this helper, and the calling test runs on.
void overwrite(const fs::path& file, uint64_t offset, size_t length, uint8_t value = 0x5A) {
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const std::vector<uint8_t> junk(length, value);
  ASSERT_EQ(::pwrite(fd.get(), junk.data(), junk.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(length));
}

// One row of the table below. The name becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores.
struct ImageChange {
  const char* name;
  std::function<void(const fs::path& image)> change;
  const char* said;  // a part of what changes() says; "" for nothing at all
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const ImageChange& c, std::ostream* out) { *out << c.name; }

class AnImageFile : public ::testing::TestWithParam<ImageChange> {};

TEST_P(AnImageFile, ThatChangedUnderTheWatchIsNamed) {
  const ImageChange& c = GetParam();
  TempDir tmp;
  const fs::path image = tmp / "drive.img";
  makeSparseFile(image, 1 << 20);
  // Fills the sector with 0x5A before it is read as the expected one. BootSectorOverwritten later
  // puts 0xA5 into bytes 100 to 115; with the default value it would write the same bytes again
  // and change nothing.
  overwrite(image, 0, 512);
  const UniqueFd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The descriptor and the watch must exist before the change runs: the descriptor stays on the
  // original file even when the path is removed or comes to name another.
  const MediumWatch watch(fd.get(), image.string());
  ASSERT_TRUE(watch.watching());
  const ExpectedSector boot{0, watch.readSector(0, 512), "the boot sector"};
  ASSERT_EQ(boot.bytes.size(), 512u);
  c.change(image);
  const std::string said = watch.changes({boot});
  // Silence needs a comparison of its own, since find("") succeeds in any string and would let
  // every message pass.
  if (*c.said == '\0') {
    EXPECT_EQ(said, "");
  } else {
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

// The sizes follow from the 1 MiB image: 1048576 - 4096 = 1044480, and 2 << 20 = 2097152.
// WrittenPastTheBootSector touches bytes 4096 to 8191, outside the one expected sector, so nothing
// may be said.
INSTANTIATE_TEST_SUITE_P(
    Changes, AnImageFile,
    ::testing::Values(
        ImageChange{"Unchanged", [](const fs::path&) {}, ""},
        ImageChange{"WrittenPastTheBootSector", [](const fs::path& image) { overwrite(image, 4096, 4096); }, ""},
        ImageChange{"CutBy4KiB", [](const fs::path& image) { fs::resize_file(image, (1 << 20) - 4096); },
                    "changed from 1048576 to 1044480 bytes"},
        ImageChange{"Grown", [](const fs::path& image) { fs::resize_file(image, 2 << 20); },
                    "changed from 1048576 to 2097152 bytes"},
        ImageChange{"Deleted", [](const fs::path& image) { fs::remove(image); }, "was deleted"},
        ImageChange{"RenamedAway", [](const fs::path& image) { fs::rename(image, image.string() + ".old"); },
                    "is gone from its place"},
        ImageChange{"AnotherFileRenamedOverIt",
                    [](const fs::path& image) {
                      // The newcomer has the same size and the old file lives on as ".old", so
                      // neither a size check nor a deletion check can tell the two apart.
                      const fs::path other = image.string() + ".new";
                      makeSparseFile(other, 1 << 20);
                      fs::rename(image, image.string() + ".old");
                      fs::rename(other, image);
                    },
                    "another file is at "},
        ImageChange{"BootSectorOverwritten", [](const fs::path& image) { overwrite(image, 100, 16, 0xA5); },
                    "the boot sector at byte 0 no longer reads back as written"}),
    [](const ::testing::TestParamInfo<ImageChange>& param) { return param.param.name; });

TEST(MediumWatch, ALoopDeviceWhoseImageFileWasDeletedIsNamed) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("losetup");
  TempDir tmp;
  const fs::path image = tmp / "drive.img";
  makeSparseFile(image, 4 << 20);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  const UniqueFd fd(::open(loop.device().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Descriptor and path both belong to the device node, which outlives the image's removal, so
  // only a look at the backing file can show the change.
  const MediumWatch watch(fd.get(), loop.device());
  EXPECT_EQ(watch.changes({}), "");
  fs::remove(image);
  const std::string said = watch.changes({});
  EXPECT_NE(said.find("behind " + loop.device() + " was deleted or replaced"), std::string::npos) << said;
}

// The name also picks the required tool in the test: anything but "Ntfs" asks for mkfs.fat.
// imageBytes must equal the size of what make creates, as the cut and the expected message are
// worked out from it.
struct BackupCase {
  const char* name;
  std::function<fs::path(const TempDir&, std::string*)> make;
  uint64_t imageBytes;
  std::function<std::unique_ptr<VolumeFiles>(const std::string&, std::string*)> open;
  uint64_t backupOffset;  // where the file system keeps its copy of the boot sector
};

void PrintTo(const BackupCase& c, std::ostream* out) { *out << c.name; }

class TheBackupBootSector : public ::testing::TestWithParam<BackupCase> {};

TEST_P(TheBackupBootSector, MustReadBackAsItWasAndTheImageKeepItsSize) {
  const BackupCase& c = GetParam();
  NULLVANE_REQUIRE_TOOL(std::string(c.name) == "Ntfs" ? "mkntfs" : "mkfs.fat");
  TempDir tmp;
  std::string log;
  const fs::path image = c.make(tmp, &log);
  ASSERT_FALSE(image.empty()) << log;
  std::string error;
  auto volume = c.open(image.string(), &error);
  ASSERT_TRUE(volume) << error;
  EXPECT_EQ(volume->mediumChange(true), "");
  ASSERT_TRUE(volume->createDirectory("$nullvane"));
  ASSERT_TRUE(volume->flush());
  // Flushed first, so the comparison is made after the volume's own writes have gone out.
  EXPECT_EQ(volume->mediumChange(true), "") << "the volume's own writes change nothing it checks";

  // Bytes 3 to 10 of either boot sector hold the OEM name, which eight 0x5A bytes do not match.
  // For FAT32 that is 3072 + 3 = 3075 onwards, leaving the main boot sector alone.
  overwrite(image, c.backupOffset + 3, 8);
  EXPECT_EQ(volume->mediumChange(false), "") << "only the contents changed";
  EXPECT_EQ(volume->mediumChange(true),
            "the backup boot sector at byte " + std::to_string(c.backupOffset) + " no longer reads back as written");
  // The cut comes last because on NTFS it takes the backup sector away with it: 16777216 - 4096 =
  // 16773120, below the copy at 16776704.
  fs::resize_file(image, c.imageBytes - 4096);
  EXPECT_EQ(volume->mediumChange(false), "the size of " + image.string() + " changed from " +
                                             std::to_string(c.imageBytes) + " to " +
                                             std::to_string(c.imageBytes - 4096) + " bytes");
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, TheBackupBootSector,
    ::testing::Values(
        // mkfs.fat puts the copy in reserved sector 6, of 512 bytes.
        BackupCase{"Fat32",
                   [](const TempDir& dir, std::string* log) {
                     // The 40 is the image's size in MiB and must change together with the 40ull
                     // << 20 of this case.
                     return makeFatImage(dir, "drive.img", 32, 40, "", "1234ABCD", log);
                   },
                   40ull << 20, openFatVolume, 6 * 512},
        // mkntfs counts every sector but the last, where the copy goes.
        BackupCase{"Ntfs", [](const TempDir& dir, std::string* log) { return makeNtfsImage(dir, "drive.img", 16, "", log); },
                   16ull << 20, openNtfsVolume, (16ull << 20) - 512}),
    [](const ::testing::TestParamInfo<BackupCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nullvane::test
