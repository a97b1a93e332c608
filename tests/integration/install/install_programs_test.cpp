// The installed programs run from the unpacked package: the CLI on a demo
// drive, with and without its own format library, their help and guide,
// and the window started from the desktop entry.
#include "tests/integration/install/install_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;
using namespace nullvane::test::installed;

TEST_F(InstalledResult, InstalledCliLoadsItsOwnFormatLibraryAndWipesADemoDrive) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("fsck.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    const fs::path cli = tree.bin("nullvane-cli");
    CommandResult help = runCommand({cli.string(), "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_EQ(help.output.rfind("usage: nullvane-cli COMMAND", 0), 0u) << help.output;

    const fs::path dir = scratch("wipe-" + tree.name);
    DemoDrive drive = makeDemoDrive(dir, cli);
    ASSERT_TRUE(findInFile(drive.image, bytesOf(drive.marker)).has_value());

    // The dynamic linker's own account of where it looked for the library.
    const fs::path trace = dir / "ld-trace";
    CommandResult wiped = runCommand({"env", "XDG_CONFIG_HOME=" + drive.config.string(), "LD_DEBUG=libs",
                                      "LD_DEBUG_OUTPUT=" + trace.string(), cli.string(), "wipe", drive.letter,
                                      "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
    ASSERT_EQ(wiped.exitCode, 0) << wiped.output;
    EXPECT_TRUE(contains(wiped.output, "Format Disk: Finished OK")) << wiped.output;
    EXPECT_TRUE(contains(wiped.output, "Start erasing disk " + drive.letter + ": (One Pass Zeros (quick))"))
        << wiped.output;
    EXPECT_TRUE(contains(wiped.output, "\nCompleted.\n")) << wiped.output;

    std::string traced;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("ld-trace.", 0) == 0) traced += readText(entry.path());
    }
    const std::string base = fs::canonical(tree.base).string() + "/";
    std::smatch match;
    std::regex tried(R"(trying file=(\S*libnullvane_fmifs\.so))");
    int attempts = 0;
    for (auto it = std::sregex_iterator(traced.begin(), traced.end(), tried); it != std::sregex_iterator(); ++it) {
      ++attempts;
      EXPECT_EQ(fs::weakly_canonical((*it)[1].str()).string().rfind(base, 0), 0u)
          << "looked outside the installed tree: " << (*it)[1];
    }
    EXPECT_GE(attempts, 1) << "the linker trace shows no search for the format library:\n" << traced;
    ASSERT_TRUE(std::regex_search(traced, match, std::regex(R"(calling init: (\S*libnullvane_fmifs\.so))")))
        << traced;
    EXPECT_EQ(fs::canonical(match[1].str()), fs::canonical(tree.base / NULLVANE_INSTALL_PRIVATE_LIBDIR /
                                                           "libnullvane_fmifs.so"));
    // Root asks udisks2 nothing, and no PDF was asked for: no Qt at all.
    if (runningAsRoot()) {
      EXPECT_FALSE(contains(traced, "libQt6")) << traced;
    }

    CommandResult checked = runCommand({"fsck.fat", "-n", drive.image.string()});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    const auto survivor = findInFile(drive.image, bytesOf(drive.marker));
    EXPECT_FALSE(survivor.has_value()) << "the old file survives at byte " << survivor.value_or(0);
  }
}

// Both programs answer --version and --help without a window system, and
// the window's help names the guide that help will open: the installed
// file, so that help works offline.
TEST_F(InstalledResult, ProgramsAnswerVersionAndHelpAndNameTheInstalledGuide) {
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    for (const char* program : {"nullvane", "nullvane-cli"}) {
      SCOPED_TRACE(program);
      CommandResult version = runCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", tree.bin(program).string(),
                                          "--version"});
      EXPECT_EQ(version.exitCode, 0) << version.output;
      EXPECT_EQ(version.output, std::string(program) + " " + NULLVANE_RELEASE_VERSION + "\n");
      CommandResult help =
          runCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", tree.bin(program).string(), "--help"});
      EXPECT_EQ(help.exitCode, 0) << help.output;
      EXPECT_EQ(help.output.rfind(std::string("usage: ") + program + " ", 0), 0u) << help.output;
      EXPECT_TRUE(contains(help.output, "--version")) << help.output;
    }
    CommandResult help = runCommand({tree.bin("nullvane").string(), "--help"});
    EXPECT_TRUE(contains(help.output, "--select X")) << help.output;
    // A --select that is no drive letter is refused before any window opens.
    for (const char* bad : {"7", "DE", "D;", ""}) {
      SCOPED_TRACE(bad);
      CommandResult refused = runCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                          tree.bin("nullvane").string(), "--select", bad});
      EXPECT_EQ(refused.exitCode, 2) << refused.output;
      EXPECT_TRUE(contains(refused.output, "is not a drive letter")) << refused.output;
    }
#ifdef NULLVANE_HAS_USER_GUIDE
    const fs::path guide = fs::canonical(tree.base / NULLVANE_INSTALL_DOCDIR / "user-guide.html");
    EXPECT_TRUE(contains(help.output, "User guide: file://" + guide.string() + "\n")) << help.output;
#endif
  }
}

#ifdef NULLVANE_HAS_USER_GUIDE
// The installed guide is a whole page whose pictures are all installed with
// it: pictures of the program's own windows.
TEST_F(InstalledResult, UserGuideIsInstalledWithEveryPictureItShows) {
  const fs::path folder = trees_.front().base / NULLVANE_INSTALL_DOCDIR;
  const std::string page = readText(folder / "user-guide.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(contains(page, "<h1>Nullvane user guide</h1>")) << page.substr(0, 2000);
  EXPECT_FALSE(contains(page, "http://")) << "the offline guide reaches out";
  int pictures = 0;
  const std::regex image(R"re(<img [^>]*src="([^"]+)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), image); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find('/'), std::string::npos) << "a picture outside the guide's folder";
    const std::vector<uint8_t> png = readFileBytes(folder / name);
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    ++pictures;
  }
  EXPECT_GE(pictures, 1) << "the guide shows no picture";
}
#endif

TEST_F(InstalledResult, CliWithoutItsInstalledLibraryFailsTheFormatAndLeavesTheDrive) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  // The program alone, as if its library had been deleted: it must not find
  // one anywhere else (the build tree has one).
  const fs::path dir = scratch("no-library");
  const fs::path bare = dir / "usr" / NULLVANE_INSTALL_BINDIR / "nullvane-cli";
  fs::create_directories(bare.parent_path());
  fs::copy_file(trees_.front().bin("nullvane-cli"), bare);
  DemoDrive drive = makeDemoDrive(dir, bare);
  const std::vector<uint8_t> before = readFileBytes(drive.image);

  CommandResult wiped = runCommand({"env", "XDG_CONFIG_HOME=" + drive.config.string(), bare.string(), "wipe",
                                    drive.letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
  EXPECT_EQ(wiped.exitCode, 1) << wiped.output;
  EXPECT_TRUE(contains(wiped.output, "Format Disk Failed")) << wiped.output;
  EXPECT_FALSE(contains(wiped.output, "Start erasing disk")) << wiped.output;
  EXPECT_TRUE(readFileBytes(drive.image) == before) << "the drive was changed by a format that failed";
}

// The text of every trace file the dynamic linker wrote as `trace`.N.
std::string linkerTrace(const fs::path& dir, const std::string& trace) {
  std::string traced;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(trace + ".", 0) == 0) traced += readText(entry.path());
  }
  return traced;
}

// The command prefix that runs a program as an ordinary user: nobody when
// the test runs as root, else the test's own user.
std::vector<std::string> asUser() {
  if (!runningAsRoot()) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether nobody (or the test's user) can read `file` where it lies; a
// checkout in a folder only root may enter keeps another user out.
bool userCanRead(const fs::path& file) {
  return runCommand(concat(asUser(), {"test", "-r", file.string()})).exitCode == 0;
}

// The modules come from the installed tree: the PDF writer the CLI loads
// through its run path for a .pdf report, and the udisks2 client that the
// format library, as a user, loads through its own run path (here with no
// program around it that could have loaded the module first).
TEST_F(InstalledResult, InstalledModulesAreLoadedFromTheirOwnFolder) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    const fs::path libdir = fs::canonical(tree.base / NULLVANE_INSTALL_PRIVATE_LIBDIR);
    const fs::path dir = scratch("modules-" + tree.name);
    DemoDrive drive = makeDemoDrive(dir, tree.bin("nullvane-cli"));
    const fs::path pdf = dir / "report.pdf";
    CommandResult wiped = runCommand({"env", "XDG_CONFIG_HOME=" + drive.config.string(), "LD_DEBUG=libs",
                                      "LD_DEBUG_OUTPUT=" + (dir / "pdf-trace").string(), tree.bin("nullvane-cli"),
                                      "wipe", drive.letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes",
                                      "--report", pdf.string()});
    ASSERT_EQ(wiped.exitCode, 0) << wiped.output;
    EXPECT_EQ(readText(pdf).rfind("%PDF-", 0), 0u);
    const std::string traced = linkerTrace(dir, "pdf-trace");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(traced, match, std::regex(R"(calling init: (\S*libnullvane_report_pdf\.so))")))
        << traced;
    EXPECT_EQ(fs::canonical(match[1].str()), libdir / "libnullvane_report_pdf.so");

    if (!NULLVANE_INSTALLS_UDISKS_MODULE) continue;
    // The trees lie in the fixture's folder, which only its owner may enter.
    fs::permissions(temp_->path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path fmifs = libdir / "libnullvane_fmifs.so";
    if (!userCanRead(fmifs) || !userCanRead(NULLVANE_FMIFS_PROBE)) {
      std::cout << "the format library's user case is not run: its user cannot read " << fmifs << "\n";
      continue;
    }
    const fs::path traces = dir / "user-traces";
    fs::create_directories(traces);
    fs::permissions(traces, fs::perms::all);
    // A system bus nobody listens on: the host's udisks2 is never asked.
    CommandResult probed = runCommand(concat(
        asUser(), {"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (traces / "no-bus").string(), "LD_DEBUG=libs",
                   "LD_DEBUG_OUTPUT=" + (traces / "trace").string(), NULLVANE_FMIFS_PROBE, fmifs.string()}));
    ASSERT_EQ(probed.exitCode, 0) << probed.output;
    EXPECT_TRUE(contains(probed.output, (libdir / "libnullvane_udisks.so").string())) << probed.output;
    const std::string userTrace = linkerTrace(traces, "trace");
    const std::regex tried(R"(trying file=(\S*libnullvane_udisks\.so))");
    int attempts = 0;
    for (auto it = std::sregex_iterator(userTrace.begin(), userTrace.end(), tried); it != std::sregex_iterator();
         ++it) {
      ++attempts;
      EXPECT_EQ(fs::weakly_canonical((*it)[1].str()).parent_path(), libdir)
          << "looked outside the library's folder: " << (*it)[1];
    }
    EXPECT_GE(attempts, 1) << "the linker trace shows no search for the udisks2 module:\n" << userTrace;
  }
}

// A tree that lost its modules says which part is missing, in words: a PDF
// report is refused before anything is formatted, and a user is told that
// block devices are opened with the user's own rights only.
TEST_F(InstalledResult, CliWithoutItsModulesSaysWhichPartIsMissing) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  const fs::path dir = scratch("no-modules");
  const fs::path bare = dir / "usr" / NULLVANE_INSTALL_BINDIR / "nullvane-cli";
  const fs::path libdir = dir / "usr" / NULLVANE_INSTALL_PRIVATE_LIBDIR;
  fs::create_directories(bare.parent_path());
  fs::create_directories(libdir);
  fs::copy_file(trees_.front().bin("nullvane-cli"), bare);
  fs::copy_file(trees_.front().base / NULLVANE_INSTALL_PRIVATE_LIBDIR / "libnullvane_fmifs.so",
                libdir / "libnullvane_fmifs.so");
  DemoDrive drive = makeDemoDrive(dir, bare);
  const std::vector<uint8_t> before = readFileBytes(drive.image);

  const fs::path pdf = dir / "report.pdf";
  CommandResult refused = runCommand({"env", "XDG_CONFIG_HOME=" + drive.config.string(), bare.string(), "wipe",
                                      drive.letter, "--fs", "FAT", "--pattern", "0", "--quick", "--yes", "--report",
                                      pdf.string()});
  EXPECT_EQ(refused.exitCode, 2) << refused.output;
  EXPECT_TRUE(contains(refused.output, "cannot write the report " + pdf.string() +
                                           ": Nullvane's PDF report writer (libnullvane_report_pdf.so) could not "
                                           "be loaded"))
      << refused.output;
  EXPECT_FALSE(contains(refused.output, "Format Disk")) << refused.output;
  EXPECT_FALSE(fs::exists(pdf));
  EXPECT_TRUE(readFileBytes(drive.image) == before) << "the drive was changed though the report was refused";

  if (!NULLVANE_INSTALLS_UDISKS_MODULE) return;
  fs::permissions(temp_->path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  if (!userCanRead(bare)) GTEST_SKIP() << "the CLI's user cannot read " << bare;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::all);
  CommandResult listed = runCommand(concat(asUser(), {"env", "HOME=" + home.string(),
                                                      "XDG_CONFIG_HOME=" + (home / "config").string(), bare.string(),
                                                      "drives"}));
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_TRUE(contains(listed.output, "nullvane-cli: Nullvane's udisks2 client (libnullvane_udisks.so) could not be "
                                      "loaded"))
      << listed.output;
  EXPECT_TRUE(contains(listed.output, "; block devices are opened with your own rights only\n")) << listed.output;
}

TEST_F(InstalledResult, DesktopEntryValidatesAndStartsTheWindowThroughTheWrapper) {
  NULLVANE_REQUIRE_TOOL("desktop-file-validate");
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    const fs::path entry = tree.data("applications/" + kAppId + ".desktop");
    CommandResult valid = runCommand({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.output;
    EXPECT_FALSE(contains(valid.output, "hint:")) << valid.output;
    EXPECT_FALSE(contains(valid.output, "error:")) << valid.output;
    EXPECT_FALSE(contains(valid.output, "warning:")) << valid.output;

    auto keys = desktopKeys(entry);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Nullvane");
    EXPECT_EQ(keys["Terminal"], "false");
    // The window starts as the user; udisks2 does the privileged steps.
    EXPECT_EQ(keys["Exec"], tree.installedBin("nullvane"));
    EXPECT_TRUE(executable(tree.bin("nullvane-pkexec")));
    // One main category, and the additional one that belongs under it.
    EXPECT_EQ(keys["Categories"], "System;Filesystem;");
    EXPECT_EQ(keys["Icon"], kAppId);
  }
}

}  // namespace
}  // namespace nullvane::test
