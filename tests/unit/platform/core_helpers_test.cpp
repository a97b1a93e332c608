// The helpers every layer shares from platform/core: ASCII case, printable
// text, the file
// descriptor owner, errno text, and what the offline backends share: the
// path rule, the reading of a failure and the pattern laid by position.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/ascii_case.h"
#include "platform/core/errno_text.h"
#include "platform/core/printable_text.h"
#include "platform/core/unique_fd.h"
#include "platform/core/unused_areas.h"
#include "platform/core/volume_files.h"

namespace nullvane {
namespace {

struct CaseCase {
  std::string text;
  std::string upper;
  std::string lower;
};

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  const CaseCase cases[] = {
      {"", "", ""},
      {"e:\\", "E:\\", "e:\\"},
      {"Blank Disk", "BLANK DISK", "blank disk"},
      {"erase all", "ERASE ALL", "erase all"},
      {"@[`{", "@[`{", "@[`{"},                                      // the neighbours of A-Z and a-z
      {"b\xc3\xa4r \xc3\x84", "B\xc3\xa4R \xc3\x84", "b\xc3\xa4r \xc3\x84"},  // UTF-8 bytes pass through
  };
  for (const CaseCase& c : cases) {
    EXPECT_EQ(asciiUpper(c.text), c.upper) << c.text;
    EXPECT_EQ(asciiLower(c.text), c.lower) << c.text;
  }
  EXPECT_EQ(asciiUpper(u'\u00e4'), u'\u00e4');
  EXPECT_EQ(asciiUpper(u'q'), u'Q');
  EXPECT_EQ(asciiLower(U'Z'), U'z');
  EXPECT_EQ(asciiUpper(static_cast<unsigned char>(0xE4)), 0xE4);
}

TEST(AsciiCase, ComparesNamesWithoutRegardToAsciiCaseOnly) {
  EXPECT_TRUE(equalsIgnoreAsciiCase("Software\\NULLVANE", "software\\nullvane"));
  EXPECT_TRUE(equalsIgnoreAsciiCase("", ""));
  EXPECT_FALSE(equalsIgnoreAsciiCase("abc", "abd"));
  EXPECT_FALSE(equalsIgnoreAsciiCase("abc", "abcd"));
  EXPECT_FALSE(equalsIgnoreAsciiCase("\xc3\xa4", "\xc3\x84")) << "no case folding beyond ASCII";
  EXPECT_FALSE(equalsIgnoreAsciiCase("@", "`")) << "0x40 and 0x60 differ by the case bit but are no letters";
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsAndHandsOverWhatItReleases) {
  int seen = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    seen = fd.get();
    EXPECT_TRUE(isOpen(seen));
  }
  EXPECT_FALSE(isOpen(seen)) << "closed when its owner went";

  UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = first.get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), raw);
  EXPECT_TRUE(isOpen(raw)) << "a move closes nothing";

  const int released = second.release();
  EXPECT_FALSE(second.valid());
  EXPECT_TRUE(isOpen(released)) << "released, so still open";
  UniqueFd third(released);
  EXPECT_TRUE(third.closeChecked());
  EXPECT_FALSE(isOpen(released));
  EXPECT_TRUE(third.closeChecked()) << "nothing held, nothing to fail";
}

TEST(ErrnoText, GivesTheSystemsWords) {
  EXPECT_EQ(errnoText(ENOSPC), "No space left on device");
  EXPECT_EQ(errnoText(EACCES), "Permission denied");
  EXPECT_FALSE(errnoText(987654).empty());
}

struct PathCase {
  std::string path;
  bool valid;
  std::vector<std::string> components;
};

TEST(VolumePath, SplitsIntoComponentsAndRefusesEmptyDotAndDotDot) {
  const PathCase cases[] = {
      {"", true, {}},
      {"$nullvane", true, {"$nullvane"}},
      {"$nullvane/tmp0001", true, {"$nullvane", "tmp0001"}},
      {"a b/c.d/..e", true, {"a b", "c.d", "..e"}},
      {"Gr\xc3\xbc\xc3\x9f""e/x", true, {"Gr\xc3\xbc\xc3\x9f""e", "x"}},
      {"/a", false, {}},
      {"a/", false, {}},
      {"a//b", false, {}},
      {".", false, {}},
      {"..", false, {}},
      {"a/./b", false, {}},
      {"a/../b", false, {}},
      {"/", false, {}},
  };
  for (const PathCase& c : cases) {
    std::vector<std::string> components{"left over"};
    EXPECT_EQ(splitVolumePath(c.path, &components), c.valid) << c.path;
    if (c.valid) {
      EXPECT_EQ(components, c.components) << c.path;
    }
  }
}

struct FailureCase {
  std::string message;
  int error;
  FailureReason reason;
};

TEST(DeviceFailure, TakesTheReasonFromTheErrnoBehindTheMessage) {
  // A device path that does not exist: no host disk to blame.
  const std::string device = "/nonexistent/nullvane-device-failure-test.img";
  const FailureCase cases[] = {
      {"", ENOSPC, FailureReason::None},
      {"cannot write", 0, FailureReason::Other},
      {"cannot write", ENOSPC, FailureReason::VolumeFull},
      {"cannot write", EIO, FailureReason::IoError},
      {"cannot write", EROFS, FailureReason::ReadOnly},
      {"cannot write", EBUSY, FailureReason::InUse},
      {"cannot write", EACCES, FailureReason::NoRights},
      {"cannot write", ENXIO, FailureReason::Vanished},
  };
  for (const FailureCase& c : cases) {
    const VolumeFailure failure = deviceFailure(c.message, c.error, device);
    EXPECT_EQ(failure.reason, c.reason) << c.message << " / " << c.error;
    EXPECT_EQ(failure.message, c.message);
  }
}

struct PatternCase {
  std::vector<uint8_t> block;
  uint64_t deviceOffset;
};

TEST(PatternByPosition, GivesAtEveryOffsetWhatTheBlockLaidFromTheDevicesStartHasThere) {
  std::vector<uint8_t> odd(4093);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i * 7 + 3);
  const PatternCase cases[] = {
      {{0x00}, 0},
      {{0x55, 0xAA}, 1},
      {{0x92, 0x49, 0x24}, 5},
      {odd, 0},
      {odd, 4092},
      {odd, (uint64_t{1} << 33) + 12345},  // past 4 GiB: the phase comes from the whole offset
  };
  for (const PatternCase& c : cases) {
    const PatternByPosition pattern(c.block.data(), c.block.size());
    ASSERT_GE(pattern.span(), size_t{1} << 19) << "a write covers a good part of a mebibyte";
    const uint8_t* at = pattern.at(c.deviceOffset);
    size_t wrong = 0;
    for (size_t i = 0; i < pattern.span(); ++i) {
      if (at[i] != c.block[(c.deviceOffset + i) % c.block.size()]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "block of " << c.block.size() << " bytes at offset " << c.deviceOffset;
  }
}

TEST(PrintableText, ControlCharactersBecomeVisibleAndNothingElseChanges) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"x\nCompleted.\ny", "x\\nCompleted.\\ny"},
      {"tab\there\r", "tab\\there\\r"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[2Jdel\x7f", "esc\\x1b[2Jdel\\x7f"},
      {"c1 \xc2\x85 next line", "c1 \\u0085 next line"},
      {"E:\\$nullvane\\tmp0001.tmp", "E:\\$nullvane\\tmp0001.tmp"},
      {"\xc5\x81\xc3\xb3" "d\xc5\xba \xe2\x9c\x93", "\xc5\x81\xc3\xb3" "d\xc5\xba \xe2\x9c\x93"},  // UTF-8 text stays
      {"\xc2\xa0no-break", "\xc2\xa0no-break"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printableText(c.text), c.shown);
    EXPECT_EQ(printableText(c.text).find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace nullvane
