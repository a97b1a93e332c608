// nullvane-cli takes, explains and documents every wipe option of the
// table with the table's default: its parser, `wipe --help` (and `help
// wipe`), and the man page the build wrote.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "request/wipe_options.h"
#include "tests/integration/cli/cli_fixture.h"
#include "tests/integration/cli/doc_text.h"

namespace nullvane::test {
namespace {

// How the help and the man page say an option's default: the default item
// by number among the others, the text in quotes. Empty where there is
// nothing to say (a flag is off unless named; a required choice has none).
std::string helpDefault(const WipeOption& option) {
  if (option.kind == WipeOptionKind::Text) return "(default \"" + defaultValueText(option) + "\"";
  if (option.kind == WipeOptionKind::Choice && !option.cliRequired)
    return std::to_string(option.defaultIndex) + " " + defaultValueText(option) + " (default)";
  return {};
}
std::string manDefault(const WipeOption& option) {
  if (option.kind == WipeOptionKind::Text) return "\"" + defaultValueText(option) + "\" when not given";
  if (option.kind == WipeOptionKind::Choice && !option.cliRequired)
    return std::to_string(option.defaultIndex) + " " + defaultValueText(option) + " (the default)";
  return {};
}

TEST(WipeOptionTable, EveryCliOptionOfTheTableIsInTheHelpWithItsDefault) {
  const CommandResult help = runCommand({NULLVANE_CLI_PATH, "wipe", "--help"});
  ASSERT_EQ(help.exitCode, 0) << help.output;
  const CommandResult helpCommand = runCommand({NULLVANE_CLI_PATH, "help", "wipe"});
  EXPECT_EQ(helpCommand.output, help.output);
  size_t previous = 0;
  for (const WipeOption* option : cliWipeOptions()) {
    SCOPED_TRACE(std::string(option->cliName));
    const size_t at = help.output.find("\n  " + std::string(option->cliName) + " ");
    ASSERT_NE(at, std::string::npos) << help.output;
    EXPECT_GT(at, previous) << "out of the table's order";
    previous = at;
    const std::string entry = help.output.substr(at, help.output.find("\n  --", at + 1) - at);
    if (const std::string said = helpDefault(*option); !said.empty()) {
      EXPECT_NE(entry.find(said), std::string::npos) << entry;
    }
    if (option->cliRequired) {
      // A required option is no [bracketed] choice in the usage line.
      EXPECT_NE(help.output.find(" " + std::string(option->cliName) + " "), std::string::npos);
      EXPECT_EQ(help.output.find("[" + std::string(option->cliName)), std::string::npos);
    }
    if (!option->cliNegation.empty()) {
      EXPECT_NE(help.output.find("\n  " + std::string(option->cliNegation) + " "), std::string::npos);
    }
    for (std::string_view choice : wipeOptionChoices(*option)) EXPECT_NE(entry.find(choice), std::string::npos) << choice;
  }
}

TEST(WipeOptionTable, EveryCliOptionOfTheTableHasAManEntryWithItsDefault) {
  const std::string page = readWhole(NULLVANE_CLI_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << "the build wrote no " << NULLVANE_CLI_MAN_PAGE;
  EXPECT_EQ(page.find("@NULLVANE_"), std::string::npos) << "a placeholder was left in the page";
  const std::string text = unescapeRoff(page);
  const size_t options = text.find("\n.BI \"wipe \" X\n");
  ASSERT_NE(options, std::string::npos);
  const std::string wipeSection = text.substr(options);
  for (const WipeOption* option : cliWipeOptions()) {
    SCOPED_TRACE(std::string(option->cliName));
    // The entry: ".TP", then a bold line that starts with the option.
    std::smatch found;
    const std::regex entryStart("\n\\.TP\n\\.B[RI]? " + std::string(option->cliName) + "[ \"\n]");
    ASSERT_TRUE(std::regex_search(wipeSection, found, entryStart));
    const size_t entry = static_cast<size_t>(found.position(0)) + 1;
    const std::string paragraph = wipeSection.substr(entry, wipeSection.find("\n.TP\n", entry) - entry);
    if (const std::string said = manDefault(*option); !said.empty()) {
      EXPECT_NE(paragraph.find(said), std::string::npos) << paragraph;
    }
    for (std::string_view choice : wipeOptionChoices(*option))
      EXPECT_NE(paragraph.find(choice), std::string::npos) << choice << " in\n" << paragraph;
    if (!option->cliNegation.empty()) {
      EXPECT_NE(paragraph.find(option->cliNegation), std::string::npos) << paragraph;
    }
  }
}

class WipeOptionParser : public CliFixture {};

// Each of the table's options is one the parser takes: with a drive that is
// not there the command gets as far as looking for it.
TEST_F(WipeOptionParser, TakesEveryCliOptionOfTheTable) {
  const std::string missing = temp_.path().string() + "/no-such.img";
  for (const WipeOption* option : cliWipeOptions()) {
    for (std::string_view name : {option->cliName, option->cliNegation}) {
      if (name.empty()) continue;
      SCOPED_TRACE(std::string(name));
      std::vector<std::string> args = {"wipe", missing, "--fs", "FAT32", "--pattern", "0", "--yes"};
      if (name != "--fs" && name != "--pattern") {
        args.emplace_back(name);
        if (option->kind == WipeOptionKind::Choice) args.emplace_back(std::to_string(option->defaultIndex));
        if (option->kind == WipeOptionKind::Text) args.emplace_back("NEW");
      }
      const CommandResult run = cli(args);
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_EQ(run.output.find("unknown option"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find(missing), std::string::npos) << run.output;
    }
  }
}

// A choice's range is its list: the number past the last item is refused
// with the range, and so is a missing required choice.
TEST_F(WipeOptionParser, RefusesANumberPastTheLastItem) {
  for (const WipeOption* option : cliWipeOptions()) {
    if (option->kind != WipeOptionKind::Choice || option->key == WipeOptionKey::FileSystem) continue;
    SCOPED_TRACE(std::string(option->cliName));
    const std::string last = std::to_string(wipeOptionChoices(*option).size() - 1);
    std::vector<std::string> args = {"wipe", temp_.path().string() + "/x.img", "--fs", "FAT32", "--pattern", "0", "--yes"};
    args.insert(args.end(), {std::string(option->cliName), std::to_string(wipeOptionChoices(*option).size())});
    const CommandResult run = cli(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find(std::string(option->cliName) + " must be a number from 0 to " + last), std::string::npos)
        << run.output;
  }
  const CommandResult noFs = cli({"wipe", temp_.path().string() + "/x.img", "--pattern", "0", "--yes"});
  EXPECT_NE(noFs.output.find("--fs must be " + choicesInWords(wipeOption(WipeOptionKey::FileSystem))), std::string::npos)
      << noFs.output;
}

}  // namespace
}  // namespace nullvane::test
