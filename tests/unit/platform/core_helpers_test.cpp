// The helpers every layer shares from platform/core: ASCII case, the file
// descriptor owner and errno text.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/core/ascii_case.h"
#include "platform/core/errno_text.h"
#include "platform/core/unique_fd.h"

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

}  // namespace
}  // namespace nullvane
