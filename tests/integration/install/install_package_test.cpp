// The installed result, as a user gets it: the Debian package that cpack
// builds, unpacked with dpkg-deb into a temporary root (never installed on
// this machine), and a `cmake --install --prefix` tree. The programs run from
// there, on an image drive of the test's own, with their own configuration.
//
// Here: what the package holds and how its programs are built.
#include "tests/integration/install/install_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;
using namespace nullvane::test::installed;

TEST_F(InstalledResult, PackageNamesItsRuntimeDependenciesAndOrigin) {
  CommandResult fields = runCommand({"dpkg-deb", "-f", package_.string()});
  ASSERT_EQ(fields.exitCode, 0) << fields.output;
  std::map<std::string, std::string> control;
  for (const std::string& line : lines(fields.output)) {
    const auto colon = line.find(": ");
    if (!line.empty() && line[0] != ' ' && colon != std::string::npos) {
      control[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  EXPECT_EQ(control["Package"], "nullvane");
  EXPECT_EQ(control["Version"], NULLVANE_PACKAGE_VERSION);
  EXPECT_EQ(control["Section"], "admin");
  EXPECT_EQ(control["Homepage"], NULLVANE_HOME_PAGE_URL);
  EXPECT_TRUE(contains(control["Maintainer"], std::string("<") + NULLVANE_CONTACT + ">")) << control["Maintainer"];
  EXPECT_FALSE(control["Description"].empty());
  CommandResult arch = runCommand({"dpkg", "--print-architecture"});
  if (arch.exitCode == 0) {
    EXPECT_EQ(control["Architecture"] + "\n", arch.output);
  }

  // Package names of Depends, alternatives included, versions dropped.
  std::set<std::string> depends;
  const std::string& list = control["Depends"];
  std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9.+-]*))");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
    depends.insert((*it)[1].str());
  }
  // Linked (found by dpkg-shlibdeps) and run or loaded without linking.
  for (const char* needed : {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6svg6", "libntfs-3g89", "libblkid1",
                             "libqt6dbus6", "libstdc++6", "dosfstools", "ntfs-3g"}) {
    EXPECT_TRUE(depends.count(needed)) << needed << " missing from Depends: " << list;
  }
  // Block devices go through udisks2 as the user; root through pkexec is an option.
  EXPECT_TRUE(control["Recommends"].find("udisks2") != std::string::npos) << control["Recommends"];
  EXPECT_TRUE(control["Suggests"].find("pkexec") != std::string::npos) << control["Suggests"];
  // Essential (always there) and obsolete (pkexec replaced it) are not named.
  for (const char* unwanted : {"util-linux", "policykit-1"}) {
    EXPECT_FALSE(depends.count(unwanted)) << unwanted << " in Depends: " << list;
  }
  // Debian's limit for a description line, synopsis included.
  CommandResult description = runCommand({"dpkg-deb", "-f", package_.string(), "Description"});
  ASSERT_EQ(description.exitCode, 0) << description.output;
  const std::vector<std::string> descriptionLines = lines(description.output);
  ASSERT_GE(descriptionLines.size(), 2u) << description.output;
  for (const std::string& line : descriptionLines) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_NE(descriptionLines[1], " " + descriptionLines[0]) << "the long description repeats the synopsis";
}

// What lintian, Debian's package checker, says about the package: no error
// and no warning (overrides, each with its reason, are in the package).
TEST_F(InstalledResult, LintianFindsNoErrorOrWarning) {
  NULLVANE_REQUIRE_TOOL("lintian");
  // lintian's helpers leave files (mldbm-elf-*) in the temporary folder: a
  // folder of the test's own keeps them out of everyone's /tmp, and goes
  // with the test.
  const fs::path lintianTemp = scratch("lintian-tmp");
  CommandResult checked =
      runCommand({"env", "TMPDIR=" + lintianTemp.string(), "lintian", "--fail-on", "error,warning", package_.string()});
  std::vector<std::string> complaints;
  for (const std::string& line : lines(checked.output)) {
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) complaints.push_back(line);
  }
  EXPECT_TRUE(complaints.empty()) << checked.output;
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
}

// The programs and the libraries they load, as the package holds them.
std::vector<fs::path> packagedPrograms(const InstalledTree& tree) {
  std::vector<fs::path> files = {tree.bin("nullvane"), tree.bin("nullvane-cli")};
  for (const std::string& module : installedModules()) {
    files.push_back(tree.base / NULLVANE_INSTALL_PRIVATE_LIBDIR / module);
  }
  return files;
}

// The programs pkexec runs as root, and the library they load, carry
// Debian's hardening: position-independent, relocations read-only and bound
// at start, the stack protector and fortified libc calls.
TEST_F(InstalledResult, ProgramsAreBuiltWithDebiansHardening) {
  for (const fs::path& file : packagedPrograms(trees_.front())) {
    SCOPED_TRACE(file.string());
    CommandResult header = runCommand({"readelf", "-h", "-l", "-d", "--dyn-syms", "-W", file.string()});
    ASSERT_EQ(header.exitCode, 0) << header.output;
    EXPECT_TRUE(contains(header.output, "Type:                              DYN")) << "not position-independent";
    EXPECT_TRUE(contains(header.output, "GNU_RELRO")) << "no read-only relocations";
    EXPECT_TRUE(std::regex_search(header.output, std::regex(R"(\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW)")))
        << "symbols are not bound at start";
    EXPECT_TRUE(contains(header.output, "__stack_chk_fail")) << "no stack protector";
    // A fortified open(2) is __open_2; the udisks2 client's only fortified
    // call is that one (its copies and formatting are Qt's).
    EXPECT_TRUE(std::regex_search(header.output, std::regex(R"(__[a-z_]+_chk@|__open(64)?_2@)")))
        << "no fortified calls";
  }
}

// Every part of every program and library is compiled with stack-clash
// and control-flow protection, as each compile unit's debug information
// (DW_AT_producer) in the unstripped build records it.
TEST_F(InstalledResult, EveryPartIsCompiledWithStackClashAndControlFlowProtection) {
  std::vector<std::string> built;
  std::stringstream list(NULLVANE_BUILT_PROGRAMS);
  for (std::string file; std::getline(list, file, '|');) built.push_back(file);
  ASSERT_FALSE(built.empty());
  for (const std::string& file : built) {
    SCOPED_TRACE(file);
    CommandResult units = runCommand({"readelf", "--debug-dump=info", "--dwarf-depth=1", file});
    ASSERT_EQ(units.exitCode, 0) << units.output.substr(0, 2000);
    size_t producers = 0;
    for (const std::string& line : lines(units.output)) {
      if (!contains(line, "DW_AT_producer")) continue;
      ++producers;
      EXPECT_TRUE(contains(line, "-fstack-clash-protection")) << line;
      EXPECT_TRUE(contains(line, "-fcf-protection")) << line;
    }
    if (producers == 0) GTEST_SKIP() << file << " was built without debug information, which would name its flags";
  }
}

// The start files of this system's C library carry no control-flow
// property (Debian 12's glibc is built without it), and the linker marks a
// program only when every object in it has one: no program linked here can
// carry it, however it is compiled.
bool startFilesCarryControlFlowProperty() {
  for (const char* start : {"/usr/lib/x86_64-linux-gnu/crt1.o", "/usr/lib/x86_64-linux-gnu/crti.o"}) {
    if (!fs::exists(start)) return true;  // another layout: expect the property
    if (!contains(runCommand({"readelf", "-n", start}).output, "IBT, SHSTK")) return false;
  }
  return true;
}

// Debian's own check of the same, where devscripts is installed: every
// line "yes", but for two of its blind spots. Its stack-clash check finds
// only the probe loop of a frame of unknown size, and says "unknown" of a
// program that has none (the compile flags are checked above). Its
// fortification check does not count __open_2, the fortified open(2): a
// library whose only checked call is that one is "no, only unprotected"
// to it, the calls it names being those the compiler left unchecked on
// purpose (a size it proved in bounds, or one known only at run time).
TEST_F(InstalledResult, HardeningCheckFindsEveryProtection) {
  NULLVANE_REQUIRE_TOOL("hardening-check");
  for (const fs::path& file : packagedPrograms(trees_.front())) {
    SCOPED_TRACE(file.string());
    CommandResult checked = runCommand({"hardening-check", "--verbose", file.string()});
    const std::vector<std::string> report = lines(checked.output);
    const bool fortifiedOpen = std::regex_search(runCommand({"readelf", "--dyn-syms", "-W", file.string()}).output,
                                                 std::regex(R"(__open(64)?_2@)"));
    size_t checks = 0;
    for (const std::string& line : report) {
      if (line.empty() || line[0] != ' ') continue;
      ++checks;
      const auto colon = line.find(": ");
      ASSERT_NE(colon, std::string::npos) << line;
      const std::string name = line.substr(1, colon - 1);
      const std::string verdict = line.substr(colon + 2);
      if (name == "Position Independent Executable" && contains(verdict, "regular shared library")) continue;
      if (name == "Stack clash protection" && verdict.rfind("unknown, no -fstack-clash-protection", 0) == 0) continue;
      if (name == "Control flow integrity" && !startFilesCarryControlFlowProperty()) continue;
      if (name == "Fortify Source functions" && verdict.rfind("no, only unprotected", 0) == 0 && fortifiedOpen) {
        continue;
      }
      EXPECT_EQ(verdict.rfind("yes", 0), 0u) << line << "\n" << checked.output;
    }
    EXPECT_GE(checks, 7u) << checked.output;
  }
}

TEST_F(InstalledResult, PackageHoldsItsFilesOwnedByRootWithTheirModes) {
  CommandResult listing = runCommand({"dpkg-deb", "-c", package_.string()});
  ASSERT_EQ(listing.exitCode, 0) << listing.output;
  std::map<std::string, std::string> modes;  // "./usr/bin/nullvane" -> "-rwxr-xr-x"
  for (const std::string& line : lines(listing.output)) {
    std::istringstream fieldsIn(line);
    std::string mode, owner, size, date, time, path;
    fieldsIn >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << line;
    EXPECT_EQ(path.rfind("./usr/", 0), 0u) << "outside /usr: " << line;
    modes[path] = mode;
  }
  const std::string lib = std::string("./usr/") + NULLVANE_INSTALL_PRIVATE_LIBDIR + "/";
  const std::string share = std::string("./usr/") + NULLVANE_INSTALL_DATADIR + "/";
  const std::string man = std::string("./usr/") + NULLVANE_INSTALL_MANDIR + "/man1/";
  std::vector<std::pair<std::string, std::string>> expected = {
      {"./usr/bin/nullvane", "-rwxr-xr-x"},
      {"./usr/bin/nullvane-cli", "-rwxr-xr-x"},
      {"./usr/bin/nullvane-pkexec", "-rwxr-xr-x"},
      {share + "applications/" + kAppId + ".desktop", "-rw-r--r--"},
      {share + "metainfo/" + kAppId + ".metainfo.xml", "-rw-r--r--"},
      {share + "polkit-1/actions/io.github.nullvane.nullvane.policy", "-rw-r--r--"},
      {share + "icons/hicolor/scalable/apps/" + kAppId + ".svg", "-rw-r--r--"},
      {share + "doc/nullvane/copyright", "-rw-r--r--"},
      {share + "doc/nullvane/changelog.Debian.gz", "-rw-r--r--"},
#ifdef NULLVANE_HAS_USER_GUIDE
      {share + "doc/nullvane/user-guide.html", "-rw-r--r--"},
      {share + "doc-base/nullvane-user-guide", "-rw-r--r--"},
#endif
      {man + "nullvane-cli.1.gz", "-rw-r--r--"},
      {man + "nullvane.1.gz", "-rw-r--r--"},
      {man + "nullvane-pkexec.1.gz", "lrwxrwxrwx"},
  };
  for (const std::string& module : installedModules()) expected.push_back({lib + module, "-rw-r--r--"});
  for (const auto& [path, mode] : expected) {
    ASSERT_TRUE(modes.count(path)) << path << " is not in the package:\n" << listing.output;
    EXPECT_EQ(modes[path], mode) << path;
  }
  EXPECT_FALSE(contains(listing.output, NULLVANE_BUILD_DIR));
}

// The README tells where the package puts the format library; that is
// where it is.
TEST_F(InstalledResult, ReadmeNamesTheFolderThePackageShipsTheFormatLibraryIn) {
  NULLVANE_REQUIRE_TOOL("dpkg-architecture");
  CommandResult multiarch = runCommand({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"});
  ASSERT_EQ(multiarch.exitCode, 0) << multiarch.output;
  const std::string triplet = lines(multiarch.output).at(0);
  EXPECT_EQ(std::string(NULLVANE_INSTALL_PRIVATE_LIBDIR), "lib/" + triplet + "/nullvane");
  EXPECT_TRUE(fs::is_regular_file(trees_.front().base / "lib" / triplet / "nullvane" / "libnullvane_fmifs.so"));
  const std::string readme = readText(fs::path(NULLVANE_SOURCE_DIR) / "README.md");
  EXPECT_TRUE(contains(readme, "`/usr/lib/<arch>/nullvane/`")) << "the README does not say where the library goes";
  if (triplet == "x86_64-linux-gnu") {
    EXPECT_TRUE(contains(readme, "/usr/lib/x86_64-linux-gnu/nullvane/libnullvane_fmifs.so"));
  }
}

TEST_F(InstalledResult, ProgramsSearchOnlyTheirOwnLibraryFolder) {
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    for (const char* program : {"nullvane", "nullvane-cli"}) {
      SCOPED_TRACE(program);
      const std::string path = runPath(tree.bin(program));
      ASSERT_EQ(path.rfind("$ORIGIN/", 0), 0u) << "run path: " << path;
      EXPECT_FALSE(contains(path, ":")) << "more than one folder: " << path;
      const fs::path folder = tree.bin(program).parent_path() / path.substr(std::string("$ORIGIN/").size());
      std::error_code missing;
      EXPECT_TRUE(fs::equivalent(folder, tree.base / NULLVANE_INSTALL_PRIVATE_LIBDIR, missing)) << folder;
      EXPECT_TRUE(fs::is_regular_file(folder / "libnullvane_fmifs.so")) << folder;

      CommandResult linked = runCommand({"ldd", tree.bin(program).string()});
      EXPECT_EQ(linked.exitCode, 0) << linked.output;
      EXPECT_FALSE(contains(linked.output, "not found")) << linked.output;
    }
    // The format library looks for the udisks2 module in its own folder
    // and nowhere else; the modules with Qt need no run path.
    const fs::path libdir = tree.base / NULLVANE_INSTALL_PRIVATE_LIBDIR;
    EXPECT_EQ(runPath(libdir / "libnullvane_fmifs.so"), NULLVANE_INSTALLS_UDISKS_MODULE ? "$ORIGIN" : "");
    for (const std::string& module : installedModules()) {
      SCOPED_TRACE(module);
      if (module != "libnullvane_fmifs.so") {
        EXPECT_EQ(runPath(libdir / module), "");
      }
      CommandResult linked = runCommand({"ldd", (libdir / module).string()});
      EXPECT_EQ(linked.exitCode, 0) << linked.output;
      EXPECT_FALSE(contains(linked.output, "not found")) << linked.output;
    }
  }
}

// The CLI and the format library link no Qt: it comes with the modules
// that need it, loaded only when a command does.
TEST_F(InstalledResult, CliAndFormatLibraryLinkNoQt) {
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    for (const fs::path& file :
         {tree.bin("nullvane-cli"), tree.base / NULLVANE_INSTALL_PRIVATE_LIBDIR / "libnullvane_fmifs.so"}) {
      SCOPED_TRACE(file.string());
      CommandResult linked = runCommand({"ldd", file.string()});
      ASSERT_EQ(linked.exitCode, 0) << linked.output;
      EXPECT_TRUE(contains(linked.output, "libc.so")) << linked.output;
      EXPECT_FALSE(contains(linked.output, "libQt6")) << linked.output;
    }
  }
}

// A 16 MiB FAT image holding a file of marker text, attached in a
// configuration directory of its own under the letter the CLI chose.
}  // namespace
}  // namespace nullvane::test
