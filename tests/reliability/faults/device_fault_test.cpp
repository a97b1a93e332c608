// A device that breaks while the fill writes to it: a write that fails once,
// a device that dies, one that turns read-only, one that gets smaller, and
// an image file cut short or deleted from outside. Whatever happens, the job
// says so, still runs its closing steps ("Elapsed Time: ", the policy value
// removed), ends its log with what it did not erase instead of "Completed.",
// the CLI exits with 1 within a bounded time and its report's result is
// "failed", and once the device works again a new wipe makes a clean volume
// of it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/hive/hive.h"
#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int kImageMiB = 16;

// The transient failure hits a write of the fill's data (at least 64 KiB):
// a file system may repair a failed write of its own records by writing
// them again later, and then rightly says nothing.
// The reason of a write failure that may or may not come first: the job
// may see the device smaller before a write past its new end fails.
const char* const kMaybe = "?";

struct DeviceFault {
  const char* name;
  VolumeKind kind;
  const char* fs;
  // A command for the fault layer, "cut" to truncate the image file itself
  // to half its size, behind the layer's back, or "delete" to delete the
  // image the drive was attached by.
  const char* fault;
  // The reason in "Writing to drive X: failed (...)": "" for any reason,
  // nullptr when the fill ends without that line, kMaybe for at most one.
  const char* reason;
  // What the report names first as not erased; nullptr for either of the
  // free space and the medium (a device that shrinks may fail a write
  // before the job sees it smaller).
  const char* notErased;
  bool cleanAfterwards;  // the removal could still write: the volume is whole
  // A one-pass pattern fills the volume in a blink and writes no sync
  // between passes: the layer slows every write so the fault still comes
  // during the fill, and the failure must be caught at the file's close.
  int pattern = 6;
};

void PrintTo(const DeviceFault& c, std::ostream* out) { *out << c.name; }

class FaultUnderFill : public CliWorld, public ::testing::WithParamInterface<DeviceFault> {};

TEST_P(FaultUnderFill, TheJobSaysSoFinishesAndExits) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  const DeviceFault& c = GetParam();
  const fs::path backing = temp_ / "disk" / "drive.img";
  fs::create_directories(backing.parent_path());
  std::string error;
  ASSERT_TRUE(makeVolume(backing, c.kind, kImageMiB, &error)) << error;
  FaultFs layer(backing, temp_ / "mnt");
  ASSERT_TRUE(layer.ok()) << layer.error();
  char letter = 0;
  ASSERT_TRUE(attach(layer.image(), &letter));
  const std::string drive(1, letter);
  const std::string erasing = "Secure erasing disk " + drive + ":";
  const std::string writeFailed = "Writing to drive " + drive + ": failed (";

  // The 35-pass pattern keeps the fill busy long enough to break the device
  // under it; quicker ones get slower writes.
  const char* delay = c.pattern == 6 ? nullptr : c.pattern == 5 ? "delay 1500" : "delay 6000";
  if (delay != nullptr) {
    ASSERT_TRUE(layer.command(delay));
  }
  const fs::path output = temp_ / "wipe.txt";
  const fs::path report = temp_ / "wipe.json";
  ChildProcess wipe(cliArgv({"wipe", drive, "--fs", c.fs, "--pattern", std::to_string(c.pattern), "--quick", "--yes",
                             "--report", report.string()}),
                    output);
  ASSERT_TRUE(wipe.started());
  auto said = [&](const std::string& text) { return readTextFile(output).find(text) != std::string::npos; };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!said(erasing) && wipe.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(said(erasing)) << readTextFile(output);
  // Fill data flowing, not only the scratch directory being made.
  const uint64_t fillStart = layer.value("bytes");
  ASSERT_TRUE(layer.waitUntil([&](const auto& s) { return s.at("bytes") >= fillStart + (2 << 20); }, 60s));
  ASSERT_FALSE(said("Elapsed Time: ")) << "the fill ended before the fault came";

  const bool deleted = std::string(c.fault) == "delete";
  if (std::string(c.fault) == "cut") {
    ASSERT_EQ(truncate(backing.c_str(), static_cast<off_t>((kImageMiB << 20) / 2)), 0);
  } else if (deleted) {
    ASSERT_TRUE(fs::remove(layer.image()));
  } else {
    ASSERT_TRUE(layer.command(c.fault)) << c.fault;
  }
  const auto status = wipe.waitFor(120s);
  ASSERT_TRUE(status.has_value()) << "the wipe hung after the fault; it said:\n" << readTextFile(output);
  const std::string text = readTextFile(output);
  const auto lines = splitLines(text);
  EXPECT_EQ(*status, 1) << text;
  EXPECT_EQ(checkJobEnded(lines, letter, JobEnd::Failed), "");
  EXPECT_EQ(jsonField(report, "result"), "failed");
  const std::string notErased = jsonField(report, "wipe/not_erased/0");
  if (c.notErased != nullptr) {
    EXPECT_EQ(notErased, c.notErased);
  } else {
    EXPECT_TRUE(notErased == "free_space" || notErased == "medium") << notErased;
  }
  const auto failures = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(writeFailed, 0) == 0 &&
           line.find("); the rest of its free space was not erased.") != std::string::npos;
  });
  if (c.reason == kMaybe) {
    EXPECT_LE(failures, 1) << text;
  } else if (c.reason != nullptr) {
    EXPECT_EQ(failures, 1) << text;
    if (*c.reason != '\0') {
      EXPECT_NE(text.find(writeFailed + c.reason + ")"), std::string::npos) << text;
    }
  } else {
    EXPECT_EQ(failures, 0) << text;
  }
  EXPECT_EQ(text.find("Canceled."), std::string::npos) << text;
  HiveRegistry hive(HiveRegistry::defaultPath());
  EXPECT_FALSE(hive.valueExists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                                "NoLowDiskSpaceChecks"))
      << "the job's last step did not run";
  if (c.cleanAfterwards) {
    EXPECT_EQ(checkCleanVolume(backing), "");
  }

  if (deleted) return;  // nothing is left to wipe by that name
  // The device works again: a new wipe puts the volume right.
  ASSERT_TRUE(layer.command("reset"));
  if (std::string(c.fault) == "cut") {
    ASSERT_EQ(truncate(backing.c_str(), static_cast<off_t>(kImageMiB << 20)), 0);
  }
  const BoundedRun again = cli({"wipe", drive, "--fs", c.fs, "--pattern", "0", "--quick", "--yes"});
  ASSERT_FALSE(again.timedOut) << again.out;
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(checkJobEnded(again.lines(), letter), "");
  EXPECT_EQ(checkCleanVolume(backing), "");
}

const char* kEio = "the device reported an input/output error";
// A read-only device refuses writes with EROFS, and the flush between two
// passes then fails too, so which of them comes first decides the words. A
// device that got smaller answers the writes past its new end with ENOSPC;
// the volume's own allocation still has room there, so this is a failed
// write, not a full volume, whatever words the program finds for it.
const char* kAnyReason = "";

const char* kFree = "free_space";
const char* kMedium = "medium";
const char* kEither = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultUnderFill,
    ::testing::Values(
        DeviceFault{"FatOneWriteFails", VolumeKind::Fat16, "FAT", "fail-next 65536", kEio, kFree, true},
        DeviceFault{"FatDeviceDies", VolumeKind::Fat16, "FAT", "fail-after 0", kEio, kFree, false},
        DeviceFault{"FatTurnsReadOnly", VolumeKind::Fat16, "FAT", "readonly on", kAnyReason, kFree, false},
        DeviceFault{"FatDeviceShrinks", VolumeKind::Fat16, "FAT", "shrink 8388608", kMaybe, kEither, false},
        DeviceFault{"FatImageCutShort", VolumeKind::Fat16, "FAT", "cut", nullptr, kMedium, false},
        DeviceFault{"FatImageDeleted", VolumeKind::Fat16, "FAT", "delete", nullptr, kMedium, false},
        DeviceFault{"NtfsOneWriteFails", VolumeKind::Ntfs, "NTFS", "fail-next 65536", kEio, kFree, true},
        DeviceFault{"NtfsDeviceDies", VolumeKind::Ntfs, "NTFS", "fail-after 0", kEio, kFree, false},
        DeviceFault{"NtfsTurnsReadOnly", VolumeKind::Ntfs, "NTFS", "readonly on", kAnyReason, kFree, false},
        DeviceFault{"NtfsDeviceShrinks", VolumeKind::Ntfs, "NTFS", "shrink 8388608", kMaybe, kEither, false},
        DeviceFault{"NtfsImageCutShort", VolumeKind::Ntfs, "NTFS", "cut", nullptr, kMedium, false},
        DeviceFault{"NtfsImageDeleted", VolumeKind::Ntfs, "NTFS", "delete", nullptr, kMedium, false},
        DeviceFault{"FatOneWriteFailsPattern0", VolumeKind::Fat16, "FAT", "fail-next 65536", kEio, kFree, true, 0},
        DeviceFault{"FatDeviceDiesPattern1", VolumeKind::Fat16, "FAT", "fail-after 0", kEio, kFree, false, 1},
        DeviceFault{"FatDeviceDiesPattern5", VolumeKind::Fat16, "FAT", "fail-after 0", kEio, kFree, false, 5},
        DeviceFault{"NtfsOneWriteFailsPattern0", VolumeKind::Ntfs, "NTFS", "fail-next 65536", kEio, kFree, true, 0},
        DeviceFault{"NtfsDeviceDiesPattern1", VolumeKind::Ntfs, "NTFS", "fail-after 0", kEio, kFree, false, 1},
        DeviceFault{"NtfsDeviceDiesPattern5", VolumeKind::Ntfs, "NTFS", "fail-after 0", kEio, kFree, false, 5}),
    [](const ::testing::TestParamInfo<DeviceFault>& param) { return param.param.name; });

// A loop device whose image file is deleted under the fill: the device
// still takes every write, into a file nobody can reach, so only the job's
// look at its medium tells that nothing it writes erases anything.
class LoopDeviceFault : public CliWorld {};

TEST_F(LoopDeviceFault, ALoopDeviceThatLosesItsImageFileFailsTheWipe) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("losetup");
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const fs::path image = temp_ / "drive.img";
  std::string error;
  ASSERT_TRUE(makeVolume(image, VolumeKind::Fat16, 64, &error)) << error;
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok()) << loop.error();
  const fs::path output = temp_ / "wipe.txt";
  const fs::path report = temp_ / "wipe.json";
  ChildProcess wipe(cliArgv({"wipe", loop.device(), "--fs", "FAT", "--pattern", "6", "--quick", "--yes", "--report",
                             report.string()}),
                    output);
  ASSERT_TRUE(wipe.started());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (readTextFile(output).find("Secure erasing disk ") == std::string::npos && wipe.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(readTextFile(output).find("Elapsed Time: "), std::string::npos) << "the fill ended before the fault came";
  ASSERT_TRUE(fs::remove(image));
  const auto status = wipe.waitFor(120s);
  ASSERT_TRUE(status.has_value()) << "the wipe hung; it said:\n" << readTextFile(output);
  const std::string text = readTextFile(output);
  EXPECT_EQ(*status, 1) << text;
  const auto lines = splitLines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Wipe failed: ", 0), 0u) << text;
  EXPECT_NE(text.find(" behind " + loop.device() + " was deleted or replaced"), std::string::npos) << text;
  EXPECT_EQ(jsonField(report, "result"), "failed");
  EXPECT_EQ(jsonField(report, "wipe/not_erased/0"), "medium");
}

}  // namespace
}  // namespace nullvane::test
