#pragma once
// The options of a wipe, one row each: what the window's controls are
// called and captioned, the value name they are kept under in the hive,
// what they start with, what they may hold, and how nullvane-cli names and
// explains them. The wizard, the Settings dialog, the CLI's parser and help
// and the man page all read this table, so an option is added, renamed or
// given another default in one place.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace nullvane {

enum class WipeOptionKey {
  FileSystem,
  QuickFormat,
  Pattern,
  SkipConfirmation,
  SkipPattern,
  SkipFileSystem,
  Priority,
  VolumeLabel,
  Verify,
  Discard,
  FreshRandom,
};

enum class WipeOptionKind {
  Choice,  // one item of a list, kept as its index ("_ItemIndex")
  Flag,    // a check box, kept as "True"/"False" ("_Checked")
  Text,    // a line of text, kept as it is ("_Text")
};

// Which window shows the option.
enum class WipeOptionForm { Wizard, Settings };

// How the CLI help lists a choice's items under the option's line.
enum class ChoiceListing {
  None,     // the help line names them itself
  Lines,    // one "      N  item" line each
  Inline,   // "N item, ..." on one line, the default marked
};

struct WipeOption {
  WipeOptionKey key{};
  WipeOptionKind kind{};
  WipeOptionForm form{};
  // The control's object name; the hive's value is this, "_" and the kind's
  // property (storedValueName).
  std::string_view control{};
  // The control's caption as the window shows it, mnemonic included.
  std::string_view caption{};
  // Defaults: the item index of a choice, the state of a flag, the text.
  int defaultIndex = 0;
  bool defaultChecked = false;
  std::string_view defaultText{};
  // nullvane-cli's option; empty for an option of the window only.
  std::string_view cliName{};
  // The option that turns a flag off again ("--no-discard"), when there is one.
  std::string_view cliNegation{};
  // Its help after the name column; "\n" goes on at the help's indent,
  // "{default}" stands for defaultValueText and "{choices}" for choicesInWords.
  std::string_view help{};
  std::string_view negationHelp{};
  ChoiceListing listing = ChoiceListing::None;
  // The CLI asks for the option every time (a wipe never starts on a
  // default file system or pattern); the window's default still applies there.
  bool cliRequired = false;
};

// Every option, in the order the windows keep them.
std::span<const WipeOption> wipeOptions();
const WipeOption& wipeOption(WipeOptionKey key);
// The options nullvane-cli takes, in the order its help and man page
// explain them: what is formatted, what is written, then how.
std::span<const WipeOption* const> cliWipeOptions();
// The option nullvane-cli calls `cliName` (or `cliNegation`); nullptr for none.
const WipeOption* wipeOptionForCli(std::string_view cliName);

// The items of a choice, in index order: the file systems by name, the
// patterns' list texts, the priorities as Settings shows them. Empty for
// flags and texts.
std::span<const std::string_view> wipeOptionChoices(const WipeOption& option);

// "cmbAlg_ItemIndex", "cVerifyLastPass_Checked", "eVolumeLabel_Text".
std::string storedValueName(const WipeOption& option);

// The default as a user reads it: the default item's text, "on"/"off", or
// the text itself.
std::string defaultValueText(const WipeOption& option);

// "NTFS, FAT or FAT32": a choice's items for a sentence.
std::string choicesInWords(const WipeOption& option);

// The CLI help's lines for the option (and its negation), each starting
// with two blanks and the option's name.
std::string cliHelpText(const WipeOption& option);

}  // namespace nullvane
