// The letter a test acts on is the one attach printed on a line of its own:
// notices printed with it are passed over, and a failed run, a line that
// only mentions a letter, or two letters are never read as one.

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace nullvane::test {
namespace {

struct AttachOutput {
  const char* name;
  int exitCode;
  const char* output;
  char letter;  // 0: no letter may be read
};

class AttachedLetter : public ::testing::TestWithParam<AttachOutput> {};

TEST_P(AttachedLetter, IsReadOnlyFromASuccessfulRunsOwnLine) {
  const AttachOutput& c = GetParam();
  EXPECT_EQ(attachedLetter(c.exitCode, c.output), c.letter) << "output: \"" << c.output << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, AttachedLetter,
    ::testing::Values(
        AttachOutput{"JustTheLetter", 0, "Q:\n", 'Q'},
        AttachOutput{"WithoutTheLastNewline", 0, "D:", 'D'},
        AttachOutput{"AfterANotice", 0, "nullvane-cli: the hive was rewritten\nK:\n", 'K'},
        AttachOutput{"BeforeANotice", 0, "K:\nnullvane-cli: note\n", 'K'},
        AttachOutput{"FailedRunPrintingALetter", 1, "Q:\n", 0},
        AttachOutput{"KilledRun", 137, "Q:\n", 0},
        AttachOutput{"FailureNamingALetter", 1, "nullvane-cli: drive Q: is in use\n", 0},
        AttachOutput{"SuccessNamingALetterInASentence", 0, "nullvane-cli: Q: was free\n", 0},
        AttachOutput{"TwoLetters", 0, "Q:\nR:\n", 0},
        AttachOutput{"LowerCase", 0, "q:\n", 0},
        AttachOutput{"NoColon", 0, "Q\n", 0},
        AttachOutput{"Nothing", 0, "", 0},
        AttachOutput{"PathOfADrive", 0, "Q:\\\n", 0}),
    [](const ::testing::TestParamInfo<AttachOutput>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace nullvane::test
