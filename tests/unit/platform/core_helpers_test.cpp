// The helpers every layer shares from platform/core: ASCII case, printable
// text, the file descriptor owner, errno text, little-endian fields, the size
// of a device, and what the offline backends share: the
// path rule, the reading of a failure and the pattern laid by position.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/ascii_case.h"
#include "platform/core/device_size.h"
#include "platform/core/errno_text.h"
#include "platform/core/le_fields.h"
#include "platform/core/printable_text.h"
#include "platform/core/unique_fd.h"
#include "platform/core/unused_areas.h"
#include "platform/core/volume_files.h"

namespace nullvane {
namespace {

// One input with its expected result in each direction. The test runs both conversions on the same
// row, so a row such as "Blank Disk" covers changed and unchanged letters at once.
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
  // The single-character overloads follow the same rule. U+00E4 has an upper-case form, U+00C4,
  // which a Unicode-aware mapping would return, so getting the input back shows that only a-z is
  // touched.
  EXPECT_EQ(asciiUpper(u'\u00e4'), u'\u00e4');
  EXPECT_EQ(asciiUpper(u'q'), u'Q');
  EXPECT_EQ(asciiLower(U'Z'), U'z');
  // The cast matters: where plain char is signed, the byte 0xE4 would be negative and would not
  // compare equal to the int 0xE4.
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

// F_GETFD only reads the descriptor's flags and fails with EBADF on a closed number. The kernel
// hands out the lowest free number again, so the answer is meaningful only until something else is
// opened.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsAndHandsOverWhatItReleases) {
  // Kept outside the block so that the bare number outlives the owner and can be asked about
  // afterwards.
  int seen = -1;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    seen = fd.get();
    EXPECT_TRUE(isOpen(seen));
  }
  // This has to be asked before the next open, which may well receive the same number and make it
  // look open again.
  EXPECT_FALSE(isOpen(seen)) << "closed when its owner went";

  UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = first.get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), raw);
  EXPECT_TRUE(isOpen(raw)) << "a move closes nothing";

  // After release the number belongs to nobody, so it is handed to a third owner below. Without
  // that the descriptor would stay open for the rest of the test program.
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
  // 987654 is no errno the system knows. The wording for such a number is left to the C library,
  // so the test only demands that there is some text.
  EXPECT_FALSE(errnoText(987654).empty());
}

// The components are compared only where valid is true. In the refused rows the empty list is a
// filler and promises nothing about what the output holds after a refusal.
struct PathCase {
  std::string path;
  bool valid;
  std::vector<std::string> components;
};

TEST(VolumePath, SplitsIntoComponentsAndRefusesEmptyDotAndDotDot) {
  // Only a component that is exactly "." or ".." is refused, so "..e" passes as a name. One
  // literal is split before its "e" because a hex escape takes in every hex digit that follows,
  // and "\x9fe" would be read as one number.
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
    // The vector starts with an entry in it so that a splitter which appends instead of replacing
    // fails. The empty path shows it best: it is valid and must leave no component at all.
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
  // The message decides whether there is a failure: an empty one gives None even with ENOSPC set.
  // With a message, errno 0 gives Other, and the remaining rows each map one errno to its own
  // reason.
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
  // 4093 has no factor in common with a power of two, so the block never lines up with sectors or
  // buffer sizes. The bytes run 3, 10, 17 and so on, so neighbours differ and a start that is one
  // byte off shows up.
  std::vector<uint8_t> odd(4093);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i * 7 + 3);
  // The first byte expected is the one at deviceOffset modulo the block size. For the three-byte
  // block at offset 5 that is index 2, so 0x24 comes first and 0x92 follows. For the last row it
  // is index 581, whereas the low 32 bits of the offset alone would give 66.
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
    // Mismatches are counted and checked once, since an expectation per byte could print half a
    // million failures for one wrong start.
    size_t wrong = 0;
    for (size_t i = 0; i < pattern.span(); ++i) {
      if (at[i] != c.block[(c.deviceOffset + i) % c.block.size()]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "block of " << c.block.size() << " bytes at offset " << c.deviceOffset;
  }
}

TEST(LeFields, ReadsLittleEndianAtAnyOffsetAndStoresTheSameBack) {
  // A boot sector's first fields: the 16-bit sector size at the odd offset 11.
  const uint8_t bytes[] = {0xEB, 0x3C, 0x90, 'M', 'S', 'W', 'I', 'N', '4', '.', '1', 0x00, 0x02, 0x08,
                           0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  // Bytes 11 and 12 are 0x00 and 0x02, which read low byte first give 0x0200, or 512. The 64-bit
  // field at 14 ends on the last byte of the array, so the reads fit exactly and complete() stays
  // true.
  const LeFields f(bytes, sizeof bytes);
  EXPECT_EQ(f.u16(11), 512u);
  EXPECT_EQ(f.u8(13), 8u);
  EXPECT_EQ(f.u32(14), 0x04030201u);
  EXPECT_EQ(f.u64(14), 0x8807060504030201ull);
  EXPECT_EQ(f.s64(14), static_cast<int64_t>(0x8807060504030201ull));
  // The last byte is 0x88, or 136, and as a signed byte that is 136 - 256 = -120. It is also the
  // top byte of the 64-bit field, which makes that value negative when read as signed.
  EXPECT_EQ(f.s8(21), -120);
  EXPECT_TRUE(f.complete());

  uint8_t out[8] = {};
  storeLe64(out, 0x8807060504030201ull);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(bytes + 14, bytes + 22));
  storeLe16(out, 0xBEEF);
  EXPECT_EQ(loadLe16(out), 0xBEEF);
  storeLe32(out, 0xDEADBEEF);
  EXPECT_EQ(loadLe32(out), 0xDEADBEEFu);
}

TEST(LeFields, AFieldPastTheEndReadsAsZeroAndMarksTheStructureIncomplete) {
  const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    size_t at;
    size_t width;
  };
  // The first three fields start inside the 12 bytes but run past them, and the fourth starts
  // right at the end. In the last one offset plus width wraps around to 2, so a bounds check that
  // simply adds the two would let it through.
  for (const Case c : {Case{11, 2}, Case{9, 4}, Case{5, 8}, Case{12, 1}, Case{SIZE_MAX - 1, 4}}) {
    SCOPED_TRACE(testing::Message() << "offset " << c.at << ", width " << c.width);
    // A new reader for each case, because one failed read marks the whole object incomplete and
    // would hide what the next case does.
    const LeFields f(bytes, sizeof bytes);
    EXPECT_FALSE(f.holds(c.at, c.width));
    EXPECT_TRUE(f.complete()) << "asking does not count as reading";
    const uint64_t value = c.width == 1 ? f.u8(c.at) : c.width == 2 ? f.u16(c.at) : c.width == 4 ? f.u32(c.at) : f.u64(c.at);
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(f.complete());
  }
  const LeFields f(bytes, sizeof bytes);
  EXPECT_EQ(f.u32(8), 0x0C0B0A09u) << "the last whole field still reads";
  EXPECT_TRUE(f.complete());
}

TEST(DeviceSize, IsAnImagesLengthAndAnErrorForWhatIsNoVolume) {
  // A writable array and not a string constant, since mkdtemp writes the name it chose over the
  // X's.
  char folder[] = "/tmp/nullvane-device-size-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string image = std::string(folder) + "/image";
  {
    const UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::ftruncate(file.get(), 3 << 20), 0);
    const auto size = deviceSize(file.get());
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, uint64_t{3} << 20);
    ASSERT_EQ(::ftruncate(file.get(), 0), 0);
    EXPECT_EQ(deviceSize(file.get()), uint64_t{0}) << "an empty image is 0 bytes long, and says so";
  }
  // A FIFO, a directory and a character device have no size to give: an
  // error, not 0.
  const std::string fifo = std::string(folder) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string(folder), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    // Without O_NONBLOCK, opening the FIFO for reading would wait for a writer that never comes.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Cleared first so that the ENODEV below can only come from this call and not from an earlier
    // one.
    errno = 0;
    EXPECT_FALSE(deviceSize(fd.get()).has_value());
    EXPECT_EQ(errno, ENODEV);
  }
  errno = 0;
  EXPECT_FALSE(deviceSize(-1).has_value());
  EXPECT_EQ(errno, EBADF);
  ::unlink(fifo.c_str());
  ::unlink(image.c_str());
  ::rmdir(folder);
}

TEST(PrintableText, ControlCharactersBecomeVisibleAndNothingElseChanges) {
  // The row with a NUL gives its length of 9, as the text would otherwise end after "nul".
  // Backslashes already in the text are not doubled, so a path holding "\tmp" looks like an
  // escaped tab: the result is for showing and cannot be turned back. U+0085 is a control
  // character and is escaped, while U+00A0 is not and stays.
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
