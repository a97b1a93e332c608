// A wipe killed with SIGKILL at a chosen moment, then run again: the second
// run must format over whatever the first left (a half-made file system, a
// full scratch directory, a volume marked dirty), fill, remove its files and
// end with a clean volume that holds nothing of the old data.
//
// The moment is exact, not a guess of timing: the image lies on the fault
// layer, a first run on a copy of the same image records every write, and the
// killed run is held at the chosen write number. The write that is held when
// the kill comes is dropped, so the image is what a crash just before that
// write leaves. The runs are repeatable write for write, because they start
// from byte-identical images.

#include <signal.h>

#include <algorithm>

#include "platform/system/hive.h"
#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

enum class Moment { Zeroing, Format, EarlyFill, LateFill, Removal };

struct CrashCase {
  const char* name;
  VolumeKind before;
  int mib;
  const char* fs;  // --fs of both runs
  bool quick;
  Moment moment;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

std::string describe(const std::vector<WriteRecord>& log, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < std::min(to, log.size()); ++i)
    text += std::to_string(log[i].number) + " tid " + std::to_string(log[i].pid) + " @" +
            std::to_string(log[i].offset) + " +" + std::to_string(log[i].size) + "\n";
  return text;
}

// The number of the write at which to kill, from a full run's write log. The
// job's own writes are the last run of writes by one thread (the worker: the
// fill, then the removal); everything before them is the format.
uint64_t pickWrite(const std::vector<WriteRecord>& log, Moment moment, std::string* why) {
  if (log.empty()) {
    *why = "the recorded run wrote nothing";
    return 0;
  }
  size_t jobStart = log.size() - 1;
  while (jobStart > 0 && log[jobStart - 1].pid == log.back().pid) --jobStart;
  if (jobStart == 0) {
    *why = "no format writes before the job's own in:\n" + describe(log, 0, 40);
    return 0;
  }
  uint64_t jobBytes = 0;
  for (size_t i = jobStart; i < log.size(); ++i) jobBytes += log[i].size;
  auto atJobShare = [&](double share) -> uint64_t {
    uint64_t sum = 0;
    for (size_t i = jobStart; i < log.size(); ++i) {
      sum += log[i].size;
      if (static_cast<double>(sum) >= share * static_cast<double>(jobBytes)) return log[i].number;
    }
    return log.back().number;
  };
  switch (moment) {
    case Moment::Zeroing: {
      // A full format first writes zeros from the program's own thread, then
      // the mkfs tool writes: the first run of writes by one thread.
      size_t end = 0;
      while (end < jobStart && log[end].pid == log[0].pid) ++end;
      if (end == jobStart) {
        *why = "no zeroing before the file system tool in:\n" + describe(log, 0, 40);
        return 0;
      }
      return log[end / 2].number;
    }
    case Moment::Format: {
      // The file system tool: the run of writes just before the job's.
      size_t begin = jobStart - 1;
      while (begin > 0 && log[begin - 1].pid == log[jobStart - 1].pid) --begin;
      return log[begin + (jobStart - begin) / 2].number;
    }
    case Moment::EarlyFill: return atJobShare(0.05);
    case Moment::LateFill: return atJobShare(0.9);
    case Moment::Removal:
      // The fill's last data are followed by the close and the removal's
      // metadata writes; the third write from the end lies among those.
      if (log.size() - jobStart < 6) {
        *why = "the job wrote too little to tell its removal apart:\n" + describe(log, jobStart, log.size());
        return 0;
      }
      return log[log.size() - 3].number;
  }
  return 0;
}

class CrashedWipe : public CliWorld, public ::testing::WithParamInterface<CrashCase> {
 protected:
  std::vector<std::string> wipeArgs() const {
    std::vector<std::string> args{"wipe", "Q", "--fs", GetParam().fs, "--pattern", "1", "--yes"};
    if (GetParam().quick) args.push_back("--quick");
    return args;
  }
};

TEST_P(CrashedWipe, TheNextRunFinishesTheJobOnAWholeVolume) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mcopy");
  const CrashCase& c = GetParam();
  const auto marker = randomMarker();
  const fs::path pristine = temp_ / "pristine.img";
  std::string error;
  ASSERT_TRUE(makeVolume(pristine, c.before, c.mib, &error)) << error;
  ASSERT_TRUE(writeMarkerFiles(pristine, c.before, marker, temp_.path(), &error)) << error;

  // The run that shows where every write goes.
  const fs::path recorded = temp_ / "recorded";
  fs::create_directories(recorded);
  fs::copy_file(pristine, recorded / "drive.img");
  uint64_t killAt = 0;
  {
    FaultFs layer(recorded / "drive.img", temp_ / "mnt-recorded", temp_ / "writes.log");
    ASSERT_TRUE(layer.ok()) << layer.error();
    ASSERT_TRUE(attach(layer.image(), 'Q'));
    const BoundedRun run = cli(wipeArgs());
    ASSERT_FALSE(run.timedOut) << run.out;
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(cli({"detach", "Q"}).exitCode, 0);
    killAt = pickWrite(readWriteLog(temp_ / "writes.log"), c.moment, &error);
    ASSERT_NE(killAt, 0u) << error;
  }

  const fs::path killed = temp_ / "killed";
  fs::create_directories(killed);
  fs::copy_file(pristine, killed / "drive.img");
  FaultFs layer(killed / "drive.img", temp_ / "mnt", {});
  ASSERT_TRUE(layer.ok()) << layer.error();
  ASSERT_TRUE(attach(layer.image(), 'Q'));
  ASSERT_TRUE(layer.command("freeze-at " + std::to_string(killAt)));
  {
    ChildProcess first(cliArgv(wipeArgs()), temp_ / "first-run.txt");
    ASSERT_TRUE(first.started());
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (layer.value("frozen") == killAt) {
        held = true;
        break;
      }
      if (!first.running()) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(held) << "write " << killAt << " never came; the run said:\n" << readTextFile(temp_ / "first-run.txt");
    first.signal(SIGKILL);
    // The kill is pending; letting the held write go lets the process die.
    ASSERT_TRUE(layer.command("thaw"));
    const auto status = first.waitFor(30s);
    ASSERT_TRUE(status.has_value()) << "the killed wipe did not end";
    EXPECT_EQ(*status, 128 + SIGKILL);
  }
  const std::string firstOutput = readTextFile(temp_ / "first-run.txt");
  EXPECT_EQ(firstOutput.find("Completed."), std::string::npos) << "the kill came too late:\n" << firstOutput;
  // A file system tool the wipe had started lives on in its own process
  // group; the next run may only begin once it is gone.
  // (It names the image as the wipe sees it, which the fault layer's own
  // command line does not.)
  EXPECT_TRUE(waitForNoProcessesMentioning(layer.image().string(), 60s))
      << "a tool of the killed wipe was still running after a minute";

  ASSERT_TRUE(layer.command("reset"));
  const BoundedRun second = cli(wipeArgs());
  ASSERT_FALSE(second.timedOut) << "the second run hung:\n" << second.out;
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  const auto lines = second.lines();
  EXPECT_EQ(checkJobEnded(lines, 'Q'), "");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Format Disk: Finished OK"), lines.end()) << second.out;
  for (const auto& line : lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;

  const fs::path image = killed / "drive.img";
  EXPECT_EQ(probedType(image), std::string(c.fs) == "NTFS" ? "ntfs" : "vfat");
  EXPECT_EQ(checkCleanVolume(image), "");
  const auto found = findInFile(image, marker);
  EXPECT_FALSE(found.has_value()) << "old data survives at byte " << found.value_or(0);
  // The killed job left its low-disk-space policy value; the finished one removed it.
  HiveRegistry hive(HiveRegistry::defaultPath());
  EXPECT_FALSE(hive.valueExists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                                "NoLowDiskSpaceChecks"));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CrashedWipe,
    ::testing::Values(CrashCase{"FatDuringTheFormat", VolumeKind::Fat16, 16, "FAT", true, Moment::Format},
                      CrashCase{"FatEarlyInTheFill", VolumeKind::Fat16, 16, "FAT", true, Moment::EarlyFill},
                      CrashCase{"FatLateInTheFill", VolumeKind::Fat16, 16, "FAT", true, Moment::LateFill},
                      CrashCase{"FatDuringTheRemoval", VolumeKind::Fat16, 16, "FAT", true, Moment::Removal},
                      CrashCase{"NtfsWhileZeroing", VolumeKind::Fat16, 16, "NTFS", false, Moment::Zeroing},
                      CrashCase{"NtfsDuringTheFormat", VolumeKind::Ntfs, 16, "NTFS", true, Moment::Format},
                      CrashCase{"NtfsEarlyInTheFill", VolumeKind::Ntfs, 16, "NTFS", true, Moment::EarlyFill},
                      CrashCase{"NtfsLateInTheFill", VolumeKind::Ntfs, 16, "NTFS", true, Moment::LateFill},
                      CrashCase{"NtfsDuringTheRemoval", VolumeKind::Ntfs, 16, "NTFS", true, Moment::Removal}),
    [](const ::testing::TestParamInfo<CrashCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nullvane::test
