// The format service against a scripted format library: the callback table,
// every step message, the argument mapping, the quick-format downgrade, the
// one-attempt load and the exceptions.

#include "format/fmtchkdsk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/format/scripted_fmifs.h"

namespace nullvane::test {
namespace {

using Events = std::vector<std::string>;

std::string info(const std::string& text) { return "I:" + text; }
std::string progress(int p) { return "P:" + std::to_string(p); }

class FormatServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script() = FmifsScript{};
    volumes.before['E'] = {VolumeInformation{"OLD STICK", 0x1234, "FAT32"}, 8'000'000'000, 7'000'000'000};
    volumes.after['E'] = {VolumeInformation{"BLANK DISK", 0x5678, "NTFS"}, 8'000'000'000, 7'900'000'000};
    bind(service);
  }

  void bind(TFmtChkDsk& s) {
    s.onProgressEvent = [this](int32_t p, bool& cancel) {
      EXPECT_FALSE(cancel) << "Cancel must be false on entry";
      events.push_back(progress(p));
      cancel = cancelProgress;
    };
    s.onInfoEvent = [this](const std::string& text, bool& cancel) {
      EXPECT_FALSE(cancel) << "Cancel must be false on entry";
      events.push_back(info(text));
      cancel = cancelInfo;
    };
  }

  bool format(const std::string& root = "E:\\", TFormatFileSys fs = ffNTFS, bool quick = false,
              int32_t cluster = 0, TFormatMedia media = fmHardDisk, const std::string& label = "Blank Disk") {
    return service.FormatDisk(root, media, fs, label, quick, cluster);
  }

  // The events raised while the library ran.
  Events libraryEvents() const {
    Events out;
    bool inside = false;
    for (const auto& e : events) {
      if (e == info("E:\\ Checking New Drive Format")) break;
      if (inside) out.push_back(e);
      if (e == info("E:\\ Starting to Format Drive")) inside = true;
    }
    return out;
  }

  ScriptedLinker linker;
  FmifsLoader loader{linker, kFmifsLibraryName};
  ScriptedVolumes volumes;
  TFmtChkDsk service{loader, volumes};
  Events events;
  bool cancelProgress = false;
  bool cancelInfo = false;
};

TEST_F(FormatServiceTest, SuccessfulFormatReportsEveryStepInOrder) {
  script().steps = {ScriptStep::progress(0), ScriptStep::progress(50), ScriptStep::progress(100),
                    ScriptStep::bare(1), ScriptStep::done(true)};
  EXPECT_TRUE(format("E:\\", ffNTFS, true));
  const Events expected = {
      info("E:\\ Checking Existing Drive Format"),
      info("E:\\ Volume Label: OLD STICK, File System: FAT32"),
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
  EXPECT_EQ(call.clusterSize, 0u);
  EXPECT_EQ(volumes.exclusiveQueries, std::vector<char>{'E'});
}

struct CallbackCase {
  const char* name;
  ScriptStep step;
  Events expected;
};
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }


class CallbackTableTest : public FormatServiceTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackTableTest, EachCodeRaisesItsEvent) {
  script().steps = {GetParam().step};
  format();
  EXPECT_EQ(libraryEvents(), GetParam().expected);
  ASSERT_EQ(script().answers.size(), 1u);
  EXPECT_EQ(script().answers[0], 1) << "no handler cancelled, so the library goes on";
}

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
  for (uint32_t code : {2u, 3u, 4u, 5u, 7u, 8u, 10u, 12u, 13u, 17u, 18u, 255u, 4294967295u}) {
    cases.push_back({"generic", ScriptStep::bare(code), {info("Format Disk Callback: " + std::to_string(code))}});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Codes, CallbackTableTest, ::testing::ValuesIn(callbackCases()),
                         [](const auto& param) {
                           return std::string(param.param.name) + "_" + std::to_string(param.index);
                         });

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
  script().steps = {GetParam().step, ScriptStep::done(true)};
  format();
  ASSERT_EQ(script().answers.size(), 2u);
  EXPECT_EQ(script().answers[0], GetParam().answer);
}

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

TEST_F(FormatServiceTest, CancelInStepMessagesIsIgnoredAndTheResultIsTheLibrarysCompletion) {
  cancelInfo = true;
  cancelProgress = true;
  script().steps = {ScriptStep::progress(5), ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_EQ(script().calls.size(), 1u) << "the service's own messages cannot stop it";
  EXPECT_EQ(script().answers, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(events.back(), info("E:\\ New Volume Space: 7900000000"));
}

struct QuickCase {
  const char* existing;
  TFormatFileSys target;
  bool quick;
  int32_t expected;
};

void PrintTo(const QuickCase& c, std::ostream* os) {
  *os << "existing \"" << c.existing << "\" to " << c.target << (c.quick ? " quick" : " full");
}

class QuickDowngradeTest : public FormatServiceTest, public ::testing::WithParamInterface<QuickCase> {};

TEST_P(QuickDowngradeTest, QuickSurvivesOnlyOnTheSameFileSystem) {
  volumes.before['E'].info->fileSystemName = GetParam().existing;
  script().steps = {ScriptStep::done(true)};
  format("E:\\", GetParam().target, GetParam().quick);
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].quick, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuickDowngradeTest,
                         ::testing::Values(QuickCase{"NTFS", ffNTFS, true, -1}, QuickCase{"FAT32", ffNTFS, true, 0},
                                           QuickCase{"NTFS", ffNTFS, false, 0}, QuickCase{"FAT", ffFAT, true, -1},
                                           QuickCase{"FAT", ffFAT32, true, 0}, QuickCase{"FAT32", ffFAT32, true, -1},
                                           QuickCase{"ntfs", ffNTFS, true, 0}, QuickCase{"", ffFAT, true, 0}));

class UnformattedTest : public FormatServiceTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(UnformattedTest, SmallOrUnknownSizeSkipsTheCheckAndRunsInFull) {
  volumes.before['E'].totalBytes = GetParam();
  volumes.before['E'].info->fileSystemName = "NTFS";
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format("E:\\", ffNTFS, true));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], info("E:\\ Appears to be Unformatted or No Drive"));
  EXPECT_EQ(events[1], info("E:\\ Starting to Format Drive"));
  EXPECT_TRUE(volumes.exclusiveQueries.empty());
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].quick, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnformattedTest, ::testing::Values(-1, 0, 1, 100));

TEST_F(FormatServiceTest, OneHundredAndOneBytesCountAsAnExistingFileSystem) {
  volumes.before['E'].totalBytes = 101;
  script().steps = {ScriptStep::done(true)};
  format();
  EXPECT_EQ(events[0], info("E:\\ Checking Existing Drive Format"));
  EXPECT_EQ(volumes.exclusiveQueries, std::vector<char>{'E'});
}

class ClusterSizeTest : public FormatServiceTest, public ::testing::WithParamInterface<std::pair<int32_t, uint32_t>> {};

TEST_P(ClusterSizeTest, OnlyWhitelistedSizesReachTheLibrary) {
  script().steps = {ScriptStep::done(true)};
  format("E:\\", ffNTFS, false, GetParam().first);
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].clusterSize, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClusterSizeTest,
                         ::testing::Values(std::pair{512, 512u}, std::pair{1024, 1024u}, std::pair{2048, 2048u},
                                           std::pair{4096, 4096u}, std::pair{8192, 8192u}, std::pair{16384, 16384u},
                                           std::pair{32768, 32768u}, std::pair{65536, 65536u}, std::pair{0, 0u},
                                           std::pair{3000, 0u}, std::pair{256, 0u}, std::pair{131072, 0u},
                                           std::pair{-4096, 0u}));

TEST_F(FormatServiceTest, MediaAndFileSystemMapToTheLibrarysCodesAndNames) {
  struct Case {
    TFormatMedia media;
    TFormatFileSys fs;
    uint32_t code;
    const char* name;
  };
  for (const Case& c : {Case{fmHardDisk, ffNTFS, 12, "NTFS"}, Case{fmFloppy, ffFAT, 8, "FAT"},
                        Case{fmHardDisk, ffFAT32, 12, "FAT32"}}) {
    script() = FmifsScript{};
    volumes.before['E'].info->fileSystemName = c.name;
    script().steps = {ScriptStep::done(true)};
    format("E:\\", c.fs, true, 0, c.media);
    ASSERT_EQ(script().calls.size(), 1u);
    EXPECT_EQ(script().calls[0].media, c.code);
    EXPECT_EQ(script().calls[0].fileSystem, c.name);
    EXPECT_EQ(script().calls[0].quick, -1) << "true is handed over with all bits set";
  }
}

TEST_F(FormatServiceTest, ArgumentsOutOfRangeReturnFalseWithoutAMessage) {
  EXPECT_FALSE(format("E:\\", ffNTFS, false, 0, static_cast<TFormatMedia>(2)));
  EXPECT_FALSE(format("E:\\", static_cast<TFormatFileSys>(3)));
  EXPECT_FALSE(format("E:\\", static_cast<TFormatFileSys>(-1)));
  EXPECT_FALSE(format("E:\\", ffNTFS, false, 0, static_cast<TFormatMedia>(-1)));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(script().calls.empty());
  EXPECT_EQ(linker.opens, 1) << "the library is loaded before the arguments are looked at";
}

TEST_F(FormatServiceTest, RootAndLabelAreUpperCasedAsciiOnly) {
  volumes.before['E'].info->fileSystemName = "NTFS";
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(service.FormatDisk("e:\\", fmHardDisk, ffNTFS, "Blank Disk \xc3\xa9z", true, 0));
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].root, "E:\\");
  EXPECT_EQ(script().calls[0].label, "BLANK DISK \xc3\xa9Z");
  EXPECT_EQ(script().calls[0].quick, -1);
  EXPECT_EQ(events.front(), info("E:\\ Checking Existing Drive Format"));
  EXPECT_EQ(volumes.infoQueries.front(), "E:\\");
}

TEST_F(FormatServiceTest, TheWholeRootTextIsHandedToTheLibrary) {
  script().steps = {ScriptStep::done(false)};
  format("e:\\more");
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].root, "E:\\MORE");
}

class InvalidRootTest : public FormatServiceTest, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(InvalidRootTest, RaisesInvalidDriveSpecificationBeforeTheLibraryRuns) {
  try {
    format(GetParam().first);
    FAIL() << "no exception";
  } catch (const FmtChkException& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid Drive Specification: " + GetParam().second);
  }
  EXPECT_TRUE(script().calls.empty());
  EXPECT_TRUE(volumes.exclusiveQueries.empty());
}

INSTANTIATE_TEST_SUITE_P(Roots, InvalidRootTest,
                         ::testing::Values(std::pair<std::string, std::string>{"", ""}, std::pair{"E", "E"},
                                           std::pair{"e", "E"}, std::pair{"\\", "\\"}, std::pair{"E\\", "E\\"},
                                           std::pair{"EE:\\", "EE:\\"}, std::pair{":E", ":E"}));

TEST_F(FormatServiceTest, ARootOfOneLetterOnAnExistingVolumeIsCheckedFirst) {
  EXPECT_THROW(format("E"), FmtChkException);
  EXPECT_EQ(events, Events{info("E Checking Existing Drive Format")});
}

TEST_F(FormatServiceTest, DriveNotFoundBeforeTheFormat) {
  volumes.before['E'].info.reset();
  try {
    format();
    FAIL() << "no exception";
  } catch (const FmtChkException& e) {
    EXPECT_STREQ(e.what(), "Drive Not Found: E:\\");
  }
  EXPECT_TRUE(script().calls.empty());
}

TEST_F(FormatServiceTest, DriveNotFoundAfterASuccessfulFormatRaisesInsteadOfTrue) {
  volumes.after['E'].info.reset();
  script().steps = {ScriptStep::done(true)};
  try {
    format();
    FAIL() << "no exception";
  } catch (const FmtChkException& e) {
    EXPECT_STREQ(e.what(), "Drive Not Found: E:\\");
  }
  EXPECT_EQ(events.back(), info("E:\\ Checking New Drive Format"));
}

TEST_F(FormatServiceTest, DriveInUseStopsBeforeAnythingIsWrittenAndSaysWhy) {
  volumes.exclusive = false;
  volumes.exclusiveNote = "E:\\ is in use: files or directories on it are open";
  try {
    format();
    FAIL() << "no exception";
  } catch (const FmtChkException& e) {
    EXPECT_STREQ(e.what(), "Drive In Use: E:\\");
  }
  EXPECT_TRUE(script().calls.empty());
  EXPECT_EQ(events.back(), info("E:\\ is in use: files or directories on it are open"));
}

struct CompletionCase {
  const char* name;
  std::vector<ScriptStep> steps;
  bool result;
};
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }


class CompletionTest : public FormatServiceTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, TheResultFollowsTheLastCompletionReport) {
  script().steps = GetParam().steps;
  EXPECT_EQ(format(), GetParam().result);
  const bool checkedAfter =
      std::find(events.begin(), events.end(), info("E:\\ Checking New Drive Format")) != events.end();
  EXPECT_EQ(checkedAfter, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, CompletionTest,
    ::testing::Values(CompletionCase{"none", {ScriptStep::progress(100), ScriptStep::bare(1)}, false},
                      CompletionCase{"failed", {ScriptStep::bare(6), ScriptStep::done(false)}, false},
                      CompletionCase{"ok", {ScriptStep::done(true)}, true},
                      CompletionCase{"ok_then_failed", {ScriptStep::done(true), ScriptStep::done(false)}, false},
                      CompletionCase{"failed_then_ok", {ScriptStep::done(false), ScriptStep::done(true)}, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(FormatServiceTest, FreeSpaceThatCannotBeQueriedIsReportedAsMinusOne) {
  volumes.after['E'].freeBytes = -1;
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_EQ(events.back(), info("E:\\ New Volume Space: -1"));
}

TEST_F(FormatServiceTest, TheCompletionFlagIsClearedWhenAFormatStarts) {
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  script().steps = {};
  EXPECT_FALSE(format()) << "a second format that never reports completion";
}

struct LoadCase {
  const char* name;
  bool failOpen;
  bool withoutFormatEx;
  bool withoutChkdsk;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }


class LoadFailureTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFailureTest, OneAttemptOnlyAndNoMessage) {
  script() = FmifsScript{};
  ScriptedLinker linker;
  linker.failOpen = GetParam().failOpen;
  linker.withoutFormatEx = GetParam().withoutFormatEx;
  linker.withoutChkdsk = GetParam().withoutChkdsk;
  ScriptedVolumes volumes;
  volumes.before['E'] = {VolumeInformation{"X", 1, "NTFS"}, 1000, 1000};
  {
    FmifsLoader loader(linker, kFmifsLibraryName);
    TFmtChkDsk service(loader, volumes);
    int messages = 0;
    service.onInfoEvent = [&](const std::string&, bool&) { ++messages; };
    EXPECT_FALSE(service.FormatDisk("E:\\", fmHardDisk, ffNTFS, "L", true, 0));
    EXPECT_FALSE(service.FormatDisk("E:\\", fmHardDisk, ffNTFS, "L", true, 0));
    EXPECT_EQ(messages, 0);
    EXPECT_EQ(linker.opens, 1);
    EXPECT_EQ(linker.openedNames, std::vector<std::string>{"libnullvane_fmifs.so"});
    EXPECT_TRUE(script().calls.empty());
  }
  EXPECT_EQ(linker.closes, GetParam().failOpen ? 0 : 1) << "an opened library is released with its loader";
}

INSTANTIATE_TEST_SUITE_P(Failures, LoadFailureTest,
                         ::testing::Values(LoadCase{"missing_library", true, false, false},
                                           LoadCase{"missing_formatex", false, true, false},
                                           LoadCase{"missing_chkdsk", false, false, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(FormatServiceTest, ASuccessfulLoadIsRememberedAndChkdskIsNeverCalled) {
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_TRUE(format());
  EXPECT_EQ(linker.opens, 1);
  EXPECT_EQ(script().chkdskCalls, 0);
}

TEST_F(FormatServiceTest, AfterAnExceptionTheNextFormatStartsAfresh) {
  EXPECT_THROW(format("E"), FmtChkException);
  events.clear();
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_EQ(events.front(), info("E:\\ Checking Existing Drive Format"));
}

TEST_F(FormatServiceTest, AHandlerThatThrowsStopsTheLibraryAndTheErrorSurfacesAfterIt) {
  service.onInfoEvent = [this](const std::string& text, bool&) {
    events.push_back(info(text));
    if (text == "Format Disk: Structure Created OK") throw std::runtime_error("handler broke");
  };
  script().steps = {ScriptStep::bare(1), ScriptStep::output("more"), ScriptStep::done(true)};
  try {
    format();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler broke");
  }
  EXPECT_EQ(script().answers, (std::vector<uint8_t>{0, 0, 0})) << "every later callback asks to stop";
  EXPECT_EQ(events.back(), info("Format Disk: Structure Created OK")) << "no events after the failure";
  events.clear();
  bind(service);
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
}

TEST_F(FormatServiceTest, ALateCallbackReachesTheLastFormatterUntilItIsDestroyed) {
  script().steps = {ScriptStep::done(false)};
  auto other = std::make_unique<TFmtChkDsk>(loader, volumes);
  Events otherEvents;
  other->onInfoEvent = [&](const std::string& text, bool&) { otherEvents.push_back(text); };
  EXPECT_FALSE(other->FormatDisk("E:\\", fmHardDisk, ffNTFS, "L", false, 0));
  FmifsCallback callback = script().lastCallback;
  ASSERT_NE(callback, nullptr);
  otherEvents.clear();
  EXPECT_EQ(callback(1, 0, nullptr), 1);
  EXPECT_EQ(otherEvents, Events{"Format Disk: Structure Created OK"}) << "the reference is never cleared by a format";

  other.reset();
  otherEvents.clear();
  events.clear();
  EXPECT_EQ(callback(1, 0, nullptr), 1) << "no formatter: go on and do nothing";
  uint32_t percent = 7;
  EXPECT_EQ(callback(0, 0, &percent), 1);
  EXPECT_TRUE(otherEvents.empty()) << "the destroyed formatter must not be reached";
  EXPECT_TRUE(events.empty()) << "nor anybody else";
}

TEST_F(FormatServiceTest, ASecondFormatStartedFromAHandlerIsRefused) {
  bool nested = true;
  script().onEnter = [&] {
    nested = format();
    script().onEnter = nullptr;
  };
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_FALSE(nested);
  EXPECT_EQ(script().calls.size(), 1u);
  EXPECT_NE(std::find(events.begin(), events.end(), info("E:\\ Another Format Is Still Running")), events.end());
}

}  // namespace
}  // namespace nullvane::test
