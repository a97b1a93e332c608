// How the installed window is launched and described: the pkexec wrapper,
// the polkit action, the metainfo, the man pages and the icons, and the
// prefixes an install refuses.
#include "tests/integration/install/install_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;
using namespace nullvane::test::installed;

// Each tree's wrapper runs with an emptied environment whose PATH is a single folder, so the
// programs it looks up by name can come only from there. The fake pkexec echoes its arguments,
// which turns the command line the wrapper built into output that can be compared.
TEST_F(InstalledResult, WrapperAsksPkexecForExactlyTheInstalledWindow) {
  NULLVANE_REQUIRE_TOOL("id");
  // Fake pkexec: one that shows what it was asked to run, and none at all.
  const fs::path dir = scratch("wrapper");
  fs::create_directories(dir / "with-pkexec");
  fs::create_directories(dir / "without-pkexec");
  writeText(dir / "with-pkexec/pkexec", "#!/bin/sh\necho \"pkexec asked to run: $*\"\n");
  // The script needs read as well as execute permission for others: the kernel starts /bin/sh on
  // it, and that shell, running as uid 65534 when the test is root, must open the file itself.
  fs::permissions(dir / "with-pkexec/pkexec", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
  CommandResult id = runCommand({"sh", "-c", "command -v id"});
  ASSERT_EQ(id.exitCode, 0) << id.output;
  // Both folders get a link to the real id, since the cut-down PATH hides the system's own
  // folders. That leaves the presence of pkexec as the only difference between the two cases.
  for (const auto& folder : {dir / "with-pkexec", dir / "without-pkexec"}) {
    fs::create_symlink(lines(id.output).at(0), folder / "id");
  }
  // Uid 65534 must be able to pass through both levels to reach the fake programs. The add option
  // keeps the bits already set, so the owner loses nothing.
  for (const fs::path& up : {dir, dir.parent_path()}) {
    fs::permissions(up, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }

  struct Case {
    const char* folder;
    int exitCode;
    std::string output;  // for a tree: %s is the window's installed path
  };
  const Case cases[] = {
      {"with-pkexec", 0, "pkexec asked to run: %s --some-argument\n"},
      {"without-pkexec", 1, "nullvane-pkexec: pkexec is not installed"},
  };
  for (const InstalledTree& tree : trees_) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tree.name + " " + c.folder);
      // As an ordinary user: root would be given the window directly.
      std::vector<std::string> argv;
      // setpriv and env are still found through the test's own PATH; the reduced one takes effect
      // only for what env starts.
      if (runningAsRoot()) {
        NULLVANE_REQUIRE_TOOL("setpriv");
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
      }
      argv.insert(argv.end(), {"env", "-i", "PATH=" + (dir / c.folder).string(), tree.bin("nullvane-pkexec").string(),
                               "--some-argument"});
      CommandResult run = runCommand(argv);
      std::string expected = c.output;
      // A case with a placeholder knows the whole output, so it is compared exactly and an extra
      // or missing argument fails. For a window installed at /usr/bin/nullvane the text becomes
      // "pkexec asked to run: /usr/bin/nullvane --some-argument". The case without one only looks
      // for its message within the output.
      if (auto at = expected.find("%s"); at != std::string::npos) {
        expected.replace(at, 2, tree.installedBin("nullvane"));
        EXPECT_EQ(run.output, expected);
      } else {
        EXPECT_TRUE(contains(run.output, expected)) << run.output;
      }
      EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    }
  }
}

TEST_F(InstalledResult, PolkitActionRunsTheInstalledWindowAsAdministrator) {
  const fs::path dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    const fs::path policy = tree.data("polkit-1/actions/io.github.nullvane.nullvane.policy");
    // Without polkit's DTD on the machine, only well-formedness is checked; the XPath checks below
    // cover the values that matter in either case.
    CommandResult valid = fs::exists(dtd)
                              ? runCommand({"xmllint", "--noout", "--dtdvalid", dtd.string(), policy.string()})
                              : runCommand({"xmllint", "--noout", policy.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.output;
    EXPECT_EQ(valid.output, "");

    const std::string action = "/policyconfig/action[@id='io.github.nullvane.nullvane.run']";
    // pkexec picks the action whose exec.path equals the program it is asked to run, and falls
    // back to its generic action otherwise. The policy must therefore hold the final installed
    // path, while the executable check looks at the file where the tree lies now.
    const std::string path = xpath(policy, action + "/annotate[@key='org.freedesktop.policykit.exec.path']");
    EXPECT_EQ(path, tree.installedBin("nullvane"));
    EXPECT_TRUE(executable(tree.bin("nullvane")));
    // pkexec drops DISPLAY and XAUTHORITY unless this annotation is set, and an X11 window could
    // not open without them.
    EXPECT_EQ(xpath(policy, action + "/annotate[@key='org.freedesktop.policykit.exec.allow_gui']"), "true");
    // The exact comparison also rules out auth_admin_keep, which would let an authorization be
    // reused for a while without asking again.
    for (const char* who : {"allow_any", "allow_inactive", "allow_active"}) {
      EXPECT_EQ(xpath(policy, action + "/defaults/" + who), "auth_admin") << who;
    }
    EXPECT_FALSE(xpath(policy, action + "/message").empty());
  }
}

TEST_F(InstalledResult, MetainfoValidatesAndNamesTheDesktopEntryAndPrograms) {
  NULLVANE_REQUIRE_TOOL("appstreamcli");
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    const fs::path metainfo = tree.data("metainfo/" + kAppId + ".metainfo.xml");
    CommandResult valid = runCommand({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.output;

    EXPECT_EQ(xpath(metainfo, "/component/id"), kAppId);
    EXPECT_EQ(xpath(metainfo, "/component/@type"), "desktop-application");
    // The launchable id is followed to the file it names, so renaming the desktop entry without
    // the metainfo, or the reverse, fails here.
    const std::string launchable = xpath(metainfo, "/component/launchable[@type='desktop-id']");
    EXPECT_EQ(launchable, kAppId + ".desktop");
    EXPECT_TRUE(fs::is_regular_file(tree.data("applications/" + launchable))) << launchable;
    EXPECT_EQ(xpath(metainfo, "/component/url[@type='homepage']"), NULLVANE_HOME_PAGE_URL);
    // XPath counts from 1, so this is the first release listed; a version bump needs a new entry
    // at the top of the list.
    EXPECT_EQ(xpath(metainfo, "/component/releases/release[1]/@version"), NULLVANE_RELEASE_VERSION);
    for (const char* program : {"nullvane", "nullvane-cli"}) {
      EXPECT_EQ(xpath(metainfo, std::string("/component/provides/binary[text()='") + program + "']"), program);
      EXPECT_TRUE(executable(tree.bin(program))) << program;
    }
  }
}

TEST_F(InstalledResult, ManPagesRenderCleanlyAndCoverEveryCommandOptionAndExitStatus) {
  NULLVANE_REQUIRE_TOOL("groff");
  NULLVANE_REQUIRE_TOOL("man");
  const InstalledTree& tree = trees_.front();
  const fs::path man1 = tree.base / NULLVANE_INSTALL_MANDIR / "man1";
  // The stored link text is compared, not its resolved target: a bare file name keeps working
  // wherever the tree is put.
  EXPECT_EQ(fs::read_symlink(man1 / "nullvane-pkexec.1.gz"), "nullvane.1.gz");

  std::map<std::string, std::string> rendered;
  for (const char* page : {"nullvane-cli", "nullvane"}) {
    SCOPED_TRACE(page);
    const fs::path source = scratch("man") / (std::string(page) + ".1");
    CommandResult unpacked = runCommand({"gzip", "-dc", (man1 / (std::string(page) + ".1.gz")).string()});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output;
    writeText(source, unpacked.output);
    // -ww: every warning groff knows; -z: no output but the warnings.
    CommandResult checked = runCommand({"groff", "-man", "-Tutf8", "-ww", "-z", source.string()});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output, "") << "groff warns about " << page << ".1";
    // The wide page without hyphenation or justification keeps the phrases searched for below from
    // being split across lines or padded with extra blanks.
    CommandResult shown =
        runCommand({"env", "MANWIDTH=200", "man", "--nh", "--nj", "-P", "cat", "-l", source.string()});
    ASSERT_EQ(shown.exitCode, 0) << shown.output;
    rendered[page] = shown.output;
  }

  // What the installed program says it accepts is what the page documents.
  const std::string& page = rendered["nullvane-cli"];
  const fs::path cli = tree.bin("nullvane-cli");
  CommandResult help = runCommand({cli.string(), "--help"});
  ASSERT_EQ(help.exitCode, 0) << help.output;
  std::vector<std::string> commands;
  // Exactly two blanks, a lower-case word and a blank: "  wipe X" gives "wipe", while a
  // continuation line indented further does not match. Only lines between "Commands:" and the next
  // empty line are tried.
  const std::regex commandLine(R"(  ([a-z]+) .*)");
  bool inCommands = false;
  for (const std::string& line : lines(help.output)) {
    std::smatch word;
    if (line == "Commands:") {
      inCommands = true;
    } else if (line.empty()) {
      inCommands = false;
    } else if (inCommands && std::regex_match(line, word, commandLine)) {
      commands.push_back(word[1]);
    }
  }
  // If the help's layout changed and nothing were parsed, the loop below would check nothing and
  // still pass; this minimum stops that.
  ASSERT_GE(commands.size(), 6u) << help.output;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(contains(page, "nullvane-cli " + command)) << "no synopsis line";
    // man indents body text by seven columns, so this finds the command at the start of an entry
    // and not merely mentioned in a sentence. The blank or line end after it keeps a longer word
    // with the same beginning from counting.
    EXPECT_TRUE(std::regex_search(page, std::regex("\n {7}" + command + "( |\n)"))) << "no entry under COMMANDS";
    CommandResult commandHelp = runCommand({cli.string(), command, "--help"});
    ASSERT_EQ(commandHelp.exitCode, 0) << commandHelp.output;
    std::regex option(R"(--[a-z]+)");
    for (auto it = std::sregex_iterator(commandHelp.output.begin(), commandHelp.output.end(), option);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(contains(page, it->str())) << it->str() << " is not documented";
    }
  }

  std::smatch exits;
  ASSERT_TRUE(std::regex_search(help.output, exits, std::regex(R"(Exit status: (.*))"))) << help.output;
  const std::string exitSection = section(page, "EXIT STATUS");
  const std::string statuses = exits[1];
  // A number counts as a status only when a blank follows it: "0 done, 2 bad usage" gives 0 and 2.
  // Each must then start an indented line of the EXIT STATUS section.
  const std::regex status(R"(\b([0-9]+) )");
  for (auto it = std::sregex_iterator(statuses.begin(), statuses.end(), status); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(std::regex_search(exitSection, std::regex("\n {7}" + (*it)[1].str() + " "))) << "exit status " << (*it)[1];
  }
  const std::string files = section(page, "FILES");
  EXPECT_TRUE(contains(files, "${XDG_CONFIG_HOME:-~/.config}/Nullvane/registry.reg")) << files;
  // An installed page speaks of installed things only.
  for (const auto& [name, text] : rendered) {
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(scripts/|\.sh\b|build/)"))) << name << " names a source-tree path";
  }
  // nullvane-pkexec.1.gz is a link to this page, so the page has to mention the wrapper for
  // readers who arrive by that name.
  EXPECT_TRUE(contains(rendered["nullvane"], "nullvane-pkexec"));
}

TEST_F(InstalledResult, IconsAreDrawnAtTheSizesTheirFoldersName) {
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    const fs::path theme = tree.data("icons/hicolor");
    CommandResult svg = runCommand({"xmllint", "--noout", (theme / "scalable/apps" / (kAppId + ".svg")).string()});
    EXPECT_EQ(svg.exitCode, 0) << svg.output;

    std::istringstream sizes(NULLVANE_ICON_SIZES);
    // The list is read as blank-separated numbers until extraction fails; 48 leads to the folder
    // 48x48.
    for (unsigned size = 0; sizes >> size;) {
      SCOPED_TRACE(size);
      const std::string folder = std::to_string(size) + "x" + std::to_string(size);
      const std::vector<uint8_t> png = readFileBytes(theme / folder / "apps" / (kAppId + ".png"));
      // The signature, then the IHDR chunk: width and height, big-endian.
      ASSERT_GE(png.size(), 24u);
      const std::array<uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
      EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
      EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
      // Each byte is widened to uint32_t before the shift, because a plain uint8_t would be
      // promoted to signed int and could overflow at 24 bits. The bytes 00 00 01 00 give 256.
      auto be32 = [&png](size_t at) {
        return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) |
               uint32_t{png[at + 3]};
      };
      EXPECT_EQ(be32(16), size);
      EXPECT_EQ(be32(20), size);
    }
  }
}

TEST_F(InstalledResult, InstallRefusesAPrefixThatCannotBeWrittenIntoTheLaunchFiles) {
  // A quote or a blank in the program's path would break the wrapper's
  // quoting and the desktop entry's Exec line.
  const fs::path prefix = scratch("odd") / "with 'quote";
  CommandResult installed = runCommand({NULLVANE_CMAKE, "--install", NULLVANE_BUILD_DIR, "--prefix", prefix.string()});
  EXPECT_NE(installed.exitCode, 0) << installed.output;
  // The message is checked as well as the exit status, so an install that fails for some unrelated
  // reason does not pass as a refusal.
  EXPECT_TRUE(contains(installed.output, "Cannot install the desktop entry and polkit action")) << installed.output;
  // The refusal has to come before the policy is written: no polkit-1 folder may be left under the
  // rejected prefix.
  EXPECT_FALSE(fs::exists(prefix / NULLVANE_INSTALL_DATADIR / "polkit-1"));
}

}  // namespace
}  // namespace nullvane::test
