// nullvane-cli links no Qt: the udisks2 client and the PDF writer are
// modules it loads when a command needs one (the udisks2 client as a user
// only, the writer for a .pdf report only). The dynamic linker's own account
// of every file it mapped tells which libraries each command brought in,
// and on whose behalf.

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// One library the linker mapped: its file name, and the object that needed
// it (a DT_NEEDED entry) or opened it (dlopen).
struct Mapped {
  std::string file;
  std::string by;
  bool opened = false;
};

std::vector<Mapped> mappedFiles(const fs::path& traceFolder) {
  std::string traced;
  for (const auto& entry : fs::directory_iterator(traceFolder)) {
    if (entry.path().filename().string().rfind("ld-trace.", 0) == 0) traced += readTextFile(entry.path());
  }
  std::vector<Mapped> mapped;
  const std::regex line(R"(file=(\S+) \[\d+\];\s+(needed|dynamically loaded) by (\S+))");
  for (auto it = std::sregex_iterator(traced.begin(), traced.end(), line); it != std::sregex_iterator(); ++it) {
    mapped.push_back({(*it)[1].str(), fs::path((*it)[3].str()).filename().string(), (*it)[2].str() != "needed"});
  }
  return mapped;
}

bool isQt(const std::string& file) { return file.rfind("libQt6", 0) == 0; }

struct CommandCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the drive's letter
  bool touchesDrives;             // a user's run asks udisks2
  bool formats;                   // loads the format library
  bool pdf;                       // loads the PDF writer
};

class CliQtModules : public CliFixture, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CliQtModules, QtComesOnlyThroughTheModuleACommandNeeds) {
  const CommandCase& c = GetParam();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  makeDrive("fat32", 40);
  ASSERT_FALSE(drive().empty());
  std::vector<std::string> args;
  for (const std::string& arg : c.args) {
    if (arg == "@") {
      args.push_back(drive());
    } else if (arg.rfind("@/", 0) == 0) {
      args.push_back((temp_.path() / arg.substr(2)).string());
    } else {
      args.push_back(arg);
    }
  }
  const fs::path traces = temp_.path() / "traces";
  fs::create_directories(traces);
  std::vector<std::string> argv = {"env", "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (traces / "ld-trace").string(),
                                   NULLVANE_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult run = runCommand(argv);
  ASSERT_EQ(run.exitCode, 0) << run.output;

  const std::vector<Mapped> mapped = mappedFiles(traces);
  ASSERT_FALSE(mapped.empty()) << "the linker wrote no trace";
  std::set<std::string> modules;
  bool anyQt = false;
  for (const Mapped& m : mapped) {
    if (isQt(m.file)) {
      anyQt = true;
      EXPECT_NE(m.by, "nullvane-cli") << m.file << " is linked into the program";
      EXPECT_NE(m.by, "libnullvane_fmifs.so") << m.file << " is linked into the format library";
    }
    // Qt opens plugins of its own; the modules are what our code opened.
    if (m.opened && (m.by == "nullvane-cli" || m.by == "libnullvane_fmifs.so")) {
      modules.insert(fs::path(m.file).filename().string());
    }
  }
  std::set<std::string> expected;
  if (c.formats) expected.insert("libnullvane_fmifs.so");
  const bool asUser = ::geteuid() != 0;
#if NULLVANE_CLI_LOADS_UDISKS
  if (asUser && c.touchesDrives) expected.insert("libnullvane_udisks.so");
#endif
#if NULLVANE_CLI_WRITES_PDF
  if (c.pdf) expected.insert("libnullvane_report_pdf.so");
#endif
  EXPECT_EQ(modules, expected);
  // Root, without a PDF, maps no Qt library at all.
  if (!asUser && !c.pdf) {
    EXPECT_FALSE(anyQt) << run.output;
  }
  if (c.pdf) {
    EXPECT_EQ(readTextFile(temp_.path() / "r.pdf").rfind("%PDF-", 0), 0u);
  }
}

const std::vector<CommandCase> kCommandCases = {
    {"Version", {"--version"}, false, false, false},
    {"Drives", {"drives"}, true, false, false},
    {"Info", {"info", "@"}, true, false, false},
    {"QuickWipe", {"wipe", "@", "--fs", "FAT", "--pattern", "0", "--quick", "--yes"}, true, true, false},
    {"WipeWithJsonReport",
     {"wipe", "@", "--fs", "FAT", "--pattern", "0", "--quick", "--yes", "--report", "@/r.json"}, true, true, false},
#if NULLVANE_CLI_WRITES_PDF
    {"WipeWithPdfReport",
     {"wipe", "@", "--fs", "FAT", "--pattern", "0", "--quick", "--yes", "--report", "@/r.pdf"}, true, true, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Commands, CliQtModules, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& p) { return std::string(p.param.name); });

// The program itself, whatever runs it, names no Qt library.
TEST(CliLinks, NoQtLibrary) {
  NULLVANE_REQUIRE_TOOL("readelf");
  const CommandResult dynamic = runCommand({"readelf", "-d", NULLVANE_CLI_PATH});
  ASSERT_EQ(dynamic.exitCode, 0) << dynamic.output;
  EXPECT_TRUE(dynamic.output.find("(NEEDED)") != std::string::npos) << dynamic.output;
  EXPECT_TRUE(dynamic.output.find("libQt6") == std::string::npos) << dynamic.output;
}

}  // namespace
}  // namespace nullvane::test
