// The format service against a scripted format library: every step message,
// the callback table, cancelling, the quick-format downgrade and the cluster
// sizes it passes on.
#include "tests/unit/format/format_service_fixture.h"

#include <fcntl.h>

#include "platform/core/unique_fd.h"

namespace nullvane::test {
namespace {

using namespace nullvane::test::format_service;


// The existing drive is FAT32 and NTFS is asked for with quick, so the run also covers the extra
// line that explains the full format.
TEST_F(FormatServiceTest, SuccessfulFormatReportsEveryStepInOrder) {
  script().steps = {ScriptStep::progress(0), ScriptStep::progress(50), ScriptStep::progress(100),
                    ScriptStep::bare(1), ScriptStep::done(true)};
  EXPECT_TRUE(format("E:\\", ffNTFS, true));
  // The first four lines come from the service before the library is called, the next five from
  // the library's callbacks, and the last three from the check of the new drive.
  const Events expected = {
      info("E:\\ Checking Existing Drive Format"),
      info("E:\\ Volume Label: OLD STICK, File System: FAT32"),
      info("E:\\ Full Format Instead of Quick: the file system changes from FAT32 to NTFS"),
      info("E:\\ Starting to Format Drive"),
      progress(0),
      progress(50),
      progress(100),
      info("Format Disk: Structure Created OK"),
      info("Format Disk: Finished OK"),
      info("E:\\ Checking New Drive Format"),
      info("E:\\ Volume Label: BLANK DISK, File System: NTFS"),
      info("E:\\ New Volume Space: 7900000000"),
  };
  EXPECT_EQ(events, expected);
  ASSERT_EQ(script().calls.size(), 1u);
  const FormatExCall& call = script().calls[0];
  EXPECT_EQ(call.root, "E:\\");
  EXPECT_EQ(call.media, 12u);
  EXPECT_EQ(call.fileSystem, "NTFS");
  EXPECT_EQ(call.label, "BLANK DISK");
  EXPECT_EQ(call.quick, 0) << "FAT32 formatted as NTFS must run in full";
  EXPECT_EQ(service.fullFormatReason(), FullFormatReason::FileSystemChanges);
  EXPECT_EQ(call.clusterSize, 0u);
  // Exclusive use is asked for once, by drive letter rather than by the whole root.
  EXPECT_EQ(volumes.exclusiveQueries, std::vector<char>{'E'});
}

// The library tells its steps as values: the service raises them as its
// phase event in order among the others, and never as a text line (so no
// caller has to read the words meant for people). A value it does not
// know raises nothing and lets the library go on.
TEST_F(FormatServiceTest, TheLibrarysPhasesArriveAsValuesNotAsText) {
  std::vector<FormatPhase> phases;
  // The phase handler writes into the same list as the text events, so the order between the two
  // kinds can be compared. A phase sent as text as well would show up as an extra line.
  service.onPhaseEvent = [&](FormatPhase phase) {
    phases.push_back(phase);
    events.push_back(phase == FormatPhase::Zeroing ? "Z" : "S");
  };
  // Phase 77 is a value the service does not know. The seven steps therefore give seven answers
  // but only six events.
  script().steps = {ScriptStep::phase(FMIFS_PHASE_ZEROING), ScriptStep::output("Writing zeros over E:\\"),
                    ScriptStep::progress(40), ScriptStep::phase(77), ScriptStep::phase(FMIFS_PHASE_STRUCTURE),
                    ScriptStep::progress(100), ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_EQ(phases, (std::vector<FormatPhase>{FormatPhase::Zeroing, FormatPhase::Structure}));
  const Events expected = {"Z", info("Writing zeros over E:\\"), progress(40), "S", progress(100),
                           info("Format Disk: Finished OK")};
  // libraryEvents() leaves out the service's own step lines, so the list holds only what the
  // callbacks raised.
  EXPECT_EQ(libraryEvents(), expected);
  EXPECT_EQ(script().answers, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1})) << "every phase lets the library go on";
}

struct CallbackCase {
  const char* name;
  ScriptStep step;
  // An empty list means that the callback must raise no event at all.
  Events expected;
};
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }


class CallbackTableTest : public FormatServiceTest, public ::testing::WithParamInterface<CallbackCase> {};

// The result of format() is ignored because most rows never report a successful completion; only
// the events and the single answer matter.
TEST_P(CallbackTableTest, EachCodeRaisesItsEvent) {
  script().steps = {GetParam().step};
  format();
  EXPECT_EQ(libraryEvents(), GetParam().expected);
  ASSERT_EQ(script().answers.size(), 1u);
  EXPECT_EQ(script().answers[0], 1) << "no handler cancelled, so the library goes on";
}

// Null data is handled per code: progress and output without data raise nothing, while a
// completion without data counts as failed. Output is trimmed at both ends, control characters
// included, but the double space inside the mkfs line stays. A line that is empty after trimming
// raises nothing.
std::vector<CallbackCase> callbackCases() {
  std::vector<CallbackCase> cases = {
      {"progress", ScriptStep::progress(42), {progress(42)}},
      {"progress_null_data", {0, ScriptStep::Data::NullPointer, 0, 0, {}}, {}},
      {"structure_created", ScriptStep::bare(1), {info("Format Disk: Structure Created OK")}},
      {"insufficient_rights", ScriptStep::bare(6), {info("Format Disk: Insufficient Rights")}},
      {"quick_not_allowed", ScriptStep::bare(9), {info("Format Disk: Quick Format Not Allowed")}},
      {"done_ok", ScriptStep::done(true), {info("Format Disk: Finished OK")}},
      {"done_failed", ScriptStep::done(false), {info("Format Disk: Unable to Finish")}},
      {"done_null_data", {11, ScriptStep::Data::NullPointer, 0, 0, {}}, {info("Format Disk: Unable to Finish")}},
      {"output_trimmed", ScriptStep::output("\t  mkfs.fat 4.2  (2021)\r\n"), {info("mkfs.fat 4.2  (2021)")}},
      {"output_blank", ScriptStep::output(" \t\r\n\x01 "), {}},
      {"output_empty", ScriptStep::output(""), {}},
      {"output_null_data", {14, ScriptStep::Data::NullPointer, 0, 0, {}}, {}},
      {"structure_progress", ScriptStep::bare(15), {}},
      {"structure_failed", ScriptStep::bare(16), {info("Format Disk: Structure Failed?")}},
  };
  // Codes without a message of their own are reported by number. The last one is the largest
  // uint32_t and must be printed unsigned, not as -1.
  for (uint32_t code : {2u, 3u, 4u, 5u, 7u, 8u, 10u, 12u, 13u, 17u, 18u, 255u, 4294967295u}) {
    cases.push_back({"generic", ScriptStep::bare(code), {info("Format Disk Callback: " + std::to_string(code))}});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, CallbackTableTest, ::testing::ValuesIn(callbackCases()),
                         [](const auto& param) {
                           // The rows made by the loop all carry the name "generic", so the index
                           // is added to give gtest the unique names it needs.
                           return std::string(param.param.name) + "_" + std::to_string(param.index);
                         });

// The two flags make the progress handler and the message handler cancel independently, so a row
// can set the flag of the handler that should not run. The answer is 0 to stop and 1 to go on.
struct CancelCase {
  const char* name;
  ScriptStep step;
  bool cancelProgress;
  bool cancelInfo;
  uint8_t answer;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }


class CancelTest : public FormatServiceTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, CallbackAnswersStopOnlyWhenTheEventThatRanCancelled) {
  cancelProgress = GetParam().cancelProgress;
  cancelInfo = GetParam().cancelInfo;
  // The scripted library plays its next step even after being told to stop, hence two answers.
  // Only the first belongs to the step under test.
  script().steps = {GetParam().step, ScriptStep::done(true)};
  format();
  ASSERT_EQ(script().answers.size(), 2u);
  EXPECT_EQ(script().answers[0], GetParam().answer);
}

// "progress_not_cancelled" lets the message handler cancel, which must not affect a progress
// callback. Code 15 and blank output run no handler, so they answer 1 even with both flags set.
INSTANTIATE_TEST_SUITE_P(
    Answers, CancelTest,
    ::testing::Values(CancelCase{"progress_cancelled", ScriptStep::progress(10), true, false, 0},
                      CancelCase{"progress_not_cancelled", ScriptStep::progress(10), false, true, 1},
                      CancelCase{"message_cancelled", ScriptStep::bare(1), false, true, 0},
                      CancelCase{"message_not_cancelled", ScriptStep::bare(1), true, false, 1},
                      CancelCase{"output_cancelled", ScriptStep::output("line"), false, true, 0},
                      CancelCase{"generic_cancelled", ScriptStep::bare(7), false, true, 0},
                      CancelCase{"done_cancelled", ScriptStep::done(false), false, true, 0},
                      CancelCase{"code15_runs_nothing", ScriptStep::bare(15), true, true, 1},
                      CancelCase{"blank_output_runs_nothing", ScriptStep::output("   "), true, true, 1}),
    [](const auto& param) { return std::string(param.param.name); });

// Cancelling only asks the library to stop. Both callbacks answer 0, but the script still reports
// success, so the result is true and the new drive is checked as usual.
TEST_F(FormatServiceTest, CancelInStepMessagesIsIgnoredAndTheResultIsTheLibrarysCompletion) {
  cancelInfo = true;
  cancelProgress = true;
  script().steps = {ScriptStep::progress(5), ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_EQ(script().calls.size(), 1u) << "the service's own messages cannot stop it";
  EXPECT_EQ(script().answers, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(events.back(), info("E:\\ New Volume Space: 7900000000"));
}

// One row gives the file system found on the drive, the one asked for and whether quick was
// requested.
struct QuickCase {
  const char* existing;
  TFormatFileSys target;
  bool quick;
  // The quick flag as the library receives it: -1 for a quick format, 0 for a full one.
  int32_t expected;
  FullFormatReason reason;  // why a quick format asked for runs in full
};

void PrintTo(const QuickCase& c, std::ostream* os) {
  *os << "existing \"" << c.existing << "\" to " << c.target << (c.quick ? " quick" : " full");
}

class QuickDowngradeTest : public FormatServiceTest, public ::testing::WithParamInterface<QuickCase> {};

// Names are compared exactly, so "ntfs" on the drive does not match NTFS and the format runs in
// full.
TEST_P(QuickDowngradeTest, QuickSurvivesOnlyOnTheSameFileSystem) {
  volumes.before['E'].info->fileSystemName = GetParam().existing;
  script().steps = {ScriptStep::done(true)};
  format("E:\\", GetParam().target, GetParam().quick);
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].quick, GetParam().expected);
  EXPECT_EQ(service.fullFormatReason(), GetParam().reason);
  // The reason is a line of its own, before the format starts; none without one.
  const auto starting = std::find(events.begin(), events.end(), info("E:\\ Starting to Format Drive"));
  ASSERT_NE(starting, events.end());
  // The line just before the starting line is inspected; the test against begin() keeps the step
  // back from leaving the list.
  const bool said = starting != events.begin() &&
                    (starting - 1)->find("E:\\ Full Format Instead of Quick: the file system changes from ") !=
                        std::string::npos;
  EXPECT_EQ(said, GetParam().reason == FullFormatReason::FileSystemChanges) << ::testing::PrintToString(events);
}

// An empty name still counts as a change of file system, not as a drive without one. Where quick
// was not requested the reason stays None, even from FAT32 to NTFS, because nothing was
// downgraded.
INSTANTIATE_TEST_SUITE_P(Cases, QuickDowngradeTest,
                         ::testing::Values(QuickCase{"NTFS", ffNTFS, true, -1, FullFormatReason::None},
                                           QuickCase{"FAT32", ffNTFS, true, 0, FullFormatReason::FileSystemChanges},
                                           QuickCase{"NTFS", ffNTFS, false, 0, FullFormatReason::None},
                                           QuickCase{"FAT", ffFAT, true, -1, FullFormatReason::None},
                                           QuickCase{"FAT", ffFAT32, true, 0, FullFormatReason::FileSystemChanges},
                                           QuickCase{"FAT32", ffFAT32, true, -1, FullFormatReason::None},
                                           QuickCase{"ntfs", ffNTFS, true, 0, FullFormatReason::FileSystemChanges},
                                           QuickCase{"", ffFAT, true, 0, FullFormatReason::FileSystemChanges},
                                           QuickCase{"FAT32", ffNTFS, false, 0, FullFormatReason::None}));

// The parameter is the drive's total size in bytes; -1 stands for a size that is not known.
class UnformattedTest : public FormatServiceTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(UnformattedTest, SmallOrUnknownSizeSkipsTheCheckAndRunsInFull) {
  volumes.before['E'].totalBytes = GetParam();
  // The name matches the target, so quick would survive the comparison. That it arrives as 0 shows
  // that the size alone decided.
  volumes.before['E'].info->fileSystemName = "NTFS";
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format("E:\\", ffNTFS, true));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], info("E:\\ Appears to be Unformatted or No Drive"));
  EXPECT_EQ(events[1], info("E:\\ Full Format Instead of Quick: the drive holds no file system to keep"));
  EXPECT_EQ(events[2], info("E:\\ Starting to Format Drive"));
  EXPECT_EQ(service.fullFormatReason(), FullFormatReason::NoFileSystem);
  // On this path the drive is not asked for exclusive use, unlike a drive that holds a file
  // system.
  EXPECT_TRUE(volumes.exclusiveQueries.empty());
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].quick, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnformattedTest, ::testing::Values(-1, 0, 1, 100));

// 101 is the first size past the limit: 100 bytes still count as unformatted, 101 lead to the full
// set of checks.
TEST_F(FormatServiceTest, OneHundredAndOneBytesCountAsAnExistingFileSystem) {
  volumes.before['E'].totalBytes = 101;
  script().steps = {ScriptStep::done(true)};
  format();
  EXPECT_EQ(events[0], info("E:\\ Checking Existing Drive Format"));
  EXPECT_EQ(volumes.exclusiveQueries, std::vector<char>{'E'});
}

// The first number is the cluster size asked for, the second the one the library must receive.
class ClusterSizeTest : public FormatServiceTest, public ::testing::WithParamInterface<std::pair<int32_t, uint32_t>> {};

// A size that is not accepted does not stop the format; it is replaced by 0, the same value the
// library gets when 0 is asked for.
TEST_P(ClusterSizeTest, OnlyWhitelistedSizesReachTheLibrary) {
  script().steps = {ScriptStep::done(true)};
  format("E:\\", ffNTFS, false, GetParam().first);
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].clusterSize, GetParam().second);
}

// Accepted are the powers of two from 512 to 65536. 256 and 131072 lie one step outside on either
// side, 3000 is in range but no power of two, and -4096 must become 0 rather than wrap to a huge
// unsigned number.
INSTANTIATE_TEST_SUITE_P(Sizes, ClusterSizeTest,
                         ::testing::Values(std::pair{512, 512u}, std::pair{1024, 1024u}, std::pair{2048, 2048u},
                                           std::pair{4096, 4096u}, std::pair{8192, 8192u}, std::pair{16384, 16384u},
                                           std::pair{32768, 32768u}, std::pair{65536, 65536u}, std::pair{0, 0u},
                                           std::pair{3000, 0u}, std::pair{256, 0u}, std::pair{131072, 0u},
                                           std::pair{-4096, 0u}));

}  // namespace
}  // namespace nullvane::test

namespace nullvane::test::format_service {
namespace {

// The descriptor is open on /dev/null and the identity is made up, so the two do not describe the
// same file. That is enough here, because the tests compare only the descriptor number and the
// identity fields.
PinnedTarget heldTarget() {
  TargetIdentity identity;
  identity.kind = TargetIdentity::Kind::File;
  identity.device = 2049;
  identity.inode = 77;
  identity.sizeBytes = 8'000'000'000;
  identity.path = "/images/stick.img";
  return PinnedTarget(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), identity);
}

// A drive the caller holds goes to the library as that descriptor and what
// it is, never as a root to look up; the checks around the format reach it
// through the same descriptor, and only while this format runs.
TEST_F(FormatServiceTest, AHeldDriveReachesTheLibraryAsItsDescriptor) {
  // The service gets only a pointer to this object, so it has to stay alive until FormatDisk
  // returns.
  const PinnedTarget held = heldTarget();
  // A failed open would leave a negative descriptor, and comparing that with the one in the call
  // would prove nothing.
  ASSERT_GE(held.fd(), 0);
  script().steps = {ScriptStep::done(true)};
  ASSERT_TRUE(service.FormatDisk("E:\\", fmHardDisk, ffNTFS, "Blank Disk", false, 0, &held));
  ASSERT_EQ(script().calls.size(), 1u);
  const FormatExCall& call = script().calls[0];
  // The root is still passed on beside the descriptor, so its text is checked as well.
  EXPECT_EQ(call.root, "E:\\");
  EXPECT_EQ(call.descriptor, held.fd());
  EXPECT_EQ(call.target.StructSize, sizeof(FmifsTarget));
  EXPECT_EQ(call.target.Kind, kFmifsTargetFile);
  EXPECT_EQ(call.target.Device, 2049u);
  EXPECT_EQ(call.target.Inode, 77u);
  EXPECT_EQ(call.target.SizeBytes, 8'000'000'000u);
  // The held drive comes first and null after it, with nothing else in the list: the drive is set
  // for this format and taken away again at its end, so no later query can go through it.
  EXPECT_EQ(volumes.pinnedDuringQueries, (std::vector<const PinnedTarget*>{&held, nullptr}));
}

// A library that can only look a root up is not asked at all for a drive
// that is held: it would find whatever the letter names by then.
TEST_F(FormatServiceTest, ALibraryWithoutTheDescriptorEntryIsNotAskedByRoot) {
  // This entry point is optional for the load. Without FormatEx or Chkdsk the service fails
  // silently, whereas here it has loaded the library and says why it refuses.
  linker.withoutFormatExTarget = true;
  const PinnedTarget held = heldTarget();
  // The script would report success if the library were run, so the false result below can only
  // come from the service's refusal.
  script().steps = {ScriptStep::done(true)};
  EXPECT_FALSE(service.FormatDisk("E:\\", fmHardDisk, ffNTFS, "Blank Disk", false, 0, &held));
  EXPECT_TRUE(script().calls.empty());
  // The refusal is the only event: it comes before the line about checking the existing drive.
  EXPECT_EQ(events, (Events{info("E:\\ The format library cannot format a drive through its descriptor; nothing was written")}));
}

}  // namespace
}  // namespace nullvane::test::format_service
