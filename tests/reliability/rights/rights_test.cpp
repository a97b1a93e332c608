// Without administrator rights: formatting a real device is refused with the
// format library's own words, and the device keeps every byte, while the
// user's own image drive, in a folder of the user's own, is wiped as usual.
// The unprivileged user is uid/gid 65534 without supplementary groups
// (setpriv), with a configuration folder of its own.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

class WithoutRights : public CliWorld {
 protected:
  void SetUp() override {
    NULLVANE_REQUIRE_ROOT();  // only root can become another user
    NULLVANE_REQUIRE_TOOL("setpriv");
    NULLVANE_REQUIRE_TOOL("losetup");
    NULLVANE_REQUIRE_TOOL("mkfs.fat");
    NULLVANE_REQUIRE_USER_CAN_RUN(kUser, kGroup, NULLVANE_CLI_PATH);
    // The user may pass through the test's folder, and owns one inside it.
    ASSERT_EQ(chmod(temp_.path().c_str(), 0711), 0);
    home_ = temp_ / "home";
    fs::create_directories(home_);
    ASSERT_EQ(chown(home_.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(chmod(home_.c_str(), 0700), 0);
  }

  BoundedRun asUser(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 180s) const {
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup),
                                  "--clear-groups", "env", "HOME=" + home_.string(),
                                  "XDG_CONFIG_HOME=" + (home_ / "config").string(), NULLVANE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return runBounded(argv, timeout);
  }

  // Attaches `path` as the user, under the letter the CLI chooses; 0 (with
  // a test failure) when it failed.
  char attachAsUser(const std::string& path, const std::string& type) const {
    const BoundedRun attached = asUser({"attach", path, "--type", type}, 60s);
    const bool oneLetter = attached.out.size() == 3 && attached.out[0] >= 'A' && attached.out[0] <= 'Z' &&
                           attached.out.substr(1) == ":\n";
    EXPECT_TRUE(attached.exitCode == 0 && oneLetter) << attached.out << attached.err;
    return attached.exitCode == 0 && oneLetter ? attached.out[0] : 0;
  }

  fs::path home_;
};

TEST_F(WithoutRights, FormattingADeviceIsRefusedAndLeavesItAlone) {
  const fs::path image = temp_ / "device.img";
  std::string error;
  ASSERT_TRUE(makeVolume(image, VolumeKind::Fat16, 16, &error)) << error;
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  // The test's own check that the user really is without rights here.
  ASSERT_NE(runBounded({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dd", "if=" + loop.device(),
                        "of=/dev/null", "count=1", "status=none"},
                       30s)
                .exitCode,
            0)
      << "the unprivileged user can read " << loop.device() << ": nothing would be shown";
  const auto before = readFileBytes(loop.device());

  const char letter = attachAsUser(loop.device(), "fixed");
  ASSERT_NE(letter, 0);
  for (const char* fs : {"FAT", "NTFS"}) {
    SCOPED_TRACE(fs);
    const BoundedRun run = asUser({"wipe", std::string(1, letter), "--fs", fs, "--pattern", "0", "--quick", "--yes"});
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = run.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Format Disk: Insufficient Rights"), lines.end()) << run.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Format Disk Failed") << run.out;
    EXPECT_EQ(run.out.find("Start erasing disk"), std::string::npos) << "no job may start:\n" << run.out;
  }
  EXPECT_TRUE(readFileBytes(loop.device()) == before) << "the device was changed";
  EXPECT_EQ(probedType(image), "vfat");
}

TEST_F(WithoutRights, TheUsersOwnImageDriveIsWiped) {
  NULLVANE_REQUIRE_TOOL("mcopy");
  const fs::path image = home_ / "stick.img";
  const auto marker = randomMarker();
  std::string error;
  ASSERT_TRUE(makeVolume(image, VolumeKind::Fat16, 16, &error)) << error;
  ASSERT_TRUE(writeMarkerFiles(image, VolumeKind::Fat16, marker, temp_.path(), &error)) << error;
  ASSERT_EQ(chown(image.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(chmod(image.c_str(), 0600), 0);

  const char letter = attachAsUser(image.string(), "removable");
  ASSERT_NE(letter, 0);
  const BoundedRun run = asUser({"wipe", std::string(1, letter), "--fs", "FAT", "--pattern", "2", "--quick", "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(checkJobEnded(run.lines(), letter), "");
  EXPECT_EQ(run.out.find("Insufficient Rights"), std::string::npos) << run.out;
  EXPECT_EQ(checkCleanVolume(image), "");
  EXPECT_FALSE(findInFile(image, marker).has_value()) << "old data survives on the user's own drive";
  // Everything the wipe made is the user's: the hive and the image.
  struct stat st {};
  ASSERT_EQ(stat((home_ / "config" / "Nullvane" / "registry.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
}

}  // namespace
}  // namespace nullvane::test
