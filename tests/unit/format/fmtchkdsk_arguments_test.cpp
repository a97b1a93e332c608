// The format service against a scripted format library: the argument
// mapping, the drive checks before and after the format, the completion, the
// one-attempt load and the exceptions.
#include "tests/unit/format/format_service_fixture.h"

namespace nullvane::test {
namespace {

using namespace nullvane::test::format_service;

// Each row pins what reaches the library: fmHardDisk with ffNTFS arrives as media code 12 and the
// name "NTFS", fmFloppy with ffFAT as code 8 and "FAT".
TEST_F(FormatServiceTest, MediaAndFileSystemMapToTheLibrarysCodesAndNames) {
  struct Case {
    TFormatMedia media;
    TFormatFileSys fs;
    uint32_t code;
    const char* name;
  };
  for (const Case& c : {Case{fmHardDisk, ffNTFS, 12, "NTFS"}, Case{fmFloppy, ffFAT, 8, "FAT"},
                        Case{fmHardDisk, ffFAT32, 12, "FAT32"}}) {
    // All rows run in one test, so the script is reset to make calls[0] belong to this row.
    script() = FmifsScript{};
    // The existing file system is given the target's own name, because quick survives only when
    // the two match. With another name the library would receive 0 instead of -1.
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
  // Both ends are probed: 2 for the media, 3 for the file system, and -1 for each. A refused value
  // gives plain false, not an exception.
  EXPECT_FALSE(format("E:\\", ffNTFS, false, 0, static_cast<TFormatMedia>(2)));
  EXPECT_FALSE(format("E:\\", static_cast<TFormatFileSys>(3)));
  EXPECT_FALSE(format("E:\\", static_cast<TFormatFileSys>(-1)));
  EXPECT_FALSE(format("E:\\", ffNTFS, false, 0, static_cast<TFormatMedia>(-1)));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(script().calls.empty());
  EXPECT_EQ(linker.opens, 1) << "the library is loaded before the arguments are looked at";
}

// Only the letters a to z change. The bytes c3 a9 are one UTF-8 letter outside ASCII and must
// arrive untouched, while the z right after them becomes Z.
TEST_F(FormatServiceTest, RootAndLabelAreUpperCasedAsciiOnly) {
  volumes.before['E'].info->fileSystemName = "NTFS";
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(service.FormatDisk("e:\\", fmHardDisk, ffNTFS, "Blank Disk \xc3\xa9z", true, 0));
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].root, "E:\\");
  EXPECT_EQ(script().calls[0].label, "BLANK DISK \xc3\xa9Z");
  EXPECT_EQ(script().calls[0].quick, -1);
  EXPECT_EQ(events.front(), info("E:\\ Checking Existing Drive Format"));
  // The volume is queried with the upper-cased root too, so the conversion has to come before the
  // first look at the drive.
  EXPECT_EQ(volumes.infoQueries.front(), "E:\\");
}

TEST_F(FormatServiceTest, TheWholeRootTextIsHandedToTheLibrary) {
  // A failed completion is enough here: the library has been called by then, and the check of the
  // new drive is skipped.
  script().steps = {ScriptStep::done(false)};
  format("e:\\more");
  ASSERT_EQ(script().calls.size(), 1u);
  EXPECT_EQ(script().calls[0].root, "E:\\MORE");
}

// The first string is the root as passed in, the second the text expected at the end of the error
// message, which is already upper-cased ("e" gives "E").
class InvalidRootTest : public FormatServiceTest, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(InvalidRootTest, RaisesInvalidDriveSpecificationBeforeTheLibraryRuns) {
  try {
    format(GetParam().first);
    // FAIL returns from the test, so the checks after the catch block run only when the expected
    // exception was caught.
    FAIL() << "no exception";
  } catch (const FmtChkException& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid Drive Specification: " + GetParam().second);
  }
  EXPECT_TRUE(script().calls.empty());
  // A malformed root must be refused before the drive is asked whether it can be had exclusively.
  EXPECT_TRUE(volumes.exclusiveQueries.empty());
}

// The rows miss the colon in second place in different ways: no colon at all ("E", "E\"), one too
// late ("EE:\") or one too early (":E").
INSTANTIATE_TEST_SUITE_P(Roots, InvalidRootTest,
                         ::testing::Values(std::pair<std::string, std::string>{"", ""}, std::pair{"E", "E"},
                                           std::pair{"e", "E"}, std::pair{"\\", "\\"}, std::pair{"E\\", "E\\"},
                                           std::pair{"EE:\\", "EE:\\"}, std::pair{":E", ":E"}));

// The checking line is already out when the root is refused, so a caller sees one event and then
// the exception.
TEST_F(FormatServiceTest, ARootOfOneLetterOnAnExistingVolumeIsCheckedFirst) {
  EXPECT_THROW(format("E"), FmtChkException);
  EXPECT_EQ(events, Events{info("E Checking Existing Drive Format")});
}

TEST_F(FormatServiceTest, DriveNotFoundBeforeTheFormat) {
  // Only the volume information goes; the size stays. The drive therefore still counts as
  // formatted, and the missing information raises an error instead of leading to the unformatted
  // path.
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
  // The after table answers the queries made once the library has run, so the drive is present for
  // the first check and gone for the second.
  volumes.after['E'].info.reset();
  script().steps = {ScriptStep::done(true)};
  try {
    format();
    FAIL() << "no exception";
  } catch (const FmtChkException& e) {
    EXPECT_STREQ(e.what(), "Drive Not Found: E:\\");
  }
  // The exception falls between the checking line and the label line, so a format that did
  // complete ends without a result for the caller.
  EXPECT_EQ(events.back(), info("E:\\ Checking New Drive Format"));
}

TEST_F(FormatServiceTest, DriveInUseStopsBeforeAnythingIsWrittenAndSaysWhy) {
  volumes.exclusive = false;
  // The note is the detailed cause and comes out as an event; the exception carries only the fixed
  // words and the root.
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

// A volume we may not write, or one that is read-only, is not "in use":
// the error names the cause, once.
// No rights keep the format's own words, the cause in the line before them;
// a read-only volume is said by its cause alone. Neither is "in use".
TEST_F(FormatServiceTest, NoRightsAndReadOnlyAreSaidAsSuchNotAsInUse) {
  // noteLogged tells whether the note is expected as a line of its own. For NoRights it is, since
  // the error uses other words; for ReadOnly the note is itself the error text.
  struct Case {
    FormatVolumes::Refusal refusal;
    const char* note;
    const char* error;
    bool noteLogged;
  } cases[] = {
      {FormatVolumes::Refusal::NoRights, "No rights to write to E:\\ (Operation not permitted)",
       "Insufficient Rights: E:\\", true},
      {FormatVolumes::Refusal::ReadOnly, "E:\\ is read-only: its image file /x.img is marked immutable",
       "E:\\ is read-only: its image file /x.img is marked immutable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // Both rows share one fixture object, so old events must go or events.back() could come from
    // the row before.
    events.clear();
    volumes.exclusive = false;
    volumes.exclusiveRefusal = c.refusal;
    volumes.exclusiveNote = c.note;
    try {
      format();
      // Unlike FAIL, this records the failure without leaving the test, so the remaining row still
      // runs.
      ADD_FAILURE() << "no exception";
    } catch (const FmtChkException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_TRUE(script().calls.empty());
    if (c.noteLogged) {
      EXPECT_EQ(events.back(), info(c.note));
    } else {
      EXPECT_NE(events.back(), info(c.note)) << "the cause is said twice";
    }
  }
}

struct CompletionCase {
  // Becomes part of the gtest test name, so it must be unique in the suite and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<ScriptStep> steps;
  bool result;
};
void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }


class CompletionTest : public FormatServiceTest, public ::testing::WithParamInterface<CompletionCase> {};

// The last report wins: success followed by failure gives false, failure followed by success gives
// true, and no report at all counts as failure.
TEST_P(CompletionTest, TheResultFollowsTheLastCompletionReport) {
  script().steps = GetParam().steps;
  EXPECT_EQ(format(), GetParam().result);
  // The check of the new drive is the second sign of the result: it must run after a success and
  // must not run otherwise.
  const bool checkedAfter =
      std::find(events.begin(), events.end(), info("E:\\ Checking New Drive Format")) != events.end();
  EXPECT_EQ(checkedAfter, GetParam().result);
}

// In the "none" row progress reaches 100 and the structure is reported as created, yet the result
// is false, because neither is a completion report.
INSTANTIATE_TEST_SUITE_P(
    Reports, CompletionTest,
    ::testing::Values(CompletionCase{"none", {ScriptStep::progress(100), ScriptStep::bare(1)}, false},
                      CompletionCase{"failed", {ScriptStep::bare(6), ScriptStep::done(false)}, false},
                      CompletionCase{"ok", {ScriptStep::done(true)}, true},
                      CompletionCase{"ok_then_failed", {ScriptStep::done(true), ScriptStep::done(false)}, false},
                      CompletionCase{"failed_then_ok", {ScriptStep::done(false), ScriptStep::done(true)}, true}),
    [](const auto& param) { return std::string(param.param.name); });

// A failed space query neither raises nor spoils the result; -1 is simply printed in place of the
// byte count.
TEST_F(FormatServiceTest, FreeSpaceThatCannotBeQueriedIsReportedAsMinusOne) {
  volumes.after['E'].freeBytes = -1;
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_EQ(events.back(), info("E:\\ New Volume Space: -1"));
}

TEST_F(FormatServiceTest, TheCompletionFlagIsClearedWhenAFormatStarts) {
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  // With no steps the library returns without reporting anything. A flag left over from the first
  // format would make this second one look successful.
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


// This suite does not use the format fixture: it needs its own linker and loader, set to fail
// before the first load and destroyed while the test can still look.
class LoadFailureTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFailureTest, OneAttemptOnlyAndNoMessage) {
  // The script is reached through a free function, not a member of this class, so calls left by an
  // earlier test would upset the empty check below.
  script() = FmifsScript{};
  ScriptedLinker linker;
  linker.failOpen = GetParam().failOpen;
  linker.withoutFormatEx = GetParam().withoutFormatEx;
  linker.withoutChkdsk = GetParam().withoutChkdsk;
  ScriptedVolumes volumes;
  // 1000 bytes is above the limit for an unformatted drive, so the drive itself gives no reason
  // for the false result.
  volumes.before['E'] = {VolumeInformation{"X", 1, "NTFS"}, 1000, 1000};
  {
    // The inner block ends the loader's life before the closes are counted. The service is
    // declared after the loader it was given, so it is destroyed first.
    FmifsLoader loader(linker, kFmifsLibraryName);
    TFmtChkDsk service(loader, volumes);
    int messages = 0;
    service.onInfoEvent = [&](const std::string&, bool&) { ++messages; };
    EXPECT_FALSE(service.FormatDisk("E:\\", fmHardDisk, ffNTFS, "L", true, 0));
    // The second call must fail from the remembered outcome of the first, which is why opens stays
    // at 1 below.
    EXPECT_FALSE(service.FormatDisk("E:\\", fmHardDisk, ffNTFS, "L", true, 0));
    EXPECT_EQ(messages, 0);
    EXPECT_EQ(linker.opens, 1);
    EXPECT_EQ(linker.openedNames, std::vector<std::string>{"libnullvane_fmifs.so"});
    EXPECT_TRUE(script().calls.empty());
  }
  // A library that never opened has nothing to close, but one that opened and lacked an entry
  // point must still be closed exactly once.
  EXPECT_EQ(linker.closes, GetParam().failOpen ? 0 : 1) << "an opened library is released with its loader";
}

// Chkdsk must be present for the load to succeed, although a format never calls it.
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

// An exception must not leave the service marked as busy, or the next format would be refused as
// if another were still running.
TEST_F(FormatServiceTest, AfterAnExceptionTheNextFormatStartsAfresh) {
  EXPECT_THROW(format("E"), FmtChkException);
  events.clear();
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_EQ(events.front(), info("E:\\ Checking Existing Drive Format"));
}

// The exception is held back until the library returns: the script still plays its three steps,
// each answered with 0, and only then does format() throw.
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
  // The throwing handler replaced the fixture's own, so the handlers are bound again. The success
  // that follows also shows that the held exception was dropped.
  bind(service);
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
}

// The callback's arguments name no object, so it finds its formatter through a shared reference.
// That reference stays set after FormatDisk returns and must be dropped when the formatter is
// destroyed.
TEST_F(FormatServiceTest, ALateCallbackReachesTheLastFormatterUntilItIsDestroyed) {
  script().steps = {ScriptStep::done(false)};
  auto other = std::make_unique<TFmtChkDsk>(loader, volumes);
  Events otherEvents;
  other->onInfoEvent = [&](const std::string& text, bool&) { otherEvents.push_back(text); };
  EXPECT_FALSE(other->FormatDisk("E:\\", fmHardDisk, ffNTFS, "L", false, 0));
  FmifsCallback callback = script().lastCallback;
  ASSERT_NE(callback, nullptr);
  // The format itself raised events; they are cleared so that only the late callback can add one.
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
  // Starts as true, so a hook that never ran would fail the check below instead of passing
  // unnoticed.
  bool nested = true;
  script().onEnter = [&] {
    nested = format();
    // The hook removes itself, so a nested format that did get through would not start yet another
    // one.
    script().onEnter = nullptr;
  };
  script().steps = {ScriptStep::done(true)};
  EXPECT_TRUE(format());
  EXPECT_FALSE(nested);
  EXPECT_EQ(script().calls.size(), 1u);
  // The refusal is told by an event and a false result, while the outer format goes on and
  // succeeds.
  EXPECT_NE(std::find(events.begin(), events.end(), info("E:\\ Another Format Is Still Running")), events.end());
}

}  // namespace
}  // namespace nullvane::test
