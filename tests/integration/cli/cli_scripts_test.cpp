// nullvane-cli as scripts use it: JSON output that a JSON parser reads and
// that says what the text output says, the exit statuses a script tests,
// the prompt where nobody can answer it, and the help of each command.

#include <algorithm>
#include <map>
#include <regex>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// Every leaf of a JSON text as "path=value" (python3's own parser, so a
// text it refuses fails the test): "drives.0.letter" -> "E", a null as
// "null", true and false as "true"/"false", numbers as written.
std::map<std::string, std::string> parsedJson(const std::string& text) {
  static const char* kFlatten =
      "import json, sys\n"
      "def walk(path, value):\n"
      "    if isinstance(value, dict):\n"
      "        for key, item in value.items(): walk(path + [key], item)\n"
      "    elif isinstance(value, list):\n"
      "        for index, item in enumerate(value): walk(path + [str(index)], item)\n"
      "        if not value: print('.'.join(path) + '=[]')\n"
      "    else:\n"
      "        shown = 'null' if value is None else json.dumps(value) if isinstance(value, bool) else str(value)\n"
      "        print('.'.join(path) + '=' + shown.replace('\\n', '\\\\n'))\n"
      "walk([], json.loads(sys.stdin.read()))\n";
  CommandResult flat = runCommand({"python3", "-c", kFlatten}, text);
  EXPECT_EQ(flat.exitCode, 0) << "not JSON:\n" << text << "\n" << flat.output;
  std::map<std::string, std::string> leaves;
  for (const std::string& line : splitLines(flat.output)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) leaves[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return leaves;
}

// Standard output alone: what a script's $(...) or pipe reads.
std::string standardOutput(const std::vector<std::string>& argv) {
  BoundedRun run = runBounded(argv, std::chrono::minutes(2));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  return run.out;
}

class CliScripts : public CliFixture {
 protected:
  std::string out(const std::vector<std::string>& args) { return standardOutput(cliArgv(args)); }
};

// Each drive as the listing shows it, every key there; a label with a
// blank is one value. Other people's drives may change between the two
// looks, so the test's own two are compared, in full.
TEST_F(CliScripts, DrivesJsonSaysWhatTheListingSays) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  struct Own {
    std::string image, label, fileSystem, letter;
  };
  std::vector<Own> own = {{(temp_.path() / "two words.img").string(), "TWO WORDS", "FAT32", ""},
                          {(temp_.path() / "ntfs.img").string(), "NT", "NTFS", ""}};
  for (Own& drive : own) {
    makeSparseFile(drive.image, 40u << 20);
    const std::vector<std::string> mkfs =
        drive.fileSystem == "NTFS" ? std::vector<std::string>{"mkntfs", "-Q", "-F", "-L", drive.label, drive.image}
                                   : std::vector<std::string>{"mkfs.fat", "-F", "32", "-n", drive.label, drive.image};
    ASSERT_EQ(runCommand(mkfs).exitCode, 0);
    drive.letter = attachImage(drive.image);
    ASSERT_FALSE(drive.letter.empty());
  }

  const auto json = parsedJson(out({"drives", "--json"}));
  const std::string listing = out({"drives"});
  std::map<std::string, std::string> indexOf;  // letter -> "drives.N."
  for (size_t index = 0; json.count("drives." + std::to_string(index) + ".letter"); ++index) {
    const std::string at = "drives." + std::to_string(index) + ".";
    for (const char* key : {"type", "size_bytes", "free_bytes", "source", "image", "mount_point", "label", "file_system"}) {
      EXPECT_TRUE(json.count(at + key)) << at << key;
    }
    EXPECT_TRUE(indexOf.emplace(json.at(at + "letter"), at).second) << "letter listed twice";
  }
  for (const Own& drive : own) {
    SCOPED_TRACE(drive.image);
    ASSERT_TRUE(indexOf.count(drive.letter)) << "drive " << drive.letter << " is missing from the JSON";
    const std::string at = indexOf.at(drive.letter);
    const std::string line = listingLine(listing, drive.letter[0]);
    ASSERT_FALSE(line.empty()) << listing;
    EXPECT_EQ(json.at(at + "label"), drive.label);
    EXPECT_EQ(json.at(at + "file_system"), drive.fileSystem);
    EXPECT_EQ(json.at(at + "size_bytes"), std::to_string(40u << 20));
    EXPECT_EQ(json.at(at + "source"), fs::weakly_canonical(drive.image).string());
    EXPECT_EQ(json.at(at + "image"), "true");
    EXPECT_EQ(json.at(at + "mount_point"), "null");
    EXPECT_EQ(json.at(at + "type"), "fixed");
    ASSERT_NE(json.at(at + "free_bytes"), "null");
    // The listing's columns say the same.
    EXPECT_EQ(line.rfind(drive.letter + ":  fixed ", 0), 0u) << line;
    EXPECT_NE(line.find(" " + drive.fileSystem + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" " + drive.label + " "), std::string::npos) << line;
    EXPECT_NE(line.find("  " + json.at(at + "source") + " (image)"), std::string::npos) << line;
    EXPECT_NE(line.find(" 40.0 MiB "), std::string::npos) << line;
    const double freeMiB = std::stod(json.at(at + "free_bytes")) / (1 << 20);
    char freeText[32];
    std::snprintf(freeText, sizeof freeText, " %.1f MiB ", freeMiB);
    EXPECT_NE(line.find(freeText), std::string::npos) << line << " should show " << freeText;
  }
}

struct InfoCase {
  const char* name;
  std::vector<std::string> mkfs;  // the image path is appended
  const char* fileSystem;
};

class CliInfoJson : public CliScripts, public ::testing::WithParamInterface<InfoCase> {};

// Every row of the text is a field (under the key the man page lists) or a
// note of the JSON, with the same value, in the same order; no caption ends
// in a blank, so a field has one spelling on every file system.
TEST_P(CliInfoJson, SaysWhatTheRowsSayUnderTheDocumentedKeys) {
  const InfoCase& c = GetParam();
  NULLVANE_REQUIRE_TOOL(c.mkfs[0]);
  image_ = (temp_.path() / "info.img").string();
  makeSparseFile(image_, 40u << 20);
  std::vector<std::string> mkfs = c.mkfs;
  mkfs.push_back(image_);
  ASSERT_EQ(runCommand(mkfs).exitCode, 0);
  const std::string letter = attachImage(image_);
  ASSERT_FALSE(letter.empty());

  const std::string text = out({"info", letter});
  const std::string jsonText = out({"info", image_, "--json"});
  const auto json = parsedJson(jsonText);
  EXPECT_EQ(json.at("letter"), letter);
  EXPECT_EQ(json.at("source"), fs::weakly_canonical(image_).string());
  EXPECT_EQ(json.at("fields.file_system"), c.fileSystem);
  EXPECT_TRUE(json.count("fields.heads")) << jsonText;

  const std::string manPage = readTextFile(NULLVANE_CLI_MAN_PAGE);
  // Fields in the order of the JSON text, to compare with the rows' order.
  std::vector<std::string> keys;
  const std::regex fieldLine(R"re(^    "([a-z_0-9]+)": ")re");
  for (const std::string& line : splitLines(jsonText)) {
    std::smatch m;
    if (std::regex_search(line, m, fieldLine)) keys.push_back(m[1]);
  }
  size_t field = 0, note = 0;
  for (const std::string& row : splitLines(text)) {
    const auto tab = row.find('\t');
    ASSERT_NE(tab, std::string::npos) << row;
    const std::string caption = row.substr(0, tab), value = row.substr(tab + 1);
    EXPECT_NE(caption.back(), ' ') << "a caption with a trailing blank: '" << caption << "'";
    if (field < keys.size() && json.at("fields." + keys[field]) == value &&
        manPage.find(".BR " + keys[field] + " ") != std::string::npos) {
      ++field;
    } else {
      EXPECT_TRUE(value.empty()) << "row '" << row << "' has no field " << (field < keys.size() ? keys[field] : "");
      EXPECT_EQ(json.count("notes." + std::to_string(note)) ? json.at("notes." + std::to_string(note)) : "", caption);
      ++note;
    }
  }
  EXPECT_EQ(field, keys.size()) << jsonText;
  EXPECT_GE(field, 15u) << "the boot sector's fields are missing:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CliInfoJson,
    ::testing::Values(InfoCase{"Fat32", {"mkfs.fat", "-F", "32", "-n", "INFO"}, "FAT32"},
                      InfoCase{"Fat16", {"mkfs.fat", "-F", "16", "-n", "INFO"}, "FAT"},
                      InfoCase{"Ntfs", {"mkntfs", "-Q", "-F", "-L", "INFO"}, "NTFS"}),
    [](const ::testing::TestParamInfo<InfoCase>& param) { return std::string(param.param.name); });

// audit --json prints the report --report writes: the same object, and the
// totals the text prints.
TEST_F(CliScripts, AuditJsonIsTheReportAndAgreesWithTheText) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  makeDrive("fat32", 40);
  ASSERT_FALSE(drive().empty());
  const std::string report = (temp_.path() / "audit.json").string();
  BoundedRun json = runBounded(cliArgv({"audit", drive(), "--json", "--report", report}), std::chrono::minutes(2));
  BoundedRun text = runBounded(cliArgv({"audit", drive()}), std::chrono::minutes(2));
  EXPECT_EQ(json.exitCode, text.exitCode) << json.err << text.err;
  auto printed = parsedJson(json.out);
  auto written = parsedJson(readTextFile(report));
  for (auto* leaves : {&printed, &written}) leaves->erase("ended"), leaves->erase("started");
  EXPECT_EQ(printed, written);
  EXPECT_EQ(printed["report"], "audit");
  EXPECT_EQ(printed["audit.file_system"], "FAT32");
  EXPECT_EQ(printed["drive.letter"], drive());
  const std::string totals = printed["result"] == "uniform"
                                 ? "All " + printed["audit.bytes_scanned"] + " bytes are uniform."
                                 : printed["audit.bytes_other"] + " of " + printed["audit.bytes_scanned"] +
                                       " bytes hold other bytes.";
  EXPECT_NE(text.out.find(totals), std::string::npos) << text.out << "\n" << json.out;
  for (size_t i = 0; printed.count("audit.areas." + std::to_string(i) + ".kind"); ++i) {
    const std::string at = "audit.areas." + std::to_string(i) + ".";
    EXPECT_NE(text.out.find(printed[at + "kind"] + ": " + printed[at + "size_bytes"] + " bytes in " +
                            printed[at + "ranges"] + " ranges, " + printed[at + "uniform_bytes"] + " uniform, " +
                            printed[at + "other_bytes"] + " other"),
              std::string::npos)
        << text.out;
  }
}

// Where nobody can answer the question (standard input closed, or empty),
// the wipe changes nothing, ends the question's line and names --yes.
TEST_F(CliScripts, PromptWithoutAnAnswerChangesNothingAndNamesYes) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  makeDrive("fat32", 40);
  ASSERT_FALSE(drive().empty());
  const auto before = readFileBytes(image_);
  std::vector<std::string> wipe = cliArgv({"wipe", drive(), "--fs", "FAT32", "--pattern", "0", "--quick"});
  for (const char* redirect : {"<&-", "</dev/null"}) {
    SCOPED_TRACE(redirect);
    std::vector<std::string> argv{"sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect};
    argv.insert(argv.end(), wipe.begin(), wipe.end());
    BoundedRun run = runBounded(argv, std::chrono::minutes(1));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string question = "Are you sure to format and secure erase drive OLDLABEL  (" + drive() + ":)";
    const std::string end = "? [y/N] \nnullvane-cli: no answer could be read, so nothing was changed; --yes "
                            "confirms without a prompt\n";
    EXPECT_EQ(run.err.rfind(question, 0), 0u) << run.err;
    ASSERT_GE(run.err.size(), end.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - end.size()), end) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  }
  EXPECT_TRUE(readFileBytes(image_) == before) << "the image was written to";
}

// The first and the last cluster the viewer shows are shown; one past
// them is refused, and the range is named.
TEST_F(CliScripts, ViewShowsTheEndsOfTheVolumeAndRefusesWhatLiesPast) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  for (const char* fileSystem : {"fat32", "ntfs"}) {
    SCOPED_TRACE(fileSystem);
    makeDrive(fileSystem, 40);
    ASSERT_FALSE(drive().empty());
    CommandResult past = cli({"view", drive(), "--cluster", "-1"});
    EXPECT_EQ(past.exitCode, 2) << past.output;
    std::smatch range;
    ASSERT_TRUE(std::regex_search(past.output, range, std::regex("has clusters 0 to ([0-9]+)\n"))) << past.output;
    const long last = std::stol(range[1]);
    EXPECT_GT(last, 1000);
    for (long cluster : {0L, last}) {
      CommandResult shown = cli({"view", drive(), "--cluster", std::to_string(cluster)});
      EXPECT_EQ(shown.exitCode, 0) << shown.output.substr(0, 300);
      EXPECT_EQ(shown.output.rfind("Cluster " + std::to_string(cluster) + " of drive " + drive() + ":\n", 0), 0u)
          << shown.output.substr(0, 300);
    }
    CommandResult after = cli({"view", drive(), "--cluster", std::to_string(last + 1)});
    EXPECT_EQ(after.exitCode, 2) << after.output;
    EXPECT_EQ(after.output, "nullvane-cli: cluster " + std::to_string(last + 1) + " is out of range: drive " +
                                drive() + ": has clusters 0 to " + std::to_string(last) + "\n");
    EXPECT_EQ(cli({"detach", drive()}).exitCode, 0);
  }
}

// "help COMMAND" is "COMMAND --help"; the general help names every option of
// attach.
TEST_F(CliScripts, HelpOfACommandIsThatCommandsHelp) {
  for (const char* command : {"drives", "attach", "detach", "info", "view", "wipe", "audit"}) {
    SCOPED_TRACE(command);
    const std::string own = out({command, "--help"});
    EXPECT_EQ(own.rfind(std::string("usage: nullvane-cli ") + command, 0), 0u) << own;
    EXPECT_EQ(out({"help", command}), own);
  }
  const std::string general = out({"help"});
  // The attach line and the indented lines that go on with it.
  const auto lines = splitLines(general);
  auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("  attach ", 0) == 0; });
  ASSERT_NE(line, lines.end()) << general;
  std::string attachLines = *line + "\n";
  while (++line != lines.end() && line->rfind("                    ", 0) == 0) attachLines += *line + "\n";
  for (const char* option : {"--letter", "--type", "--loop"}) {
    EXPECT_NE(attachLines.find(option), std::string::npos) << option << " is missing:\n" << general;
  }
}

}  // namespace
}  // namespace nullvane::test
