// As a user, block devices are reached through udisks2, and polkit decides.
// Each test starts a system bus of its own (socket in the test's folder)
// with systemd-udevd, polkitd and udisksd on it, in a private mount
// namespace where polkit reads only the test's rule (see
// tests/support/udisks_sandbox.sh). The user is uid/gid 65534 without
// supplementary groups, who cannot open the loop device itself; the CLI
// runs inside the namespace, so it sees the mounts udisks2 makes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

constexpr const char* kAllowRule = R"(polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.freedesktop.udisks2.") == 0 && subject.user == "nobody") return polkit.Result.YES;
});
)";
constexpr const char* kDenyRule = R"(polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.freedesktop.udisks2.") == 0) return polkit.Result.NO;
});
)";

// The daemons of one test; stopped (by the sandbox, by PID) when destroyed.
class UdisksSandbox {
 public:
  UdisksSandbox(const fs::path& dir, const std::string& loopDevice, const std::string& rule) : dir_(dir) {
    fs::create_directories(dir_);
    std::string rules = "none";
    if (!rule.empty()) {
      rules = (dir_ / "rule.js").string();
      std::ofstream(rules) << rule;
    }
    chmod(dir_.c_str(), 0755);
    process_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{
        "unshare", "--mount", "--propagation", "private", "bash", NULLVANE_UDISKS_SANDBOX, dir_.string(), loopDevice,
        rules});
    if (!process_->started()) {
      problem_ = "unshare could not be started";
      return;
    }
    while (auto line = process_->readLine(60000)) {
      if (*line == "ready") {
        ready_ = true;
        return;
      }
      problem_ = *line;
    }
    if (problem_.empty()) problem_ = "the sandbox did not come up within a minute";
  }
  ~UdisksSandbox() {
    if (process_ && process_->started()) {
      process_->sendSignal(SIGTERM);
      process_->wait();
    }
    // What the daemons said, for a test that failed while they ran.
    if (::testing::Test::HasFailure()) {
      for (const char* log : {"udisksd.log", "udevd.log", "polkitd.log", "dbus.log"}) {
        const auto lines = splitLines(readTextFile(dir_ / log));
        std::string tail;
        for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
        std::printf("--- %s (last lines)\n%s", log, tail.c_str());
      }
    }
  }
  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  std::string busAddress() const { return "unix:path=" + (dir_ / "bus").string(); }
  int pid() const { return process_->pid(); }

 private:
  fs::path dir_;
  std::unique_ptr<SpawnedProcess> process_;
  bool ready_ = false;
  std::string problem_;
};

class ThroughUdisks : public CliWorld {
 protected:
  void SetUp() override {
    NULLVANE_REQUIRE_ROOT();  // loop devices, namespaces, another user
    for (const char* tool : {"setpriv", "losetup", "unshare", "nsenter", "mkfs.fat", "mkntfs", "fsck.fat", "mcopy",
                             "ntfscat", "dbus-send", "udevadm"}) {
      NULLVANE_REQUIRE_TOOL(tool);
    }
    NULLVANE_REQUIRE_USER_CAN_RUN(kUser, kGroup, NULLVANE_CLI_PATH);
    for (const char* daemon : {"/usr/libexec/udisks2/udisksd", "/usr/lib/polkit-1/polkitd",
                               "/lib/systemd/systemd-udevd", "/usr/bin/dbus-daemon"}) {
      if (access(daemon, X_OK) != 0) GTEST_SKIP() << "needs " << daemon << " (udisks2, polkitd, udev, dbus)";
    }
    ASSERT_EQ(chmod(temp_.path().c_str(), 0711), 0);
    home_ = temp_ / "home";
    fs::create_directories(home_);
    ASSERT_EQ(chown(home_.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(chmod(home_.c_str(), 0700), 0);
  }

  // Starts the daemons for `loop`; skips the test with their words when
  // they cannot run here.
  void startSandbox(const LoopDevice& loop, const std::string& rule) { startSandbox(loop.device(), rule); }
  void startSandbox(const std::string& loopDevice, const std::string& rule) {
    sandbox_ = std::make_unique<UdisksSandbox>(temp_ / "sandbox", loopDevice, rule);
    if (!sandbox_->ready()) GTEST_SKIP() << "udisks2 cannot run here: " << sandbox_->problem();
  }

  // `argv` as the user, inside the sandbox's namespace, on its bus.
  BoundedRun asUser(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 180s) {
    return runBounded(userArgv(argv), timeout);
  }
  std::vector<std::string> userArgv(const std::vector<std::string>& argv) const {
    std::vector<std::string> full;
    if (sandbox_) full = {"nsenter", "--target", std::to_string(sandbox_->pid()), "--mount", "--"};
    const std::string bus = sandbox_           ? sandbox_->busAddress()
                            : !busAddress_.empty() ? busAddress_
                                                   : "unix:path=" + (temp_ / "no-bus").string();
    full.insert(full.end(), {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup),
                             "--clear-groups", "env", "HOME=" + home_.string(),
                             "XDG_CONFIG_HOME=" + (home_ / "config").string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus});
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  BoundedRun cliAsUser(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 180s) {
    std::vector<std::string> argv{NULLVANE_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return asUser(argv, timeout);
  }

  // The letter `attach` printed for the device.
  std::string attachAsUser(const std::string& device) {
    const BoundedRun run = cliAsUser({"attach", device}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = run.lines();
    if (lines.empty() || lines.back().size() != 2 || lines.back()[1] != ':') return {};
    return lines.back().substr(0, 1);
  }

  // The test's own check that the user cannot simply open the device.
  ::testing::AssertionResult userCannotOpen(const std::string& device) {
    const BoundedRun run = runBounded({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dd",
                                       "if=" + device, "of=/dev/null", "count=1", "status=none"},
                                      30s);
    if (run.exitCode == 0) return ::testing::AssertionFailure() << "the user can read " << device;
    return ::testing::AssertionSuccess();
  }

  // A `kind` volume of `mib` MiB (holding marker files when `marked`) on a
  // loop device of the test's own that the user cannot open by itself. The
  // test goes on only without a fatal failure.
  void makeDevice(VolumeKind kind, int mib, bool marked) {
    image_ = temp_ / "device.img";
    std::string error;
    ASSERT_TRUE(makeVolume(image_, kind, mib, &error)) << error;
    if (marked) {
      marker_ = randomMarker();
      ASSERT_TRUE(writeMarkerFiles(image_, kind, marker_, temp_.path(), &error)) << error;
    }
    loop_ = std::make_unique<LoopDevice>(image_);
    ASSERT_TRUE(loop_->ok()) << loop_->error();
    ASSERT_TRUE(userCannotOpen(loop_->device()));
  }

  fs::path home_;
  std::string busAddress_;  // a bus of the test's own without the sandbox
  fs::path image_;
  std::vector<uint8_t> marker_;
  // Declared before the sandbox, so the daemon has let go of the device
  // before it is detached.
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<UdisksSandbox> sandbox_;
};

struct VolumeCase {
  const char* name;
  VolumeKind kind;
  int mib;
  const char* fs;  // what the wipe asks for: the same file system, so the quick format stays quick
  const char* probed;
};

void PrintTo(const VolumeCase& c, std::ostream* out) { *out << c.name; }

class WipeThroughUdisks : public ThroughUdisks, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(WipeThroughUdisks, TheUserFormatsAndWipesALoopDevice) {
  const VolumeCase& volume = GetParam();
  makeDevice(volume.kind, volume.mib, true);
  if (HasFatalFailure()) return;
  startSandbox(*loop_, kAllowRule);
  if (IsSkipped()) return;

  const std::string letter = attachAsUser(loop_->device());
  ASSERT_FALSE(letter.empty());
  const BoundedRun run = cliAsUser({"wipe", letter, "--fs", volume.fs, "--pattern", "0", "--quick", "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto lines = run.lines();
  EXPECT_EQ(checkJobEnded(lines, letter[0]), "") << run.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Format Disk: Finished OK"), lines.end()) << run.out;
  // The user sees the volume root would see: the quick format stays quick.
  EXPECT_NE(std::find(lines.begin(), lines.end(), letter + ":\\ Checking Existing Drive Format"), lines.end())
      << run.out;
  EXPECT_EQ(run.out.find("Appears to be Unformatted"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Writing zeros over"), std::string::npos) << "a quick format became a full one:\n" << run.out;
  EXPECT_EQ(run.out.find("New Volume Space: -1"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("volume.img"), std::string::npos) << "the shadow image shows in the log:\n" << run.out;

  // The user reads what root would: the facts, and every unused area (the
  // device named by its path, as info, view and wipe take it).
  const BoundedRun info = cliAsUser({"info", loop_->device()}, 60s);
  EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
  EXPECT_NE(info.out.find(std::string("Filesystem:\t") + volume.fs), std::string::npos) << info.out;
  const BoundedRun audit = cliAsUser({"audit", loop_->device()});
  EXPECT_EQ(audit.exitCode, 0) << audit.out << audit.err;
  EXPECT_NE(audit.out.find("bytes are uniform."), std::string::npos) << audit.out << audit.err;

  sandbox_.reset();  // the device is the test's alone again
  EXPECT_EQ(probedType(image_), volume.probed);
  EXPECT_EQ(checkCleanVolume(image_), "");
  const auto found = findInFile(image_, marker_);
  EXPECT_FALSE(found.has_value()) << "old data survives at byte " << found.value_or(0);
}

INSTANTIATE_TEST_SUITE_P(EveryFileSystem, WipeThroughUdisks,
                         ::testing::Values(VolumeCase{"Fat12", VolumeKind::Fat12, 4, "FAT", "vfat"},
                                           VolumeCase{"Fat16", VolumeKind::Fat16, 16, "FAT", "vfat"},
                                           VolumeCase{"Fat32", VolumeKind::Fat32, 34, "FAT32", "vfat"},
                                           VolumeCase{"Ntfs", VolumeKind::Ntfs, 16, "NTFS", "ntfs"}),
                         [](const ::testing::TestParamInfo<VolumeCase>& param) { return param.param.name; });

// A full format of a device that held another file system: zeros first,
// through the same descriptor, then the new file system.
TEST_F(ThroughUdisks, AFullFormatZeroesTheDeviceFirst) {
  makeDevice(VolumeKind::Fat16, 16, true);
  if (HasFatalFailure()) return;
  startSandbox(*loop_, kAllowRule);
  if (IsSkipped()) return;
  const std::string letter = attachAsUser(loop_->device());
  ASSERT_FALSE(letter.empty());
  const BoundedRun run = cliAsUser({"wipe", letter, "--fs", "NTFS", "--pattern", "0", "--yes"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto lines = run.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Writing zeros over " + letter + ":\\"), lines.end()) << run.out;
  sandbox_.reset();
  EXPECT_EQ(probedType(image_), "ntfs");
  EXPECT_EQ(checkCleanVolume(image_), "");
  // Nothing of the old volume is left anywhere, in use or free.
  EXPECT_FALSE(findInFile(image_, marker_).has_value());
  const std::vector<uint8_t> stale(staleFiller().begin(), staleFiller().end());
  EXPECT_FALSE(findInFile(image_, stale).has_value());
}

struct RefusalCase {
  const char* name;
  const char* rule;     // empty: no rule, so polkit would ask for a password
  const char* because;  // the line that says why
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedThroughUdisks : public ThroughUdisks, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedThroughUdisks, NothingIsWrittenAndTheReasonIsGiven) {
  const RefusalCase& refusal = GetParam();
  makeDevice(VolumeKind::Fat16, 16, false);
  if (HasFatalFailure()) return;
  const auto before = readFileBytes(image_);
  startSandbox(*loop_, refusal.rule);
  if (IsSkipped()) return;

  const std::string letter = attachAsUser(loop_->device());
  ASSERT_FALSE(letter.empty());
  for (const char* fs : {"FAT", "NTFS"}) {
    SCOPED_TRACE(fs);
    const BoundedRun run = cliAsUser({"wipe", letter, "--fs", fs, "--pattern", "0", "--quick", "--yes"});
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = run.lines();
    const auto rights = std::find(lines.begin(), lines.end(), "Format Disk: Insufficient Rights");
    ASSERT_NE(rights, lines.end()) << run.out;
    ASSERT_NE(rights, lines.begin());
    EXPECT_NE(std::prev(rights)->find(refusal.because), std::string::npos) << run.out;
    EXPECT_NE(std::prev(rights)->find("polkit action org.freedesktop.udisks2.open-device"), std::string::npos)
        << run.out;
    EXPECT_EQ(lines.back(), "Format Disk Failed") << run.out;
    EXPECT_EQ(run.out.find("Start erasing disk"), std::string::npos) << "no job may start:\n" << run.out;
  }
  // The facts of a device the user may not read are no facts: said, with
  // polkit's word, and a failure.
  const BoundedRun info = cliAsUser({"info", letter}, 60s);
  EXPECT_EQ(info.exitCode, 1) << info.out << info.err;
  EXPECT_NE(info.err.find(refusal.because), std::string::npos) << info.err;
  EXPECT_EQ(info.out.find("No disk present"), std::string::npos) << info.out;
  sandbox_.reset();
  EXPECT_TRUE(readFileBytes(image_) == before) << "the device was changed";
}

INSTANTIATE_TEST_SUITE_P(
    ByPolkit, RefusedThroughUdisks,
    ::testing::Values(RefusalCase{"DeniedByARule", kDenyRule, "The system refused to let udisks2 open"},
                      RefusalCase{"NoAuthenticationAgent", "", "needs an authentication agent"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// An NTFS volume the user mounted through udisks2 is unmounted through it
// for the format, mounted again afterwards, and filled through its mount.
TEST_F(ThroughUdisks, AMountedNtfsVolumeIsUnmountedAndMountedAgain) {
  NULLVANE_REQUIRE_TOOL("udisksctl");
  NULLVANE_REQUIRE_TOOL("findmnt");
  NULLVANE_REQUIRE_FUSE();
  makeDevice(VolumeKind::Ntfs, 16, false);
  if (HasFatalFailure()) return;
  startSandbox(*loop_, kAllowRule);
  if (IsSkipped()) return;
  const BoundedRun mounted = asUser({"udisksctl", "mount", "--no-user-interaction", "-b", loop_->device()}, 60s);
  if (mounted.exitCode != 0) GTEST_SKIP() << "udisks2 cannot mount NTFS here: " << mounted.out << mounted.err;
  auto mountPoint = [&] {
    const BoundedRun found = asUser({"findmnt", "-n", "-o", "TARGET", "--source", loop_->device()}, 30s);
    const auto lines = found.lines();
    return lines.empty() ? std::string() : lines.front();
  };
  ASSERT_NE(mountPoint(), "");

  const std::string letter = attachAsUser(loop_->device());
  ASSERT_FALSE(letter.empty());
  const std::string mountedAt = mountPoint();
  const BoundedRun run = cliAsUser({"wipe", letter, "--fs", "NTFS", "--pattern", "0", "--quick", "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(checkJobEnded(run.lines(), letter[0]), "") << run.out;
  EXPECT_EQ(run.out.find("could not be mounted again"), std::string::npos) << run.out;
  const std::string mountedAgain = mountPoint();
  EXPECT_NE(mountedAgain, "") << "the volume was not mounted again";
  // Both moves are in the log: where it was taken from, where it is now.
  const auto lines = run.lines();
  const std::string name = letter + ":\\";
  EXPECT_NE(std::find(lines.begin(), lines.end(), name + " was unmounted from " + mountedAt), lines.end()) << run.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), name + " was mounted again at " + mountedAgain), lines.end())
      << run.out;

  const BoundedRun unmounted = asUser({"udisksctl", "unmount", "--no-user-interaction", "-b", loop_->device()}, 60s);
  EXPECT_EQ(unmounted.exitCode, 0) << unmounted.out << unmounted.err;
  EXPECT_EQ(mountPoint(), "");
  sandbox_.reset();
  EXPECT_EQ(checkCleanVolume(image_), "");
}

// polkit allows everything but the rescan after the new file system: the
// wipe stands, and the log says what was refused and that it stands.
TEST_F(ThroughUdisks, ARefusedRescanIsSaidAndTheWipeStands) {
  makeDevice(VolumeKind::Fat16, 16, true);
  if (HasFatalFailure()) return;
  startSandbox(*loop_, R"(polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.udisks2.rescan") return polkit.Result.NO;
  if (action.id.indexOf("org.freedesktop.udisks2.") == 0 && subject.user == "nobody") return polkit.Result.YES;
});
)");
  if (IsSkipped()) return;
  const std::string letter = attachAsUser(loop_->device());
  ASSERT_FALSE(letter.empty());
  const BoundedRun run = cliAsUser({"wipe", letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto lines = run.lines();
  const auto said = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("polkit action org.freedesktop.udisks2.rescan") != std::string::npos;
  });
  ASSERT_NE(said, lines.end()) << run.out;
  EXPECT_NE(said->find("the new file system stands"), std::string::npos) << *said;
  sandbox_.reset();
  EXPECT_EQ(checkCleanVolume(image_), "");
  EXPECT_FALSE(findInFile(image_, marker_).has_value());
}

// An image of root's that the user may only read, attached by the user: the
// wipe is refused for want of rights, not because anyone uses the drive.
TEST_F(ThroughUdisks, ARootImageTheUserMayOnlyReadIsRefusedForRights) {
  const fs::path folder = temp_ / "images";
  fs::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const fs::path image = folder / "root.img";
  std::string error;
  ASSERT_TRUE(makeVolume(image, VolumeKind::Fat16, 16, &error)) << error;
  ASSERT_EQ(chmod(image.c_str(), 0644), 0);
  const auto before = readFileBytes(image);
  startSandbox(std::string("none"), kAllowRule);
  if (IsSkipped()) return;
  const std::string letter = attachAsUser(image.string());
  ASSERT_FALSE(letter.empty());
  const BoundedRun run = cliAsUser({"wipe", letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("No rights to open " + letter + ":\\"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Drive In Use"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Start erasing disk"), std::string::npos) << run.out;
  EXPECT_TRUE(readFileBytes(image) == before) << "the image was changed";
}

// Every polkit check udisks2 asks for, recorded by the rule that allows it.
constexpr const char* kCountingRule = R"(polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.freedesktop.udisks2.") == 0 && subject.user == "nobody") {
    polkit.log("nullvane-check " + action.id);
    return polkit.Result.YES;
  }
});
)";

// The actions polkit was asked about since `from` lines of its log.
std::vector<std::string> polkitChecks(const fs::path& log, size_t* from) {
  std::vector<std::string> checks;
  const auto lines = splitLines(readTextFile(log));
  for (size_t i = *from; i < lines.size(); ++i) {
    const auto at = lines[i].find("nullvane-check ");
    if (at != std::string::npos) checks.push_back(lines[i].substr(at + 15));
  }
  *from = lines.size();
  return checks;
}

size_t distinct(std::vector<std::string> actions) {
  std::sort(actions.begin(), actions.end());
  return static_cast<size_t>(std::unique(actions.begin(), actions.end()) - actions.begin());
}

// With auth_admin_keep a password answers every later check of the same
// action by the same program: a wipe may ask for at most two actions, a
// look at one drive for one.
TEST_F(ThroughUdisks, AJobAsksPolkitForFewActions) {
  makeDevice(VolumeKind::Fat16, 16, true);
  if (HasFatalFailure()) return;
  startSandbox(*loop_, kCountingRule);
  if (IsSkipped()) return;
  const fs::path log = temp_ / "sandbox" / "polkitd.log";
  size_t read = 0;
  const std::string letter = attachAsUser(loop_->device());
  ASSERT_FALSE(letter.empty());
  polkitChecks(log, &read);

  const BoundedRun info = cliAsUser({"info", letter}, 60s);
  EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
  const auto infoChecks = polkitChecks(log, &read);
  const BoundedRun run = cliAsUser({"wipe", letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto wipeChecks = polkitChecks(log, &read);
  auto text = [](const std::vector<std::string>& checks) {
    std::string all;
    for (const auto& c : checks) all += c + "\n";
    return all;
  };
  std::printf("polkit checks: info %zu (%zu actions), wipe %zu (%zu actions)\n", infoChecks.size(),
              distinct(infoChecks), wipeChecks.size(), distinct(wipeChecks));
  // The rule records: an empty record would prove nothing.
  ASSERT_FALSE(wipeChecks.empty()) << "polkit's log holds no check:\n" << readTextFile(log);
  EXPECT_LE(distinct(infoChecks), 1u) << text(infoChecks);
  EXPECT_LE(distinct(wipeChecks), 2u) << text(wipeChecks);
}

// The loop devices backed by `image`, as losetup lists them.
std::vector<std::string> loopsOf(const fs::path& image) {
  std::vector<std::string> devices;
  const CommandResult listed = runCommand({"losetup", "--noheadings", "--output", "NAME", "-j", image.string()});
  for (const std::string& line : splitLines(listed.output)) {
    if (line.rfind("/dev/loop", 0) == 0) devices.push_back(line);
  }
  return devices;
}

// An image of the user's own becomes a loop device through Manager.LoopSetup
// (with the user's descriptor of the file), is wiped as such, and the loop
// device goes again with 'detach'.
TEST_F(ThroughUdisks, AnImageOfTheUsersOwnIsWipedOnALoopDeviceThatUdisksSetUp) {
  const fs::path image = home_ / "drive.img";
  const std::vector<uint8_t> marker = randomMarker();
  std::string error;
  ASSERT_TRUE(makeVolume(image, VolumeKind::Fat16, 16, &error)) << error;
  ASSERT_TRUE(writeMarkerFiles(image, VolumeKind::Fat16, marker, temp_.path(), &error)) << error;
  ASSERT_EQ(chown(image.c_str(), kUser, kGroup), 0);
  startSandbox(std::string("none"), kAllowRule);
  if (IsSkipped()) return;
  // Whatever happens below, no loop device of this image outlives the test.
  struct Detacher {
    fs::path image;
    ~Detacher() {
      for (const auto& device : loopsOf(image)) runCommand({"losetup", "-d", device});
    }
  } detacher{image};

  const BoundedRun attached = cliAsUser({"attach", image.string(), "--loop"}, 60s);
  ASSERT_EQ(attached.exitCode, 0) << attached.out << attached.err;
  const auto loops = loopsOf(image);
  ASSERT_EQ(loops.size(), 1u) << attached.out << attached.err;
  ASSERT_TRUE(userCannotOpen(loops.front()));
  const std::string letter = attached.lines().back().substr(0, 1);

  const BoundedRun run = cliAsUser({"wipe", letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(checkJobEnded(run.lines(), letter[0]), "") << run.out;

  const BoundedRun detached = cliAsUser({"detach", letter}, 60s);
  EXPECT_EQ(detached.exitCode, 0) << detached.out << detached.err;
  // The kernel lets go of a loop device that someone else has open for a
  // moment (a drive list probing every device) once they close it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!loopsOf(image).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(loopsOf(image).empty()) << "the loop device was left attached";
  sandbox_.reset();
  EXPECT_EQ(checkCleanVolume(image), "");
  EXPECT_FALSE(findInFile(image, marker).has_value());
}

#ifdef NULLVANE_UDISKS_WINDOW_TEST
// A program of the user's, ended with SIGTERM (so Xvfb removes its socket)
// and reaped.
struct UserProcess {
  explicit UserProcess(const std::vector<std::string>& argv) : process(argv) {}
  ~UserProcess() {
    if (!process.started()) return;
    process.sendSignal(SIGTERM);
    process.wait();
  }
  SpawnedProcess process;
};

// A display of the user's: Xvfb with openbox, and a runtime folder.
struct UserDisplay {
  using Argv = std::vector<std::string>;
  // `asUser` makes a command line the user's; `runsAsUser` runs one.
  UserDisplay(const std::function<Argv(const Argv&)>& asUser, const std::function<bool(const Argv&)>& runsAsUser,
              fs::path runtimeDir)
      : xvfb(asUser({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"})),
        runtime(std::move(runtimeDir)) {
    // Xvfb picks a free display and names it on its standard output.
    const auto number = xvfb.process.readLine(30000);
    if (!number) return;
    windowManager = std::make_unique<UserProcess>(asUser({"sh", "-c", "exec openbox >/dev/null 2>&1", "openbox"}));
    if (runsAsUser({"mkdir", "-p", "-m", "700", runtime.string()})) display = ":" + *number;
  }
  bool ready() const { return !display.empty(); }
  // `argv` run on this display (with its environment before it).
  std::vector<std::string> env(std::vector<std::string> argv) const {
    std::vector<std::string> full{"env", "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
                                  "XDG_RUNTIME_DIR=" + runtime.string()};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  UserProcess xvfb;
  std::unique_ptr<UserProcess> windowManager;
  fs::path runtime;
  std::string display;
};

// The window, as the user, under Xvfb with openbox: it formats the loop
// device as FAT and wipes it, then as NTFS, clicking as a user would.
TEST_F(ThroughUdisks, TheWindowFormatsAndWipesALoopDeviceAsTheUser) {
  NULLVANE_REQUIRE_TOOL("Xvfb");
  NULLVANE_REQUIRE_TOOL("openbox");
  makeDevice(VolumeKind::Fat16, 16, true);
  if (HasFatalFailure()) return;
  startSandbox(*loop_, kAllowRule);
  if (IsSkipped()) return;

  UserDisplay display([this](const UserDisplay::Argv& argv) { return userArgv(argv); },
                      [this](const UserDisplay::Argv& argv) { return asUser(argv, 30s).exitCode == 0; },
                      home_ / "runtime");
  if (!display.ready()) GTEST_SKIP() << "Xvfb did not start";
  const BoundedRun run = asUser(display.env({"NULLVANE_TEST_DEVICE=" + loop_->device(), NULLVANE_UDISKS_WINDOW_TEST}),
                                300s);
  ASSERT_FALSE(run.timedOut) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Totals: 4 passed, 0 failed, 0 skipped"), std::string::npos) << run.out << run.err;

  sandbox_.reset();
  EXPECT_EQ(probedType(image_), "ntfs");
  EXPECT_EQ(checkCleanVolume(image_), "");
  EXPECT_FALSE(findInFile(image_, marker_).has_value());
}
#endif

// A bus of the test's own that every user may use, without udisks2 or with
// a daemon on it that holds udisks2's name and does not answer
// (hung_udisks.cpp, `mode` one of its).
struct PrivateBus {
  explicit PrivateBus(const fs::path& dir, const char* mode = nullptr, const std::string& device = {}) {
    fs::create_directories(dir);
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig><type>system</type><listen>unix:path=" << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                             "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "</policy></busconfig>\n";
    bus = std::make_unique<SpawnedProcess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"});
    // It prints its address once it listens.
    if (!bus->readLine(30000)) return;
    address = "unix:path=" + (dir / "bus").string();
    if (!mode) {
      ready = true;
      return;
    }
#ifdef NULLVANE_HUNG_UDISKS
    std::vector<std::string> argv{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address, NULLVANE_HUNG_UDISKS, mode};
    if (!device.empty()) argv.push_back(device);
    daemon = std::make_unique<SpawnedProcess>(argv);
    ready = daemon->readLine(30000) == std::optional<std::string>("ready");
#endif
  }
  // The daemon goes first (a stopped one too: SIGKILL), then its bus.
  ~PrivateBus() {
    daemon.reset();
    bus.reset();
  }
  std::unique_ptr<SpawnedProcess> bus;
  std::unique_ptr<SpawnedProcess> daemon;
  std::string address;
  bool ready = false;
};

struct HungCase {
  const char* name;
  const char* mode;  // hung_udisks's: "silent" answers not even a ping
};

void PrintTo(const HungCase& c, std::ostream* out) { *out << c.name; }

#ifdef NULLVANE_HUNG_UDISKS
class HungUdisks : public ThroughUdisks, public ::testing::WithParamInterface<HungCase> {};

// Nothing waits for a password here, so nothing may wait long: each command
// ends, says that udisks2 does not answer, and leaves the device as it was.
// The bound below only keeps a hang from stalling the suite.
TEST_P(HungUdisks, EveryCommandEndsAndSaysUdisksDoesNotAnswer) {
  NULLVANE_REQUIRE_TOOL("dbus-daemon");
  makeDevice(VolumeKind::Fat16, 16, false);
  if (HasFatalFailure()) return;
  const auto before = readFileBytes(image_);
  PrivateBus hung(temp_ / "hung", GetParam().mode);
  ASSERT_TRUE(hung.ready) << "the hung daemon did not take its name";
  busAddress_ = hung.address;
  const std::string device = loop_->device();
  const std::vector<std::vector<std::string>> commands{
      {"drives"}, {"info", device}, {"wipe", device, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    const BoundedRun run = cliAsUser(command, 150s);
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("udisks2 does not answer ("), std::string::npos) << run.out << run.err;
    if (command.front() != "drives") {
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    }
  }
  EXPECT_TRUE(readFileBytes(image_) == before) << "the device was changed";
}

// A step that waits for a password nobody types (the stub keeps the
// writable open waiting) ends with Ctrl-C as the Stop button ends a job:
// at once, saying so, with nothing written. The bound only keeps a hang
// from stalling the suite.
TEST_F(ThroughUdisks, AStopEndsAWaitForAPassword) {
  NULLVANE_REQUIRE_TOOL("dbus-daemon");
  makeDevice(VolumeKind::Fat16, 16, false);
  if (HasFatalFailure()) return;
  const auto before = readFileBytes(image_);
  PrivateBus asking(temp_ / "asking", "asks", loop_->device());
  ASSERT_TRUE(asking.ready) << "the stub did not take its name";
  busAddress_ = asking.address;
  std::vector<std::string> argv{NULLVANE_CLI_PATH, "wipe", loop_->device(), "--fs", "FAT", "--pattern", "0", "--quick",
                                "--yes"};
  SpawnedProcess wipe(userArgv(argv));
  ASSERT_TRUE(wipe.started());
  // The job has begun (its first line) and now waits on the writable open.
  std::string seen;
  while (auto line = wipe.readLine(60000)) {
    seen += *line + "\n";
    if (line->find("Starting to Format Drive") != std::string::npos ||
        line->find("Checking Existing Drive Format") != std::string::npos) {
      break;
    }
  }
  ASSERT_TRUE(wipe.running()) << seen;
  wipe.sendSignal(SIGINT);
  std::vector<std::string> rest;
  // A failure limit only: a wait that is not stopped is ended here.
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (wipe.running() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
  if (wipe.running()) wipe.sendSignal(SIGKILL);
  const int status = wipe.wait(&rest);
  for (const auto& line : rest) seen += line + "\n";
  EXPECT_EQ(status, 1) << seen;
  EXPECT_NE(seen.find("Stopped while udisks2 waited for permission to open " + loop_->device()), std::string::npos)
      << seen;
  EXPECT_TRUE(readFileBytes(image_) == before) << "the device was changed";
}

INSTANTIATE_TEST_SUITE_P(Stub, HungUdisks,
                         ::testing::Values(HungCase{"AnswersNothing", "silent"},
                                           HungCase{"AnswersOnlyPings", "ping-only"}),
                         [](const ::testing::TestParamInfo<HungCase>& param) { return param.param.name; });

#if defined(NULLVANE_UDISKS_HUNG_WINDOW_TEST) && defined(NULLVANE_UDISKS_WINDOW_TEST)
class HungUdisksWindow : public ThroughUdisks, public ::testing::WithParamInterface<HungCase> {};

// The window, as the user under Xvfb with openbox, against the stub: it
// appears, lists and selects the drive, and a wipe ends saying udisks2 does
// not answer; against the stub that keeps the writable open waiting, the
// window answers meanwhile and Stop ends the wait (udisks_hung_window_test).
// The device is left as it was. The bound only keeps a hang from stalling
// the suite.
TEST_P(HungUdisksWindow, TheWindowAnswersAndItsWipeEnds) {
  NULLVANE_REQUIRE_TOOL("dbus-daemon");
  NULLVANE_REQUIRE_TOOL("Xvfb");
  NULLVANE_REQUIRE_TOOL("openbox");
  makeDevice(VolumeKind::Fat16, 16, false);
  if (HasFatalFailure()) return;
  const auto before = readFileBytes(image_);
  const bool asks = std::string(GetParam().mode) == "asks";
  PrivateBus hung(temp_ / "hung", GetParam().mode, asks ? loop_->device() : std::string());
  ASSERT_TRUE(hung.ready) << "the stub did not take its name";
  busAddress_ = hung.address;

  UserDisplay display([this](const UserDisplay::Argv& argv) { return userArgv(argv); },
                      [this](const UserDisplay::Argv& argv) { return asUser(argv, 30s).exitCode == 0; },
                      home_ / "runtime");
  if (!display.ready()) GTEST_SKIP() << "Xvfb did not start";
  const BoundedRun run = asUser(display.env({"NULLVANE_TEST_DEVICE=" + loop_->device(),
                                             std::string("NULLVANE_TEST_STUB=") + GetParam().mode,
                                             NULLVANE_UDISKS_HUNG_WINDOW_TEST}),
                                240s);
  ASSERT_FALSE(run.timedOut) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Totals: 3 passed, 0 failed, 1 skipped"), std::string::npos) << run.out << run.err;
  EXPECT_TRUE(readFileBytes(image_) == before) << "the device was changed";
}

INSTANTIATE_TEST_SUITE_P(Stub, HungUdisksWindow,
                         ::testing::Values(HungCase{"AnswersOnlyPings", "ping-only"},
                                           HungCase{"KeepsTheOpenWaiting", "asks"}),
                         [](const ::testing::TestParamInfo<HungCase>& param) { return param.param.name; });
#endif
#endif

struct AbsentCase {
  const char* name;
  bool bus;          // a system bus without udisks2 on it; else none at all
  const char* says;  // what the user is told to start
};

void PrintTo(const AbsentCase& c, std::ostream* out) { *out << c.name; }

class WithoutUdisks : public ThroughUdisks, public ::testing::WithParamInterface<AbsentCase> {};

// Without a udisks2 daemon the user keeps the rights the user has: the
// direct open is refused, and the words say that udisks2 could not be asked
// and what to start (or to run the program as root).
TEST_P(WithoutUdisks, TheDirectOpenDecidesAndUdisksIsNamed) {
  NULLVANE_REQUIRE_TOOL("dbus-daemon");
  makeDevice(VolumeKind::Fat16, 16, false);
  if (HasFatalFailure()) return;
  const auto before = readFileBytes(image_);
  std::unique_ptr<PrivateBus> bus;
  if (GetParam().bus) {
    bus = std::make_unique<PrivateBus>(temp_ / "bus");
    ASSERT_TRUE(bus->ready) << "dbus-daemon did not start";
    busAddress_ = bus->address;
  }
  const std::string letter = attachAsUser(loop_->device());
  ASSERT_FALSE(letter.empty());
  const BoundedRun run = cliAsUser({"wipe", letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const auto lines = run.lines();
  const auto rights = std::find(lines.begin(), lines.end(), "Format Disk: Insufficient Rights");
  ASSERT_NE(rights, lines.end()) << run.out;
  ASSERT_NE(rights, lines.begin());
  EXPECT_NE(std::prev(rights)->find("No rights to open " + loop_->device()), std::string::npos) << run.out;
  EXPECT_NE(std::prev(rights)->find(GetParam().says), std::string::npos) << run.out;
  EXPECT_NE(std::prev(rights)->find("or run the program as root"), std::string::npos) << run.out;

  // The facts of a device that cannot be read are no facts: said, and a failure.
  const BoundedRun info = cliAsUser({"info", letter}, 60s);
  EXPECT_EQ(info.exitCode, 1) << info.out << info.err;
  EXPECT_NE(info.err.find(GetParam().says), std::string::npos) << info.err;
  EXPECT_TRUE(readFileBytes(image_) == before) << "the device was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Absent, WithoutUdisks,
    ::testing::Values(AbsentCase{"NoSystemBus", false, "there is no system bus"},
                      AbsentCase{"NoDaemonOnTheBus", true, "udisks2 is not running on the system bus"}),
    [](const ::testing::TestParamInfo<AbsentCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nullvane::test
