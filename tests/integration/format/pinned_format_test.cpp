// The format library and a job's open reach the drive through the one
// descriptor held for it, never by its name: another image renamed over the
// attached path while the format runs is never formatted, and a descriptor
// that is not the drive confirmed is refused before anything is written.
//
// The rename comes at a known moment, not by timing: the format's tools are
// looked for in a folder of the test's, where each one first renames the
// other image over the attached path and then runs the real tool.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/fmifs/format_volume.h"
#include "platform/fmifs/tool_process.h"
#include "platform/core/device_broker.h"
#include "platform/core/errno_text.h"
#include "platform/core/pinned_target.h"
#include "platform/core/unique_fd.h"
#include "tests/integration/format/format_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

std::string callbacksText() {
  std::string text;
  for (const auto& c : libraryCallbacks()) text += c + "\n";
  return text;
}

// A file-system tool that renames `other` over `target`, then runs `real`
// with the arguments it was given.
void writeRenamingTool(const fs::path& folder, const std::string& name, const std::string& real,
                       const fs::path& other, const fs::path& target) {
  const fs::path script = folder / name;
  std::ofstream out(script);
  out << "#!/bin/sh\nmv -f '" << other.string() << "' '" << target.string() << "' || exit 97\nexec '" << real
      << "' \"$@\"\n";
  out.close();
  fs::permissions(script, fs::perms::owner_all);
}

std::optional<TargetIdentity> identityOf(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return identityOfDescriptor(fd.get(), path.string(), nullptr);
}

struct RaceCase {
  const char* fs;  // the library's file-system name
  int32_t quick;
};

class RenamedDuringTheFormat : public FormatFixture, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RenamedDuringTheFormat, TheOtherImageIsNeverWritten) {
  const RaceCase& c = GetParam();
  const bool ntfs = std::string(c.fs) == "NTFS";
  const std::string program = ntfs ? "mkntfs" : "mkfs.fat";
  const std::string real = fmifs::findTool(program, fmifs::systemToolDirs());
  if (real.empty()) GTEST_SKIP() << program << " is not installed";
  // A few rounds: each must hold, none may depend on luck.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path image = makeImage("attached" + std::to_string(round) + ".img", 24 * kMiB);
    const fs::path other = makeImage("other" + std::to_string(round) + ".img", 24 * kMiB);
    preformat(image, "FAT");
    preformat(other, "FAT");
    const fs::path kept = image.string() + ".kept";
    fs::create_hard_link(image, kept);
    const char letter = attach(image.string());
    ASSERT_NE(letter, 0);
    const std::string otherDigest = digestOf(other);

    TempDir tools;
    writeRenamingTool(tools.path(), program, real, other, image);
    fmifs::FmifsEnvironment env;
    env.toolDirs = {tools.path().string()};
    for (const auto& system : fmifs::systemToolDirs()) env.toolDirs.push_back(system);
    env.findDrive = [this](const std::string& root) { return table.findRoot(root); };
    libraryCallbacks().clear();
    fmifs::formatVolume(rootOf(letter).c_str(), 12, c.fs, "BLANK DISK", c.quick, 0, &recordLibraryCallback, env);

    ASSERT_FALSE(fs::exists(other)) << "the tool did not run:\n" << callbacksText();
    EXPECT_EQ(digestOf(image), otherDigest) << "the image renamed over the path was written to:\n"
                                            << callbacksText();
    // What was attached, and only that, holds the new file system.
    EXPECT_EQ(blkidValue(kept, "TYPE"), ntfs ? "ntfs" : "vfat") << callbacksText();
    EXPECT_EQ(blkidValue(kept, "LABEL"), "BLANK DISK") << callbacksText();
    std::string error;
    ASSERT_TRUE(table.detachImage(letter, &error)) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RenamedDuringTheFormat,
                         ::testing::Values(RaceCase{"FAT", -1}, RaceCase{"FAT", 0}, RaceCase{"NTFS", -1},
                                           RaceCase{"NTFS", 0}),
                         [](const ::testing::TestParamInfo<RaceCase>& race) {
                           return std::string(race.param.fs) + (race.param.quick ? "Quick" : "Full");
                         });

// Two FAT images of one size: `image_`, attached as `letter_`, and `other_`.
class HeldDrive : public FormatFixture {
 protected:
  void SetUp() override {
    if (fmifs::findTool("mkfs.fat", fmifs::systemToolDirs()).empty()) GTEST_SKIP() << "mkfs.fat is not installed";
    image_ = makeImage("confirmed.img", 16 * kMiB);
    other_ = makeImage("other.img", 16 * kMiB);
    preformat(image_, "FAT");
    preformat(other_, "FAT");
    letter_ = attach(image_.string());
    ASSERT_NE(letter_, 0);
  }
  fs::path image_;
  fs::path other_;
  char letter_ = 0;
};

// FormatExTarget's descriptor is what its caller says it is, or nothing is
// written: neither the image it names nor the one it holds.
TEST_F(HeldDrive, ADescriptorThatIsNotTheConfirmedDriveIsRefused) {
  const fs::path& image = image_;
  const fs::path& other = other_;
  const char letter = letter_;
  const std::string imageDigest = digestOf(image);
  const std::string otherDigest = digestOf(other);
  const auto confirmed = identityOf(image);
  ASSERT_TRUE(confirmed);

  struct Case {
    const char* name;
    fs::path held;          // what the descriptor is open on
    uint64_t confirmedSize;  // the size the caller confirmed
  };
  for (const Case& c : {Case{"another image", other, confirmed->sizeBytes},
                        Case{"another size", image, confirmed->sizeBytes + 4096}}) {
    SCOPED_TRACE(c.name);
    const UniqueFd held(::open(c.held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    fmifs::FmifsEnvironment env;
    env.toolDirs = fmifs::systemToolDirs();
    env.findDrive = [this](const std::string& root) { return table.findRoot(root); };
    env.target = fmifs::FmifsEnvironment::Target{held.get(), *confirmed, {}};
    env.target->identity.sizeBytes = c.confirmedSize;
    libraryCallbacks().clear();
    fmifs::formatVolume(rootOf(letter).c_str(), 12, "FAT", "BLANK DISK", -1, 0, &recordLibraryCallback, env);
    ASSERT_EQ(libraryCallbacks().size(), 2u) << callbacksText();
    EXPECT_EQ(libraryCallbacks()[0], std::string("14:Drive ") + letter + ": changed after you confirmed it; nothing was written.");
    EXPECT_EQ(libraryCallbacks()[1], "11:failed");
    EXPECT_EQ(digestOf(image), imageDigest);
    EXPECT_EQ(digestOf(other), otherDigest);
  }
}

// A job's open goes through its claim's descriptor: it reaches the claimed
// image whatever is renamed over the path meanwhile, and refuses a
// descriptor that is not what the user confirmed.
TEST_F(HeldDrive, TheJobOpensTheClaimedDescriptorAndRefusesAnother) {
  const fs::path& image = image_;
  const fs::path& other = other_;
  const char letter = letter_;
  SystemVolumeAccess access(table);
  const auto confirmed = access.confirmTarget(rootOf(letter));
  ASSERT_TRUE(confirmed);
  std::string error;
  const auto claim = access.claimDrive(rootOf(letter), confirmed, &error);
  ASSERT_NE(claim, nullptr) << error;
  ASSERT_NE(claim->target(), nullptr);

  // A claim of another image, handed to the job with this drive's confirmation.
  const auto wrong = identityOf(other);
  ASSERT_TRUE(wrong);
  class ForeignClaim final : public VolumeAccess::Claim {
   public:
    ForeignClaim(UniqueFd fd, TargetIdentity identity) : target_(std::move(fd), std::move(identity)) {}
    const PinnedTarget* target() const override { return &target_; }

   private:
    PinnedTarget target_;
  };
  // One whose descriptor is not even what its own identity says.
  for (const TargetIdentity& said : {*wrong, *confirmed}) {
    const ForeignClaim foreign(UniqueFd(::open(other.c_str(), O_RDONLY | O_CLOEXEC)), said);
    error.clear();
    EXPECT_EQ(access.openClaimedFiles(rootOf(letter), foreign, confirmed, &error), nullptr);
    EXPECT_EQ(error, "what is open for it is not the drive you confirmed");
  }

  // The real claim, with another image renamed over the path: the files
  // opened are those of the claimed image, which is all that changes.
  const fs::path kept = image.string() + ".kept";
  fs::create_hard_link(image, kept);
  const std::string otherDigest = digestOf(other);
  fs::rename(other, image);
  error.clear();
  auto files = access.openClaimedFiles(rootOf(letter), *claim, confirmed, &error);
  ASSERT_NE(files, nullptr) << error;
  ASSERT_TRUE(files->createDirectory("PINNED"));
  ASSERT_TRUE(files->flush());
  files.reset();
  EXPECT_EQ(digestOf(image), otherDigest) << "the image renamed over the path was written to";
  const CommandResult listing = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-b", "-i", kept.string(), "::"});
  EXPECT_NE(listing.output.find("PINNED"), std::string::npos) << listing.output;
}


// A job's claim of an unmounted block device is its one open of it: read-
// write and exclusive, so nobody else claims or mounts the device while
// the job runs, and every step that asks for the exclusive claim is handed
// the claim's own descriptor instead of finding the device busy. Direct I/O
// still opens for itself (the flag would be shared by a duplicate). An image
// file is held read-only, which leaves the test for its other writers
// possible; once the claim goes, the device is free again.
TEST(HeldClaim, AnUnmountedDeviceIsClaimedOnceAndItsStepsShareTheClaim) {
  NULLVANE_REQUIRE_ROOT();
  TempDir temp;
  const fs::path image = temp / "device.img";
  {
    std::ofstream out(image, std::ios::binary);
    out.seekp(8 * 1024 * 1024 - 1);
    out.put('\0');
  }
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  struct Case {
    const char* name;
    std::string source;
    bool block;
  };
  for (const Case& c : {Case{"loop device", loop.device(), true}, Case{"image file", image.string(), false}}) {
    SCOPED_TRACE(c.name);
    DriveInfo drive;
    drive.letter = 'Q';
    drive.source = c.source;
    std::string error;
    auto claim = claimVolume(drive, "Q:\\", std::nullopt, &error);
    ASSERT_NE(claim, nullptr) << error;
    const PinnedTarget* target = claim->target();
    ASSERT_NE(target, nullptr);
    const int mode = ::fcntl(target->fd(), F_GETFL);
    ASSERT_GE(mode, 0);
    if (!c.block) {
      EXPECT_EQ(mode & O_ACCMODE, O_RDONLY);
      EXPECT_FALSE(target->how().exclusive);
      // Reading through it is a duplicate of the held descriptor.
      const UniqueFd reader(openVolumeDevice(target->path(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(reader);
      EXPECT_EQ(::fcntl(reader.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
      continue;
    }
    EXPECT_EQ(mode & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(target->how().exclusive);
    EXPECT_EQ(mode & O_NONBLOCK, 0) << "the job's reads and writes must wait";
    // Nobody else gets the exclusive claim meanwhile...
    errno = 0;
    EXPECT_LT(::open(c.source.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EBUSY);
    // ...but the job's own exclusive step does, through the claim.
    const UniqueFd step(openVolumeDevice(target->path(), O_RDWR | O_EXCL | O_CLOEXEC | O_NOCTTY));
    ASSERT_TRUE(step) << errnoText(errno);
    struct stat held {}, stepped {};
    ASSERT_EQ(::fstat(target->fd(), &held), 0);
    ASSERT_EQ(::fstat(step.get(), &stepped), 0);
    EXPECT_EQ(stepped.st_rdev, held.st_rdev);
    // Direct I/O opens for itself and leaves the claim's descriptor buffered.
    const UniqueFd direct(openVolumeDevice(target->path(), O_RDWR | O_DIRECT | O_CLOEXEC));
    ASSERT_TRUE(direct) << errnoText(errno);
    EXPECT_NE(::fcntl(direct.get(), F_GETFL) & O_DIRECT, 0);
    EXPECT_EQ(::fcntl(target->fd(), F_GETFL) & O_DIRECT, 0);
    // A descriptor nobody holds for a job is not taken for one.
    const UniqueFd plain(::open(c.source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(plain);
    errno = 0;
    EXPECT_LT(openVolumeDevice(descriptorPath(plain.get()), O_RDONLY | O_EXCL | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EBUSY);
  }
  // The claim gone, the device can be claimed again.
  const UniqueFd after(::open(loop.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  EXPECT_TRUE(after) << errnoText(errno);
}

}  // namespace
}  // namespace nullvane::test
