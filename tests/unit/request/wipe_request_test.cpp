// The wipe request as the window and the CLI both run it: which label a
// volume gets and when it is refused, the media and file system handed to
// the format library, what the log says on each end of the format, and the
// job it makes.

#include "request/wipe_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/patterns.h"
#include "tests/unit/engine/engine_doubles.h"
#include "tests/unit/format/scripted_fmifs.h"

namespace nullvane::test {
namespace {

using Log = std::vector<TestWindow::LogLine>;

// The one line logged when nothing is left of a label after trimming. The second value is the
// line's icon: these tests expect 1 on refusals and errors, and 0 on the plain line that announces
// a format.
const TestWindow::LogLine kNoLabel{"Must Specify a Volume Label To Format a Drive", 1};

// One row of the label rule. The label is expected twice because the request keeps it as chosen
// and trims it only on the way to the format: "  Photos \t" stays so in volumeLabel, while
// formatLabel() gives "Photos".
struct LabelCase {
  const char* name;
  std::string chosen;
  std::string currentName;
  std::string expectedLabel;   // VolumeLabel: untrimmed
  bool nameAsked;
  std::optional<std::string> formatLabel;  // none: refused
};
// GoogleTest finds this by argument lookup and prints the case's name when a test fails, instead
// of the struct's raw bytes. It must stay in the namespace of the type it prints.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class LabelRuleTest : public ::testing::TestWithParam<LabelCase> {};

// Runs the label through its three steps in order: chooseVolumeLabel picks it, checkVolumeLabel
// accepts or refuses it, and formatLabel() trims it. The file system stays at the request's
// default, so the table keeps to short labels and leaves length limits to the next test.
TEST_P(LabelRuleTest, ChoosesChecksAndTrims) {
  const LabelCase& c = GetParam();
  bool asked = false;
  WipeRequest request;
  request.drive = 'E';
  // The drive's name comes through a callback so that it is looked up only on demand; the flag set
  // inside shows whether that happened.
  request.volumeLabel = chooseVolumeLabel(c.chosen, [&] {
    asked = true;
    return c.currentName;
  });
  EXPECT_EQ(request.volumeLabel, c.expectedLabel);
  EXPECT_EQ(asked, c.nameAsked) << "the drive's name is asked for only when no label was chosen";

  TestWindow window;
  EXPECT_EQ(checkVolumeLabel(request, window), c.formatLabel.has_value());
  if (c.formatLabel) {
    EXPECT_EQ(request.formatLabel(), *c.formatLabel);
    EXPECT_TRUE(window.log.empty());
  } else {
    // Compares the whole log, so a refusal must give exactly this one line and nothing beside it.
    EXPECT_EQ(window.log, Log{kNoLabel});
  }
}

// A label the chosen file system cannot take is refused before anything is
// confirmed or written, in the format's own words.
TEST(LabelRule, TheLabelMustFitTheChosenFileSystem) {
  struct Case {
    TFormatFileSys fileSystem;
    std::string label;
    std::string problem;  // empty: accepted
  } cases[] = {
      {ffFAT32, "Label longer than eleven", "too long for FAT32: at most 11 characters"},
      {ffFAT, "ELEVEN CHRS", ""},
      {ffFAT, "TWELVE CHARS", "too long for FAT: at most 11 characters"},
      {ffNTFS, "Label longer than eleven", ""},
      {ffNTFS, std::string(32, 'N'), ""},
      {ffNTFS, std::string(33, 'N'), "too long for NTFS"},
  };
  // Each label goes in with three blanks around it, which must not count towards the limit:
  // "ELEVEN CHRS" is 11 characters, 14 with the blanks, and FAT still takes it. The 32 letters for
  // NTFS pass in the same way at 35, and 33 letters are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WipeRequest request;
    request.drive = 'E';
    request.fileSystem = c.fileSystem;
    request.volumeLabel = "  " + c.label + " ";
    TestWindow window;
    EXPECT_EQ(checkVolumeLabel(request, window), c.problem.empty());
    // Asks for the problem directly, with the trimmed label. The table holds just a part of the
    // wording; the log must then hold the full text behind "Error: ", so the two functions cannot
    // drift apart.
    const std::string said = volumeLabelProblem(c.fileSystem, request.formatLabel());
    if (c.problem.empty()) {
      EXPECT_TRUE(window.log.empty());
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.problem), std::string::npos) << said;
      EXPECT_EQ(window.log, (Log{{"Error: " + said, 1}}));
    }
  }
}

// A label of blanks is not empty, so it counts as chosen: the drive's name is not asked for, and
// trimming then leaves nothing to format with. Control characters are trimmed like blanks, but
// bytes above ASCII are kept, as in the UTF-8 label. The case names become parts of test names, so
// they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Labels, LabelRuleTest,
    ::testing::Values(
        LabelCase{"default", std::string(kDefaultVolumeLabel), "OLD STICK", "Blank Disk", false, "Blank Disk"},
        LabelCase{"empty_takes_drive_name", "", "OLD STICK", "OLD STICK", true, "OLD STICK"},
        LabelCase{"empty_without_drive_name", "", "", "", true, std::nullopt},
        LabelCase{"blanks_are_a_choice_and_refused", "   ", "OLD STICK", "   ", false, std::nullopt},
        LabelCase{"controls_only_refused", "\t\r\n\x01", "OLD STICK", "\t\r\n\x01", false, std::nullopt},
        LabelCase{"drive_name_of_blanks_refused", "", "  ", "  ", true, std::nullopt},
        LabelCase{"trimmed_both_ends", "  Photos \t", "", "  Photos \t", false, "Photos"},
        LabelCase{"inner_blanks_kept", "\tA  B\n", "", "\tA  B\n", false, "A  B"},
        LabelCase{"one_letter", "x", "", "x", false, "x"},
        LabelCase{"non_ascii_kept", " \xc3\xa9t\xc3\xa9 ", "", " \xc3\xa9t\xc3\xa9 ", false, "\xc3\xa9t\xc3\xa9"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(WipeRequestTest, DefaultLabelIsBlankDisk) { EXPECT_EQ(kDefaultVolumeLabel, "Blank Disk"); }

// The request has nothing set but its letter, and that decides both answers: A and B are floppies,
// while C, E and Z are hard disks.
TEST(WipeRequestTest, MediaAndRootFollowTheDriveLetter) {
  struct Case {
    char drive;
    TFormatMedia media;
    const char* root;
  };
  for (const Case& c : {Case{'A', fmFloppy, "A:\\"}, Case{'B', fmFloppy, "B:\\"}, Case{'C', fmHardDisk, "C:\\"},
                        Case{'E', fmHardDisk, "E:\\"}, Case{'Z', fmHardDisk, "Z:\\"}}) {
    WipeRequest request;
    request.drive = c.drive;
    EXPECT_EQ(request.media(), c.media) << c.drive;
    EXPECT_EQ(request.root(), c.root);
  }
}

// The match is on the whole text: a blank before or after the name, or a near name such as FAT16
// or exFAT, gives no value. The last case is two bytes outside ASCII, which folding case must
// neither match nor trip over.
TEST(WipeRequestTest, FileSystemsByNameInAnyAsciiCase) {
  struct Case {
    const char* text;
    std::optional<TFormatFileSys> expected;
  };
  for (const Case& c : {Case{"NTFS", ffNTFS}, Case{"ntfs", ffNTFS}, Case{"Fat", ffFAT}, Case{"FAT", ffFAT},
                        Case{"fat32", ffFAT32}, Case{"FAT32", ffFAT32}, Case{"FAT16", std::nullopt},
                        Case{"", std::nullopt}, Case{" NTFS", std::nullopt}, Case{"NTFS ", std::nullopt},
                        Case{"exFAT", std::nullopt}, Case{"\xc3\x9f", std::nullopt}}) {
    EXPECT_EQ(fileSystemNamed(c.text), c.expected) << '"' << c.text << '"';
  }
  // The names stand in the order of the enumeration, which is the wizard's.
  ASSERT_EQ(kFileSystemNames.size(), 3u);
  EXPECT_EQ(kFileSystemNames[ffNTFS], "NTFS");
  EXPECT_EQ(kFileSystemNames[ffFAT], "FAT");
  EXPECT_EQ(kFileSystemNames[ffFAT32], "FAT32");
}

// Indexes 0 to 5 rise from Idle to Highest. An index outside that range gives no value and is not
// clamped, so 6 does not become Highest, nor -1 Idle.
TEST(WipeRequestTest, PriorityByItemIndex) {
  struct Case {
    long index;
    std::optional<ThreadPriority> expected;
  };
  for (const Case& c : {Case{-1, std::nullopt}, Case{0, ThreadPriority::Idle}, Case{1, ThreadPriority::Lowest},
                        Case{2, ThreadPriority::BelowNormal}, Case{3, ThreadPriority::Normal},
                        Case{4, ThreadPriority::AboveNormal}, Case{5, ThreadPriority::Highest},
                        Case{6, std::nullopt}, Case{1000, std::nullopt}}) {
    EXPECT_EQ(threadPriorityForIndex(c.index), c.expected) << c.index;
  }
}

// A volume name wins whatever the drive's type. Without one, a removable drive has its own wording
// and the fixed, RAM and unknown types share "Local Disk". Two blanks stand before the bracket.
TEST(WipeRequestTest, CaptionIsTheVolumeNameOrTheDrivesKind) {
  struct Case {
    const char* name;
    DriveType type;
    char letter;
    const char* expected;
  };
  for (const Case& c : {Case{"BLANK DISK", DriveType::Removable, 'E', "BLANK DISK  (E:)"},
                        Case{"", DriveType::Removable, 'E', "Removable Disk  (E:)"},
                        Case{"", DriveType::Fixed, 'D', "Local Disk  (D:)"},
                        Case{"", DriveType::RamDisk, 'R', "Local Disk  (R:)"},
                        Case{"", DriveType::Unknown, 'F', "Local Disk  (F:)"},
                        Case{"PHOTOS", DriveType::Fixed, 'Z', "PHOTOS  (Z:)"}}) {
    EXPECT_EQ(driveCaptionText(c.name, c.type, c.letter), c.expected);
  }
}

// With nothing known to hold the drive, the " on ..." part drops out whole and the question mark
// follows the caption directly.
TEST(WipeRequestTest, ConfirmationNamesTheDriveAndWhatHoldsIt) {
  EXPECT_EQ(wipeConfirmationText("BLANK DISK  (E:)", ""), "Are you sure to format and secure erase drive BLANK DISK  (E:)?");
  EXPECT_EQ(wipeConfirmationText("Removable Disk  (F:)", "/dev/sdb1, 8.0 GB"),
            "Are you sure to format and secure erase drive Removable Disk  (F:) on /dev/sdb1, 8.0 GB?");
}

// The bar is moved to 40 first, so the 0 recorded after it can come only from announceFormat.
TEST(WipeRequestTest, AnnounceSetsTheBarToZeroBeforeTheLine) {
  TestWindow window;
  window.setProgressPosition(40);
  WipeRequest request;
  request.drive = 'E';
  announceFormat(request, window);
  EXPECT_EQ(window.positions, (std::vector<int32_t>{40, 0}));
  EXPECT_EQ(window.log, (Log{TestWindow::LogLine{"Starting Format Disk for E:", 0}}));
}

// A drive another job may already hold.
class ClaimedVolumes final : public VolumeAccess {
 public:
  DriveType driveType(const std::string&) override { return DriveType::Fixed; }
  // Fails with an error and no files, so a claim that tried to open the volume would not get far.
  std::unique_ptr<VolumeFiles> openFiles(const std::string&, std::string* error) override {
    *error = "not opened here";
    return nullptr;
  }
  // Records what it was asked before it decides, so a refused claim leaves the same trace as a
  // granted one. A refusal is a null claim with the reason in `error`.
  std::unique_ptr<Claim> claimDrive(const std::string& root, const std::optional<TargetIdentity>& confirmed,
                                    std::string* error) override {
    asked.push_back(root);
    confirmedPaths.push_back(confirmed ? confirmed->path : std::string());
    if (!heldElsewhere) return std::make_unique<Claim>();
    *error = "Drive In Use: " + root;
    return nullptr;
  }
  bool heldElsewhere = false;
  std::vector<std::string> asked;
  std::vector<std::string> confirmedPaths;  // what each claim was told the user confirmed
};

// For drive F a refusal travels as "Drive In Use: F:\" from the volumes to "Error: Drive In Use:
// F:\" in the log, with a null claim returned. A granted claim logs nothing. Both cases must pass
// on the drive's root and the target the user confirmed.
TEST(WipeRequestTest, TheClaimIsForTheDriveAskedAndARefusalIsLogged) {
  struct Case {
    bool heldElsewhere;
    Log expected;
  };
  for (const Case& c : {Case{false, {}}, Case{true, {TestWindow::LogLine{"Error: Drive In Use: F:\\", 1}}}}) {
    // New for each case, since the checks below expect exactly one claim recorded.
    ClaimedVolumes volumes;
    volumes.heldElsewhere = c.heldElsewhere;
    TestWindow window;
    WipeRequest request;
    request.drive = 'F';
    request.target = TargetIdentity{TargetIdentity::Kind::File, 1, 2, 4096, "/images/f.img", {}, true};
    const auto claim = claimForWipe(volumes, request, window);
    EXPECT_EQ(claim != nullptr, !c.heldElsewhere);
    EXPECT_EQ(volumes.asked, std::vector<std::string>{"F:\\"});
    EXPECT_EQ(volumes.confirmedPaths, std::vector<std::string>{"/images/f.img"});
    EXPECT_EQ(window.log, c.expected);
  }
}

// --------------------------------------------------------------- the format

struct FormatCase {
  // One request and what must reach the library because of it. The fields down to `label` go into
  // the request; the rest are compared with the recorded call.
  const char* name;
  char drive;
  TFormatFileSys fileSystem;
  bool quick;
  std::string label;
  // What the format library was given.
  uint32_t media;
  const char* fileSystemName;
  std::string libraryLabel;
  int32_t libraryQuick;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Sets up a real TFmtChkDsk over a scripted format library and scripted volumes, so the tests
// below see both what the library is called with and what the window is told.
class RequestFormatTest : public ::testing::Test {
 protected:
  // The script is reached through a function and not held by the fixture, so steps and recorded
  // calls would carry over from an earlier test if it were not reset here.
  void SetUp() override { script() = FmifsScript{}; }

  // A volume of the file system the case asks for, so a quick format stays
  // quick.
  void volumeOn(char drive, const char* fileSystemName) {
    // The drive's state on each side of the format, keyed by letter; label and serial number
    // differ between the two. A letter with no entry stands for a drive that is not there, which
    // the drive_gone case below relies on.
    volumes.before[drive] = {VolumeInformation{"OLD STICK", 0x1234, fileSystemName}, 8'000'000, 7'000'000};
    volumes.after[drive] = {VolumeInformation{"BLANK DISK", 0x5678, fileSystemName}, 8'000'000, 7'900'000};
  }

  // Members are built in the order declared, and the loader and the service take the ones above
  // them, so this order must be kept.
  ScriptedLinker linker;
  FmifsLoader loader{linker, kFmifsLibraryName};
  ScriptedVolumes volumes;
  TFmtChkDsk service{loader, volumes};
  TestWindow window;
};

// Adds the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class FormatRequestTest : public RequestFormatTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatRequestTest, HandsTheRequestToTheFormatLibrary) {
  const FormatCase& c = GetParam();
  volumeOn(c.drive, c.fileSystemName);
  // The library reports success at once, with no phases or progress, so the first status checked
  // below comes from the request's own side.
  script().steps = {ScriptStep::done(true)};
  WipeRequest request;
  request.drive = c.drive;
  request.fileSystem = c.fileSystem;
  request.quick = c.quick;
  request.volumeLabel = c.label;
  // An assertion that ends the test, as does the next one: the recorded call is read by index and
  // must exist.
  ASSERT_EQ(formatForWipe(service, request, window), FormatEnd::Formatted);
  ASSERT_EQ(script().calls.size(), 1u);
  const FormatExCall& call = script().calls[0];
  EXPECT_EQ(call.root, std::string(1, c.drive) + ":\\");
  EXPECT_EQ(call.media, c.media);
  EXPECT_EQ(call.fileSystem, c.fileSystemName);
  EXPECT_EQ(call.label, c.libraryLabel);
  EXPECT_EQ(call.quick, c.libraryQuick);
  EXPECT_EQ(call.clusterSize, 0u) << "the file system's own cluster size";
  ASSERT_FALSE(window.statuses.empty());
  EXPECT_EQ(window.statuses.front(), (WipeStatus{WipePhase::Formatting, 0, 0, 0, 100}));
  EXPECT_TRUE(window.log.empty()) << "a format that succeeds adds no line of the request's own";
}

// The job's plan goes out before its first status, from the request and the
// drive confirmed; the format's steps come as the library tells them (its
// text lines, for people, move nothing), and the formatter is left unbound.
TEST_F(RequestFormatTest, PlansTheWholeJobAndShowsTheFormatsStepsAsItTellsThem) {
  volumeOn('E', "NTFS");
  script().steps = {ScriptStep::phase(FMIFS_PHASE_ZEROING), ScriptStep::output("Writing zeros over E:\\"),
                    ScriptStep::progress(50), ScriptStep::phase(FMIFS_PHASE_STRUCTURE),
                    ScriptStep::output("Writing zeros over nothing"), ScriptStep::done(true)};
  WipeRequest request;
  request.drive = 'E';
  request.volumeLabel = "Blank Disk";
  // Pattern 5 counts as 8 in the plan expected below, and pattern 0 as 1 in the quick plan at the
  // end: the plan holds the writes per block, not the pattern's index.
  request.patternIndex = 5;
  request.verifyLastPass = true;
  request.target = TargetIdentity{};
  request.target->sizeBytes = 64 << 20;
  ASSERT_EQ(formatForWipe(service, request, window), FormatEnd::Formatted);
  ASSERT_EQ(window.plans.size(), 1u);
  EXPECT_EQ(window.plans[0], (WipePlan{64 << 20, true, 8, true}));
  // Six scripted steps give three statuses: the opening one, then one for each of the two phases.
  // The structure phase shows as Formatting again, and progress(50) adds no status of its own.
  const std::vector<WipeStatus> expected = {{WipePhase::Formatting, 0, 0, 0, 100},
                                            {WipePhase::Zeroing, 0, 0, 0, 100},
                                            {WipePhase::Formatting, 0, 0, 0, 100}};
  EXPECT_EQ(window.statuses, expected);
  EXPECT_FALSE(service.onPhaseEvent) << "the window's formatter keeps no binding to this request";
  request.quick = true;
  request.patternIndex = 0;
  request.verifyLastPass = false;
  // The size is taken from the second argument: the request's target still holds 64 MiB here, yet
  // the plan's size is 0.
  EXPECT_EQ(wipePlanOf(request, 0), (WipePlan{0, false, 1, false})) << "a quick format plans no zeros";
}

// The library upper-cases the label and takes true as all bits set (-1);
// 12 is a fixed disk, 8 a floppy.
INSTANTIATE_TEST_SUITE_P(
    Requests, FormatRequestTest,
    ::testing::Values(FormatCase{"ntfs_full", 'E', ffNTFS, false, "Blank Disk", 12, "NTFS", "BLANK DISK", 0},
                      FormatCase{"fat32_quick", 'E', ffFAT32, true, "  Photos ", 12, "FAT32", "PHOTOS", -1},
                      FormatCase{"fat_quick_floppy", 'A', ffFAT, true, "Disk\t", 8, "FAT", "DISK", -1},
                      FormatCase{"fat_full_b", 'B', ffFAT, false, " x ", 8, "FAT", "X", 0},
                      FormatCase{"ntfs_quick_z", 'Z', ffNTFS, true, "OLD STICK", 12, "NTFS", "OLD STICK", -1}),
    [](const auto& param) { return std::string(param.param.name); });

// Covers the three ways a format can end: it succeeds, the library reports failure, or an error is
// raised before that because the drive is missing.
TEST_F(RequestFormatTest, EachEndOfTheFormatHasItsLine) {
  struct Case {
    const char* name;
    bool driveThere;
    bool libraryOk;
    FormatEnd expected;
    std::string line;  // empty: none of the request's own
  };
  for (const Case& c : {Case{"formatted", true, true, FormatEnd::Formatted, ""},
                        Case{"library_failed", true, false, FormatEnd::Failed, "Format Disk Failed"},
                        Case{"drive_gone", false, true, FormatEnd::Raised, "Error: "}}) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not once per case, so the script and the volumes are
    // cleared here. Otherwise drive_gone would still find the volume left by the case before it.
    script() = FmifsScript{};
    volumes.before.clear();
    volumes.after.clear();
    if (c.driveThere) volumeOn('E', "NTFS");
    // In drive_gone the library is scripted to succeed, so the Raised end can come only from the
    // missing drive.
    script().steps = {ScriptStep::done(c.libraryOk)};
    TestWindow log;
    WipeRequest request;
    request.drive = 'E';
    request.volumeLabel = "Blank Disk";
    EXPECT_EQ(formatForWipe(service, request, log), c.expected);
    if (c.line.empty()) {
      EXPECT_TRUE(log.log.empty());
    } else {
      ASSERT_EQ(log.log.size(), 1u);
      // rfind from position 0 yields 0 only when the text starts with the expected line, so this
      // is a test of the prefix.
      EXPECT_EQ(log.log[0].text.rfind(c.line, 0), 0u) << log.log[0].text;
      EXPECT_EQ(log.log[0].icon, 1);
      if (c.expected == FormatEnd::Raised) {
        EXPECT_GT(log.log[0].text.size(), c.line.size()) << "the error's own words follow";
      }
    }
  }
}

// ------------------------------------------------------------------ the job

struct JobCase {
  uint8_t pattern;
  bool verify;
};
// The cast to int matters: a uint8_t would be streamed as a character, and the low pattern numbers
// would print as control codes.
void PrintTo(const JobCase& c, std::ostream* os) { *os << "pattern " << int(c.pattern) << (c.verify ? " verify" : ""); }

class WipeJobRequestTest : public ::testing::TestWithParam<JobCase> {};

// Checks the request twice: in the job's fields before it starts, and in the outcome after it has
// run over a fake volume with 262,144 bytes available.
TEST_P(WipeJobRequestTest, TheJobRunsWhatWasAsked) {
  const JobCase& c = GetParam();
  FakeVolume::Config config;
  config.available = 256 << 10;
  JobRig rig(config);
  WipeRequest request;
  request.drive = 'E';
  request.patternIndex = c.pattern;
  request.priority = ThreadPriority::Normal;
  request.verifyLastPass = c.verify;
  // Shared with the job because the job is moved away to run; this pointer keeps the outcome
  // readable afterwards.
  auto outcome = std::make_shared<WipeOutcome>();
  // The last service takes a duration and returns at once, so a wait made through it costs the
  // test no time.
  auto job = makeWipeJob(request, WipeJobServices{rig.access, rig.registry, rig.window, [](std::chrono::milliseconds) {}},
                         outcome);
  // The fields must be read before runJob below, which takes the job over and leaves this pointer
  // null.
  EXPECT_EQ(job->FRootPath, "E:\\");
  EXPECT_EQ(job->FPatternIndex, c.pattern);
  EXPECT_EQ(job->FPatternName, erasingPatterns()[c.pattern].listText) << "the name the wizard and the CLI show";
  EXPECT_EQ(job->FVerifyLastPass, c.verify);
  ASSERT_TRUE(rig.window.runJob(std::move(job)));
  // Without this check the loop below would pass even if the job had opened nothing.
  ASSERT_FALSE(rig.access.roots.empty());
  for (const std::string& root : rig.access.roots) EXPECT_EQ(root, "E:\\") << "the job opens only the drive asked for";
  EXPECT_EQ(outcome->patternIndex, c.pattern);
  EXPECT_EQ(outcome->patternName, erasingPatterns()[c.pattern].listText);
  EXPECT_EQ(outcome->verifyRequested, c.verify);
  EXPECT_FALSE(outcome->stopped);
}

INSTANTIATE_TEST_SUITE_P(Jobs, WipeJobRequestTest,
                         ::testing::Values(JobCase{0, false}, JobCase{1, true}, JobCase{3, false},
                                           JobCase{4, true}));

}  // namespace
}  // namespace nullvane::test
