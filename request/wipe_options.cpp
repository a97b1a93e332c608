/*
 * Turns one constant table of wipe options into lookups and user-facing texts. A row is reached by
 * its key, used directly as the index, or by scanning for a command-line name. The items of a
 * choice live outside the table and are fetched by key. Default texts, lists in words and the CLI
 * help are then put together from the row and its items. Callers get pointers, references and
 * views into static data, so nothing here has to be freed.
 */
#include "request/wipe_options.h"

#include <algorithm>
#include <stdexcept>

#include "engine/patterns.h"
#include "request/wipe_request.h"

namespace nullvane {

namespace {

using enum WipeOptionKey;
using enum WipeOptionKind;
using enum WipeOptionForm;

// In WipeOptionKey's order. The wizard's rows come first, then Settings' in
// the order its values have always been saved, so a new hive is written in
// the same order as before.
constexpr std::array<WipeOption, 11> kWipeOptions = {{
    {.key = FileSystem,
     .kind = Choice,
     .form = Wizard,
     .control = "FileSystem",
     .caption = " File System ",
     .defaultIndex = 0,
     .cliName = "--fs",
     .help = "{choices}",
     .cliRequired = true},
    {.key = QuickFormat,
     .kind = Flag,
     .form = Wizard,
     .control = "OptQuickFmt",
     .caption = "Perform &Quick Format",
     .defaultChecked = true,
     .cliName = "--quick",
     // A command line asks for a quick format by naming it: without
     // --quick the format is a full one.
     .help = "quick format (a full format writes zeros over the volume first);\n"
             "a quick format keeps only a file system of the same kind, so when\n"
             "the file system changes (or the drive has none) the format is a\n"
             "full one, the log says why, and a report says \"format\": \"full\""},
    {.key = Pattern,
     .kind = Choice,
     .form = Wizard,
     .control = "cmbAlg",
     .caption = " Erasing Pattern ",
     .defaultIndex = 0,
     .cliName = "--pattern",
     .help = "the erasing pattern, by number:",
     .listing = ChoiceListing::Lines,
     .cliRequired = true},
    {.key = SkipConfirmation,
     .kind = Flag,
     .form = Settings,
     .control = "cConfirmation",
     .caption = "&Confirmation"},
    {.key = SkipPattern,
     .kind = Flag,
     .form = Settings,
     .control = "cErasingPattern",
     .caption = "&Erasing Pattern"},
    {.key = SkipFileSystem,
     .kind = Flag,
     .form = Settings,
     .control = "cFileSystem",
     .caption = "&File System"},
    {.key = Priority,
     .kind = Choice,
     .form = Settings,
     .control = "ThreadPriority",
     .caption = " Thread Priority  ",
     .defaultIndex = 3,
     .cliName = "--priority",
     .help = "the thread priority, by the number of the Settings item:",
     .listing = ChoiceListing::Inline},
    {.key = VolumeLabel,
     .kind = Text,
     .form = Settings,
     .control = "eVolumeLabel",
     .caption = " Volume &Label ",
     .defaultText = kDefaultVolumeLabel,
     .cliName = "--label",
     .help = "the new volume label (default \"{default}\"; an empty text keeps the\n"
             "drive's current name)"},
    {.key = Verify,
     .kind = Flag,
     .form = Settings,
     .control = "cVerifyLastPass",
     .caption = "&Verify the last pass",
     .cliName = "--verify",
     .help = "read the last pass back from the drive and compare it with what\n"
             "was written: each piece once it is written out to the drive,\n"
             "past the page cache, and on an unmounted FAT or NTFS drive what\n"
             "the job wrote outside the fill files; a difference or a read\n"
             "error is a warning"},
    {.key = Discard,
     .kind = Flag,
     .form = Settings,
     .control = "cDiscardFreeSpace",
     .caption = "&Discard the free space after erasing",
     // Checked means "as the drive suggests", which is also what a command
     // line without --discard or --no-discard gets.
     .defaultChecked = true,
     .cliName = "--discard",
     .cliNegation = "--no-discard",
     .help = "after the fill, tell the drive that the free space it overwrote is\n"
             "unused (a discard, a hole in an image, a trim of a mounted\n"
             "volume); the default for a drive that reports no rotation (or\n"
             "is removable flash) and takes discards",
     .negationHelp = "leave the overwritten free space as the fill left it"},
    {.key = FreshRandom,
     .kind = Flag,
     .form = Settings,
     .control = "cFreshRandom",
     .caption = "Fresh &random data for every block",
     .cliName = "--fresh-random",
     .help = "write every random pass as a fresh stream of random data\n"
             "(AES-CTR) instead of one repeated block, which compressing or\n"
             "deduplicating storage would keep in almost no space"},
}};

// wipeOption indexes the table by key without searching, so a row out of place would answer for
// another option. A new key needs its row and a larger array size: a size raised to 12 without a
// row leaves an empty twelfth row whose key is 0, not 11, and the build stops.
constexpr bool keysInOrder() {
  for (size_t index = 0; index < kWipeOptions.size(); ++index) {
    if (static_cast<size_t>(kWipeOptions[index].key) != index) return false;
  }
  return true;
}
static_assert(keysInOrder(), "the table's rows follow WipeOptionKey");

// Built on the first call and then kept, because wipeOptionChoices hands out a span over it. It
// holds views, not copies, so the pattern table's texts must stay alive as long.
const std::array<std::string_view, kPatternCount>& patternListTexts() {
  static const std::array<std::string_view, kPatternCount> texts = [] {
    std::array<std::string_view, kPatternCount> list{};
    for (size_t index = 0; index < list.size(); ++index) list[index] = erasingPatterns()[index].listText;
    return list;
  }();
  return texts;
}

// The help's name column: wide enough for "--priority" and two blanks; a
// longer name takes two blanks more.
constexpr size_t kHelpNameWidth = 12;
// Fourteen blanks: the two before a name plus the name column, so continued lines start under the
// help text.
const std::string kHelpIndent(2 + kHelpNameWidth, ' ');

std::string helpLine(std::string_view name, std::string_view text) {
  std::string line = "  " + std::string(name);
  // "--fs" has 4 characters and gets 8 blanks, "--priority" has 10 and gets 2, so both texts start
  // at column 14. "--no-discard" has 12, and 12 + 2 exceeds the column, so it gets two blanks and
  // its first line starts at column 16.
  line += std::string(name.size() + 2 > kHelpNameWidth ? 2 : kHelpNameWidth - name.size(), ' ');
  for (char c : text) {
    line += c;
    if (c == '\n') line += kHelpIndent;
  }
  // The closing line break is added after the loop so that no indent follows it; a text that
  // itself ended in one would leave a line of blanks.
  return line + "\n";
}

// Replaces the first occurrence only; a text without the token comes back unchanged.
std::string replaced(std::string text, std::string_view token, const std::string& by) {
  if (const size_t at = text.find(token); at != std::string::npos) text.replace(at, token.size(), by);
  return text;
}

}  // namespace

std::span<const WipeOption> wipeOptions() { return kWipeOptions; }

const WipeOption& wipeOption(WipeOptionKey key) { return kWipeOptions[static_cast<size_t>(key)]; }

// The order is listed by hand, apart from the table. A new row with a cliName is found by
// wipeOptionForCli at once, but shows up here only after its key joins kHelpOrder.
std::span<const WipeOption* const> cliWipeOptions() {
  static const auto options = [] {
    constexpr WipeOptionKey kHelpOrder[] = {FileSystem, Pattern, QuickFormat, VolumeLabel,
                                            Priority,   Verify,  Discard,     FreshRandom};
    std::array<const WipeOption*, std::size(kHelpOrder)> list{};
    for (size_t index = 0; index < list.size(); ++index) list[index] = &wipeOption(kHelpOrder[index]);
    return list;
  }();
  return options;
}

const WipeOption* wipeOptionForCli(std::string_view cliName) {
  // Rows without a CLI name or a negation hold empty texts there, so an empty name would otherwise
  // match the first row, FileSystem.
  if (cliName.empty()) return nullptr;
  for (const WipeOption& option : kWipeOptions) {
    // Both spellings give the same row: "--no-discard" returns Discard, and the caller has to
    // compare the name to know which way the flag goes.
    if (option.cliName == cliName || option.cliNegation == cliName) return &option;
  }
  return nullptr;
}

std::span<const std::string_view> wipeOptionChoices(const WipeOption& option) {
  // The case is chosen by key, not by kind, so a new Choice needs its own line here. Without one
  // its list is empty and defaultValueText throws for it.
  switch (option.key) {
    case FileSystem: return kFileSystemNames;
    case Pattern: return patternListTexts();
    case Priority: return kThreadPriorityItems;
    default: return {};
  }
}

// The name comes from the control's name and the kind, so changing either in the table makes
// values saved earlier unreachable under the new name.
std::string storedValueName(const WipeOption& option) {
  switch (option.kind) {
    case Choice: return std::string(option.control) + "_ItemIndex";
    case Flag: return std::string(option.control) + "_Checked";
    case Text: break;
  }
  return std::string(option.control) + "_Text";
}

std::string defaultValueText(const WipeOption& option) {
  switch (option.kind) {
    case Choice: {
      const auto choices = wipeOptionChoices(option);
      // The sign is tested before the cast, which would turn -1 into a huge index. A default
      // outside the list is a mistake in the table, hence a logic_error; Priority's 3 of 6 items
      // passes and gives "Normal".
      if (option.defaultIndex < 0 || static_cast<size_t>(option.defaultIndex) >= choices.size())
        throw std::logic_error("the default of " + std::string(option.control) + " is no item of its list");
      return std::string(choices[static_cast<size_t>(option.defaultIndex)]);
    }
    // This wording is for display; the hive keeps a flag as "True" or "False".
    case Flag: return option.defaultChecked ? "on" : "off";
    case Text: break;
  }
  return std::string(option.defaultText);
}

std::string choicesInWords(const WipeOption& option) {
  const auto choices = wipeOptionChoices(option);
  std::string words;
  for (size_t index = 0; index < choices.size(); ++index) {
    // With three items, index 1 is preceded by a comma and index 2, the last, by "or". A single
    // item gets no separator, and an empty list gives an empty text.
    if (index > 0) words += index + 1 == choices.size() ? " or " : ", ";
    words += choices[index];
  }
  return words;
}

std::string cliHelpText(const WipeOption& option) {
  if (option.cliName.empty()) return {};
  // Both replacements are worked out even when the help uses neither token, so a choice with a bad
  // default throws here whatever its help says.
  const std::string help = replaced(replaced(std::string(option.help), "{default}", defaultValueText(option)),
                                    "{choices}", choicesInWords(option));
  std::string text = helpLine(option.cliName, help);
  const auto choices = wipeOptionChoices(option);
  switch (option.listing) {
    case ChoiceListing::None: break;
    case ChoiceListing::Lines:
      for (size_t index = 0; index < choices.size(); ++index)
        text += "      " + std::to_string(index) + "  " + std::string(choices[index]) + "\n";
      break;
    case ChoiceListing::Inline:
      text += kHelpIndent;
      for (size_t index = 0; index < choices.size(); ++index) {
        text += std::to_string(index) + " " + std::string(choices[index]);
        // For Priority the line reads "0 Idle, 1 Lowest, 2 Lower, 3 Normal (default), 4 Higher, 5
        // Higest". The last item brings the line break, so an inline listing needs at least one
        // item.
        if (static_cast<int>(index) == option.defaultIndex) text += " (default)";
        text += index + 1 < choices.size() ? ", " : "\n";
      }
      break;
  }
  // The negation's help goes in as written: tokens in braces are not replaced there.
  if (!option.cliNegation.empty()) text += helpLine(option.cliNegation, option.negationHelp);
  return text;
}

}  // namespace nullvane
