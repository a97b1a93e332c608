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
#include <fstream>

#include <mutex>

#include "engine/patterns.h"
#include "engine/wiper_u.h"
#include "platform/system/drives.h"
#include "platform/hive/hive.h"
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
      // A full format first writes zeros from the program's own thread, in
      // order from the start of the volume, then the same thread copies what
      // the mkfs tool made, from the start again: the first writes that
      // follow each other without a gap.
      size_t end = 1;
      while (end < jobStart && log[end].pid == log[0].pid &&
             log[end].offset == log[end - 1].offset + log[end - 1].size) {
        ++end;
      }
      if (end == jobStart) {
        *why = "no zeroing before the file system tool in:\n" + describe(log, 0, 40);
        return 0;
      }
      return log[end / 2].number;
    }
    case Moment::Format: {
      // The new file system going on (a quick format): the run of writes
      // just before the job's.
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

// Runs `argv` (a wipe) with write `killAt` held, kills it with SIGKILL
// while the write waits and lets the layer go on: the image is then what a
// crash just before that write leaves. `output` gets what the run said.
void killHeldWrite(FaultFs& layer, const std::vector<std::string>& argv, uint64_t killAt, const fs::path& output) {
  ASSERT_TRUE(layer.command("freeze-at " + std::to_string(killAt)));
  {
    ChildProcess first(argv, output);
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
    ASSERT_TRUE(held) << "write " << killAt << " never came; the run said:\n" << readTextFile(output);
    const uint64_t dropped = layer.value("dropped");
    first.signal(SIGKILL);
    // A held write of the wipe's own is dropped once the kernel has told
    // the layer of the kill (when the killed process next runs; a thaw
    // before that would let it land), and only then can the wipe die. A
    // held write of a file system tool, which the kill does not reach,
    // stays held while the wipe dies.
    ASSERT_TRUE(layer.waitUntil([&](const auto& st) { return st.at("dropped") > dropped || !first.running(); }, 120s))
        << "the killed wipe neither died nor had its held write dropped";
    ASSERT_TRUE(layer.command("thaw"));
    const auto status = first.waitFor(120s);
    ASSERT_TRUE(status.has_value()) << "the killed wipe did not end";
    EXPECT_EQ(*status, 128 + SIGKILL);
  }
  const std::string said = readTextFile(output);
  ASSERT_EQ(said.find("Completed."), std::string::npos) << "the kill came too late:\n" << said;
  // A file system tool the wipe had started lives on in its own process
  // group; the next run may only begin once it is gone. (It names the
  // image as the wipe sees it, which the fault layer's own command line
  // does not.)
  EXPECT_TRUE(waitForNoProcessesMentioning(layer.image().string(), 60s))
      << "a tool of the killed wipe was still running after a minute";
  ASSERT_TRUE(layer.command("reset"));
}

// A wipe killed in its format leaves the format's shadow image where the
// program keeps its temporary files: in the test's own folder here, so
// nothing outlives the test (the wipes run as the test's own user).
class KilledWipes : public CliWorld {
 protected:
  KilledWipes() : tmpdir_("TMPDIR", madeFolder(temp_.path() / "tmp")) {}

 private:
  static std::string madeFolder(const fs::path& path) {
    fs::create_directories(path);
    return path.string();
  }
  ScopedEnv tmpdir_;
};

class CrashedWipe : public KilledWipes, public ::testing::WithParamInterface<CrashCase> {
 protected:
  // A one-pass pattern: a multi-pass fill may size its writes by how fast
  // the volume answers, and then two runs would not write alike.
  std::vector<std::string> wipeArgs() const {
    std::vector<std::string> args{"wipe", std::string(1, letter_), "--fs", GetParam().fs, "--pattern", "1", "--yes"};
    if (GetParam().quick) args.push_back("--quick");
    return args;
  }

  // An image with old files, attached (as letter_) through the fault layer
  // (layer_), left as a wipe killed at the case's moment leaves it.
  void killAWipe() {
    const CrashCase& c = GetParam();
    const fs::path pristine = temp_ / "pristine.img";
    std::string error;
    ASSERT_TRUE(makeVolume(pristine, c.before, c.mib, &error)) << error;
    ASSERT_TRUE(writeMarkerFiles(pristine, c.before, marker_, temp_.path(), &error)) << error;

    // The run that shows where every write goes.
    const fs::path recorded = temp_ / "recorded";
    fs::create_directories(recorded);
    fs::copy_file(pristine, recorded / "drive.img");
    uint64_t killAt = 0;
    {
      FaultFs layer(recorded / "drive.img", temp_ / "mnt-recorded", temp_ / "writes.log");
      ASSERT_TRUE(layer.ok()) << layer.error();
      ASSERT_TRUE(attach(layer.image(), &letter_));
      const BoundedRun run = cli(wipeArgs());
      ASSERT_FALSE(run.timedOut) << run.out;
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      ASSERT_EQ(cli({"detach", std::string(1, letter_)}).exitCode, 0);
      killAt = pickWrite(readWriteLog(temp_ / "writes.log"), c.moment, &error);
      ASSERT_NE(killAt, 0u) << error;
    }

    fs::create_directories(image_.parent_path());
    fs::copy_file(pristine, image_);
    layer_ = std::make_unique<FaultFs>(image_, temp_ / "mnt");
    ASSERT_TRUE(layer_->ok()) << layer_->error();
    ASSERT_TRUE(attach(layer_->image(), &letter_));
    ASSERT_NO_FATAL_FAILURE(killHeldWrite(*layer_, cliArgv(wipeArgs()), killAt, temp_ / "first-run.txt"));
    ASSERT_TRUE(layer_->command("reset"));
  }

  void TearDown() override { layer_.reset(); }

  const std::vector<uint8_t> marker_ = randomMarker();
  const fs::path image_ = temp_ / "killed" / "drive.img";
  std::unique_ptr<FaultFs> layer_;
  char letter_ = 0;
};

void expectPolicyValueGone() {
  // The killed job left its low-disk-space policy value; the finished one removed it.
  HiveRegistry hive(HiveRegistry::defaultPath());
  EXPECT_FALSE(hive.valueExists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                                "NoLowDiskSpaceChecks"));
}

TEST_P(CrashedWipe, TheNextRunFinishesTheJobOnAWholeVolume) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mcopy");
  const CrashCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(killAWipe());

  const BoundedRun second = cli(wipeArgs());
  ASSERT_FALSE(second.timedOut) << "the second run hung:\n" << second.out;
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  const auto lines = second.lines();
  EXPECT_EQ(checkJobEnded(lines, letter_), "");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Format Disk: Finished OK"), lines.end()) << second.out;
  for (const auto& line : lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;

  EXPECT_EQ(probedType(image_), std::string(c.fs) == "NTFS" ? "ntfs" : "vfat");
  EXPECT_EQ(checkCleanVolume(image_), "");
  const auto found = findInFile(image_, marker_);
  EXPECT_FALSE(found.has_value()) << "old data survives at byte " << found.value_or(0);
  expectPolicyValueGone();
}

// The window side of a job the test runs itself: the hand-over is a plain
// call (the worker is its only caller), the log lines are kept.
class RecordingWindow final : public WipeWindowSide {
 public:
  void runOnUiThread(const std::function<void()>& fn) override {
    std::lock_guard lock(mutex_);
    fn();
  }
  bool stopRequestedAnyThread() const override { return false; }
  void AddTaskLog(const std::string& text, int iconIndex) override {
    lines.push_back(text);
    if (iconIndex != 0) ++warnings;
  }
  void setProgressMin(int32_t value) override { min_ = value; }
  void setProgressMax(int32_t value) override { max_ = value; }
  void setProgressPosition(int32_t value) override { position_ = value; }
  int32_t progressMin() const override { return min_; }
  int32_t progressMax() const override { return max_; }
  int32_t progressPosition() const override { return position_; }
  bool WipeRunning() const override { return running_; }
  void setWipeRunning(bool running) override { running_ = running; }
  bool StopRequested() const override { return false; }
  void setButtonVisible(ToolButton, bool) override {}
  void setButtonEnabled(ToolButton, bool) override {}
  TssStopWatch& stopWatch() override { return watch_; }

  std::vector<std::string> lines;
  int warnings = 0;

 private:
  std::recursive_mutex mutex_;
  int32_t min_ = 0;
  int32_t max_ = 100;
  int32_t position_ = 0;
  bool running_ = false;
  TssStopWatch watch_;
};

// A copy of a FAT16 image without the marks of an unclean end (the state
// byte of the boot sector, the clean bit in entry 1 of both FATs), so that
// fsck.fat looks at everything else.
fs::path withoutFat16DirtyMarks(const fs::path& image, const fs::path& copy) {
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<uint8_t> boot(512);
  file.read(reinterpret_cast<char*>(boot.data()), 512);
  const uint32_t bytesPerSector = boot[11] | (boot[12] << 8);
  const uint32_t reserved = boot[14] | (boot[15] << 8);
  const uint32_t fatSectors = boot[22] | (boot[23] << 8);
  boot[0x25] = static_cast<uint8_t>(boot[0x25] & ~1);
  file.seekp(0);
  file.write(reinterpret_cast<const char*>(boot.data()), 512);
  for (uint32_t fat = 0; fat < boot[16]; ++fat) {
    const std::streamoff entry1 = static_cast<std::streamoff>((reserved + fat * fatSectors) * bytesPerSector + 2);
    uint8_t bytes[2];
    file.seekg(entry1);
    file.read(reinterpret_cast<char*>(bytes), 2);
    bytes[1] = static_cast<uint8_t>(bytes[1] | 0x80);
    file.seekp(entry1);
    file.write(reinterpret_cast<const char*>(bytes), 2);
  }
  return copy;
}

// The wipe job alone, without a format first, on what the killed one left
// (a scratch directory with a fill file in it, a volume marked dirty): it
// removes the leftovers before its own fill, fills, removes its own files,
// and leaves a volume as clean as it found it. A FAT volume that was marked
// dirty when the job opened it stays marked: the job cannot vouch for what
// the crash left, only fsck can.
class CrashedJob : public CrashedWipe {};

TEST_P(CrashedJob, TheNextJobRemovesWhatTheKilledOneLeft) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("mcopy");
  ASSERT_NO_FATAL_FAILURE(killAWipe());
  const std::string left = checkCleanVolume(image_);
  ASSERT_NE(left, "") << "the killed wipe left nothing to remove at this moment";
  // audit names the folder the killed wipe left, and fails on it; the
  // folder stays for the next job to remove.
  if (left.find("scratch directory is left") != std::string::npos) {
    const std::string drive(1, letter_);
    const BoundedRun audit = cli({"audit", drive});
    EXPECT_EQ(audit.exitCode, 1) << audit.out << audit.err;
    EXPECT_NE(audit.out.find("Left by an interrupted wipe: " + drive + ":\\$nullvane ("), std::string::npos) << audit.out;
    EXPECT_NE(audit.out.find("Left by an interrupted wipe: " + drive + ":\\$nullvane\\"), std::string::npos) << audit.out;
    EXPECT_NE(checkCleanVolume(image_), "");
  }

  HiveRegistry hive(HiveRegistry::defaultPath());
  DriveTable table(hive);
  SystemVolumeAccess volumes(table);
  RecordingWindow window;
  window.stopWatch().Reset();
  window.stopWatch().Start();
  auto job = TNullvaner::Create(WipeJobServices{volumes, hive, window, [](std::chrono::milliseconds) {}});
  job->FRootPath = std::string(1, letter_) + ":\\";
  job->FPatternIndex = 1;
  job->FPatternName = std::string(erasingPatterns()[1].listText);
  const WipeJobHandle handle = TNullvaner::Resume(std::move(job));
  ASSERT_TRUE(handle.waitFor(120s)) << "the job did not end";
  EXPECT_EQ(checkJobEnded(window.lines, letter_), "");
  EXPECT_EQ(window.warnings, 0) << ::testing::PrintToString(window.lines);
  EXPECT_EQ(window.progressPosition(), 100);
  EXPECT_FALSE(window.WipeRunning());
  if (GetParam().before == VolumeKind::Ntfs) {
    EXPECT_EQ(checkCleanVolume(image_), "");
  } else {
    EXPECT_EQ(checkCleanVolume(withoutFat16DirtyMarks(image_, temp_ / "undirtied.img")), "");
  }
  expectPolicyValueGone();
}

// A crash at each metadata write of the job's start (the first flush:
// the scratch folder's cluster, the dirty mark, the tables, the root) on a
// FAT32 volume whose first free cluster holds an old folder's entries: the
// new folder never shows them as files of its own, whichever write the
// crash came before. The volume has clusters of 4 KiB, so that the new
// folder's cluster lies apart from what the format itself writes; two
// passes, so that the first flush comes after the first run's first pass.
class CrashedJobStart : public KilledWipes {};

TEST_F(CrashedJobStart, TheScratchFolderNeverShowsTheOldVolumesEntries) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mmd");
  const fs::path pristine = temp_ / "pristine.img";
  makeSparseFile(pristine, 300u << 20);
  CommandResult made = runCommand({"mkfs.fat", "-F", "32", "-n", "OLD", pristine.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const fs::path note = temp_ / "note.txt";
  std::ofstream(note) << "an old note\n";
  // The old folder takes the first free cluster, which the new volume's
  // first folder gets again; a quick format leaves its entries there.
  std::vector<std::vector<std::string>> steps{{"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", pristine.string(), "::OLDDIR"}};
  for (int i = 0; i < 8; ++i) {
    steps.push_back({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", pristine.string(), note.string(),
                     "::OLDDIR/OLDNOTE" + std::to_string(i) + ".TXT"});
  }
  for (const auto& step : steps) {
    CommandResult done = runCommand(step);
    ASSERT_EQ(done.exitCode, 0) << done.output;
  }
  char letter = 0;
  auto wipeArgs = [&] {
    return std::vector<std::string>{"wipe", std::string(1, letter), "--fs", "FAT32", "--pattern", "2", "--quick", "--yes"};
  };

  // The run that shows the job's writes: the last run of writes by one
  // thread.
  std::vector<uint64_t> candidates;
  std::string picked;
  {
    const fs::path recorded = temp_ / "recorded" / "drive.img";
    fs::create_directories(recorded.parent_path());
    fs::copy_file(pristine, recorded);
    FaultFs layer(recorded, temp_ / "mnt-recorded", temp_ / "writes.log");
    ASSERT_TRUE(layer.ok()) << layer.error();
    ASSERT_TRUE(attach(layer.image(), &letter));
    const BoundedRun run = cli(wipeArgs());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(cli({"detach", std::string(1, letter)}).exitCode, 0);
    const std::vector<WriteRecord> log = readWriteLog(temp_ / "writes.log");
    ASSERT_FALSE(log.empty());
    size_t jobStart = log.size() - 1;
    while (jobStart > 0 && log[jobStart - 1].pid == log.back().pid) --jobStart;
    // The first small write after the fill's data opens the first flush of
    // the folder and the tables: it and the writes that follow it.
    size_t first = jobStart;
    while (first < log.size() && log[first].size > 16384) ++first;
    for (size_t i = first; i < log.size() && candidates.size() < 10; ++i) candidates.push_back(log[i].number);
    ASSERT_GE(candidates.size(), 3u) << describe(log, jobStart, log.size());
    picked = describe(log, first, first + candidates.size());
  }

  int folderSeen = 0;
  for (uint64_t killAt : candidates) {
    SCOPED_TRACE("killed at write " + std::to_string(killAt));
    const fs::path image = temp_ / ("killed-" + std::to_string(killAt)) / "drive.img";
    fs::create_directories(image.parent_path());
    fs::copy_file(pristine, image);
    {
      FaultFs layer(image, temp_ / ("mnt-" + std::to_string(killAt)));
      ASSERT_TRUE(layer.ok()) << layer.error();
      ASSERT_TRUE(attach(layer.image(), &letter));
      ASSERT_NO_FATAL_FAILURE(killHeldWrite(layer, cliArgv(wipeArgs()), killAt, image.parent_path() / "run.txt"));
      ASSERT_EQ(cli({"detach", std::string(1, letter)}).exitCode, 0);
    }
    const CommandResult listed =
        runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-a", "-i", image.string(), "::$nullvane"});
    fs::remove(image);  // the killed run's fill may have grown it
    if (listed.exitCode != 0) continue;  // the folder's entry is not there yet
    ++folderSeen;
    EXPECT_EQ(listed.output.find("OLDNOTE"), std::string::npos) << listed.output;
  }
  EXPECT_GT(folderSeen, 0) << "no crash left the scratch folder: the writes picked were not the start's:\n" << picked;
}

// The moments after which the volume holds leftovers: NTFS writes the
// scratch directory and the fill file's record as the fill goes, our FAT
// driver all of its metadata only when a file is closed, so a FAT volume
// keeps only the dirty mark of a removal cut short.
INSTANTIATE_TEST_SUITE_P(
    Leftovers, CrashedJob,
    ::testing::Values(CrashCase{"NtfsEarlyInTheFill", VolumeKind::Ntfs, 16, "NTFS", true, Moment::EarlyFill},
                      CrashCase{"NtfsLateInTheFill", VolumeKind::Ntfs, 16, "NTFS", true, Moment::LateFill},
                      CrashCase{"FatDuringTheRemoval", VolumeKind::Fat16, 16, "FAT", true, Moment::Removal}),
    [](const ::testing::TestParamInfo<CrashCase>& param) { return param.param.name; });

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
