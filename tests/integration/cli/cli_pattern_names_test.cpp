// Every place that names the erasing patterns shows the engine's list texts,
// by index: the CLI help, the man page the build wrote, and the user guide's
// table (with the writes per block the table's passes give).

#include <gtest/gtest.h>

#include <string>

#include "engine/patterns.h"
#include "tests/integration/cli/doc_text.h"
#include "tests/support/test_support.h"

namespace nullvane::test {
namespace {

std::string patternText(int index) { return std::string(erasingPatterns()[static_cast<size_t>(index)].listText); }

// Each pass of a pattern counts as one write of every block, so the length of the pass list is the
// number the documents must show.
size_t writesOf(int index) { return erasingPatterns()[static_cast<size_t>(index)].passes.size(); }

TEST(PatternNames, CliHelpListsEveryPatternByIndex) {
  CommandResult help = runCommand({NULLVANE_CLI_PATH, "wipe", "--help"});
  ASSERT_EQ(help.exitCode, 0) << help.output;
  for (int index = 0; index < kPatternCount; ++index) {
    // The six spaces before the index and the line break after the text pin the whole line: index
    // 1 cannot match inside 11, and extra words after the text fail.
    EXPECT_NE(help.output.find("      " + std::to_string(index) + "  " + patternText(index) + "\n"),
              std::string::npos)
        << "pattern " << index << " in:\n"
        << help.output;
  }
}

TEST(PatternNames, ManPageListsEveryPatternWithItsWrites) {
  const std::string page = readWhole(NULLVANE_CLI_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << "the build wrote no " << NULLVANE_CLI_MAN_PAGE;
  // The placeholder is still in the page only if the build did not put the pattern list in its
  // place.
  EXPECT_EQ(page.find("@NULLVANE_PATTERN_LIST@"), std::string::npos);
  const std::string text = unescapeRoff(page);
  for (int index = 0; index < kPatternCount; ++index) {
    const size_t writes = writesOf(index);
    // The noun follows the count: one pass gives "1 write per block", three give "3 writes per
    // block".
    const std::string entry = ".B " + std::to_string(index) + "\n" + patternText(index) + "; " +
                              std::to_string(writes) + (writes == 1 ? " write" : " writes") + " per block\n";
    EXPECT_NE(text.find(entry), std::string::npos) << "no entry:\n" << entry;
  }
}

TEST(PatternNames, UserGuideTableRowsMatchTheTable) {
  const std::string guide = readWhole(NULLVANE_USER_GUIDE_SOURCE);
  ASSERT_FALSE(guide.empty()) << NULLVANE_USER_GUIDE_SOURCE;
  size_t previous = 0;
  for (int index = 0; index < kPatternCount; ++index) {
    // The row is left open after the number, so the guide may add more text or columns there.
    const std::string row = "| " + patternText(index) + " | " + std::to_string(writesOf(index));
    const size_t at = guide.find(row);
    ASSERT_NE(at, std::string::npos) << "no row starting " << row;
    // Offsets must strictly grow, which holds the rows to the order of the indexes and keeps two
    // patterns from matching at the same place.
    EXPECT_GT(at, previous) << "pattern " << index << " is out of order";
    previous = at;
  }
}

}  // namespace
}  // namespace nullvane::test
