// The installed result, as a user gets it: the Debian package that cpack
// builds, unpacked with dpkg-deb into a temporary root (never installed on
// this machine), and a `cmake --install --prefix` tree. The programs run from
// there, on an image drive of the test's own, with their own configuration.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/test_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// One installed copy: `prefix` is the prefix its files were made for (what
// the desktop entry and the polkit action name), `base` where that prefix
// lies on this machine now.
struct InstalledTree {
  std::string name;
  std::string prefix;
  fs::path base;

  fs::path bin(const std::string& program) const { return base / NULLVANE_INSTALL_BINDIR / program; }
  fs::path data(const std::string& relative) const { return base / NULLVANE_INSTALL_DATADIR / relative; }
  std::string installedBin(const std::string& program) const {
    return prefix + "/" + NULLVANE_INSTALL_BINDIR + "/" + program;
  }
};

const std::string kAppId = NULLVANE_APP_ID;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of a rendered man page's section, up to the next heading.
std::string section(const std::string& page, const std::string& heading) {
  const auto start = page.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  std::smatch next;
  const std::string rest = page.substr(start + heading.size() + 1);  // from the heading's line break
  if (std::regex_search(rest, next, std::regex("\n[A-Z][A-Z ]*\n"))) return rest.substr(0, next.position(0) + 1);
  return rest;
}

bool executable(const fs::path& path) { return fs::is_regular_file(path) && access(path.c_str(), X_OK) == 0; }

// "Key=Value" lines of a desktop entry's main group.
std::map<std::string, std::string> desktopKeys(const fs::path& file) {
  std::map<std::string, std::string> keys;
  for (const std::string& line : lines(readText(file))) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

std::string xpath(const fs::path& file, const std::string& expression) {
  CommandResult result = runCommand({"xmllint", "--xpath", "string(" + expression + ")", file.string()});
  EXPECT_EQ(result.exitCode, 0) << expression << "\n" << result.output;
  // xmllint ends what it prints with a line break of its own.
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

// The one DT_RUNPATH entry of an ELF file; "RPATH" entries are reported as
// an error text, since they would be searched before LD_LIBRARY_PATH.
std::string runPath(const fs::path& file) {
  CommandResult dynamic = runCommand({"readelf", "-d", file.string()});
  EXPECT_EQ(dynamic.exitCode, 0) << dynamic.output;
  std::smatch match;
  if (std::regex_search(dynamic.output, match, std::regex(R"(\(RPATH\).*\[([^\]]*)\])"))) {
    return "RPATH " + match[1].str();
  }
  if (std::regex_search(dynamic.output, match, std::regex(R"(\(RUNPATH\).*\[([^\]]*)\])"))) return match[1].str();
  return {};
}

class InstalledResult : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "readelf", "xmllint", "gzip"}) {
      if (!toolAvailable(tool)) {
        skipReason_ = std::string("needs ") + tool;
        return;
      }
    }
    temp_ = std::make_unique<TempDir>();
    // Other users (the wrapper test runs as nobody) must reach the trees.
    fs::permissions(temp_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);

    const fs::path out = temp_->path() / "package";
    CommandResult packed = runCommand({NULLVANE_CPACK, "-G", "DEB", "--config",
                                       std::string(NULLVANE_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.string()});
    std::error_code noFolder;
    for (const auto& entry : fs::directory_iterator(out, noFolder)) {
      if (entry.path().extension() == ".deb") package_ = entry.path();
    }
    if (packed.exitCode != 0 || package_.empty()) {
      setupError_ = "cpack did not build the package:\n" + packed.output;
      return;
    }
    const fs::path root = temp_->path() / "root";
    CommandResult unpacked = runCommand({"dpkg-deb", "-x", package_.string(), root.string()});
    if (unpacked.exitCode != 0) {
      setupError_ = "dpkg-deb -x failed:\n" + unpacked.output;
      return;
    }
    trees_.push_back({"package", "/usr", root / "usr"});

    const fs::path prefix = temp_->path() / "prefix";
    CommandResult installed =
        runCommand({NULLVANE_CMAKE, "--install", NULLVANE_BUILD_DIR, "--prefix", prefix.string()});
    if (installed.exitCode != 0) {
      setupError_ = "cmake --install --prefix failed:\n" + installed.output;
      return;
    }
    trees_.push_back({"prefix", prefix.string(), prefix});
  }

  static void TearDownTestSuite() {
    trees_.clear();
    temp_.reset();
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(setupError_.empty()) << setupError_;
  }

  static fs::path scratch(const std::string& name) {
    const fs::path path = temp_->path() / "scratch" / name;
    fs::create_directories(path);
    return path;
  }

  static inline std::unique_ptr<TempDir> temp_;
  static inline fs::path package_;
  static inline std::vector<InstalledTree> trees_;
  static inline std::string skipReason_;
  static inline std::string setupError_;
};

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
  CommandResult checked = runCommand({"lintian", "--fail-on", "error,warning", package_.string()});
  std::vector<std::string> complaints;
  for (const std::string& line : lines(checked.output)) {
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) complaints.push_back(line);
  }
  EXPECT_TRUE(complaints.empty()) << checked.output;
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
}

// The programs pkexec runs as root, and the library they load, carry
// Debian's hardening: position-independent, relocations read-only and bound
// at start, the stack protector and fortified libc calls.
TEST_F(InstalledResult, ProgramsAreBuiltWithDebiansHardening) {
  const fs::path root = trees_.front().base;
  const std::vector<fs::path> files = {root / NULLVANE_INSTALL_BINDIR / "nullvane",
                                       root / NULLVANE_INSTALL_BINDIR / "nullvane-cli",
                                       root / NULLVANE_INSTALL_PRIVATE_LIBDIR / "libnullvane_fmifs.so"};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    CommandResult header = runCommand({"readelf", "-h", "-l", "-d", "--dyn-syms", "-W", file.string()});
    ASSERT_EQ(header.exitCode, 0) << header.output;
    EXPECT_TRUE(contains(header.output, "Type:                              DYN")) << "not position-independent";
    EXPECT_TRUE(contains(header.output, "GNU_RELRO")) << "no read-only relocations";
    EXPECT_TRUE(std::regex_search(header.output, std::regex(R"(\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW)")))
        << "symbols are not bound at start";
    EXPECT_TRUE(contains(header.output, "__stack_chk_fail")) << "no stack protector";
    EXPECT_TRUE(std::regex_search(header.output, std::regex(R"(__[a-z_]+_chk@)"))) << "no fortified calls";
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
  const std::string lib = std::string("./usr/") + NULLVANE_INSTALL_PRIVATE_LIBDIR + "/libnullvane_fmifs.so";
  const std::string share = std::string("./usr/") + NULLVANE_INSTALL_DATADIR + "/";
  const std::string man = std::string("./usr/") + NULLVANE_INSTALL_MANDIR + "/man1/";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"./usr/bin/nullvane", "-rwxr-xr-x"},
      {"./usr/bin/nullvane-cli", "-rwxr-xr-x"},
      {"./usr/bin/nullvane-pkexec", "-rwxr-xr-x"},
      {lib, "-rw-r--r--"},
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
    EXPECT_EQ(runPath(tree.base / NULLVANE_INSTALL_PRIVATE_LIBDIR / "libnullvane_fmifs.so"), "");
  }
}

// A 16 MiB FAT image holding a file of marker text, attached in a
// configuration directory of its own under the letter the CLI chose.
struct DemoDrive {
  fs::path image;
  fs::path config;
  std::string marker;
  std::string letter;  // "R"
};

DemoDrive makeDemoDrive(const fs::path& dir, const fs::path& cli) {
  DemoDrive drive{dir / "demo-drive.img", dir / "config", "NVDEMO-" + std::to_string(getpid()) + "-MARKER", ""};
  makeSparseFile(drive.image, 16u << 20);
  CommandResult made = runCommand({"mkfs.fat", "-n", "OLDLABEL", drive.image.string()});
  EXPECT_EQ(made.exitCode, 0) << made.output;
  std::string content;
  while (content.size() < 3000) content += drive.marker;
  writeText(dir / "secret.txt", content);
  CommandResult copied = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", drive.image.string(),
                                     (dir / "secret.txt").string(), "::SECRET.TXT"});
  EXPECT_EQ(copied.exitCode, 0) << copied.output;
  CommandResult attached = runCommand({"env", "XDG_CONFIG_HOME=" + drive.config.string(), cli.string(), "attach",
                                       drive.image.string()});
  EXPECT_EQ(attached.exitCode, 0) << attached.output;
  EXPECT_TRUE(attached.output.size() == 3 && attached.output.substr(1) == ":\n") << attached.output;
  drive.letter = attached.output.substr(0, 1);
  return drive;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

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

TEST_F(InstalledResult, WrapperAsksPkexecForExactlyTheInstalledWindow) {
  NULLVANE_REQUIRE_TOOL("id");
  // Fake pkexec: one that shows what it was asked to run, and none at all.
  const fs::path dir = scratch("wrapper");
  fs::create_directories(dir / "with-pkexec");
  fs::create_directories(dir / "without-pkexec");
  writeText(dir / "with-pkexec/pkexec", "#!/bin/sh\necho \"pkexec asked to run: $*\"\n");
  fs::permissions(dir / "with-pkexec/pkexec", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
  CommandResult id = runCommand({"sh", "-c", "command -v id"});
  ASSERT_EQ(id.exitCode, 0) << id.output;
  for (const auto& folder : {dir / "with-pkexec", dir / "without-pkexec"}) {
    fs::create_symlink(lines(id.output).at(0), folder / "id");
  }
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
      if (runningAsRoot()) {
        NULLVANE_REQUIRE_TOOL("setpriv");
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
      }
      argv.insert(argv.end(), {"env", "-i", "PATH=" + (dir / c.folder).string(), tree.bin("nullvane-pkexec").string(),
                               "--some-argument"});
      CommandResult run = runCommand(argv);
      std::string expected = c.output;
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
    CommandResult valid = fs::exists(dtd)
                              ? runCommand({"xmllint", "--noout", "--dtdvalid", dtd.string(), policy.string()})
                              : runCommand({"xmllint", "--noout", policy.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.output;
    EXPECT_EQ(valid.output, "");

    const std::string action = "/policyconfig/action[@id='io.github.nullvane.nullvane.run']";
    const std::string path = xpath(policy, action + "/annotate[@key='org.freedesktop.policykit.exec.path']");
    EXPECT_EQ(path, tree.installedBin("nullvane"));
    EXPECT_TRUE(executable(tree.bin("nullvane")));
    EXPECT_EQ(xpath(policy, action + "/annotate[@key='org.freedesktop.policykit.exec.allow_gui']"), "true");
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
    const std::string launchable = xpath(metainfo, "/component/launchable[@type='desktop-id']");
    EXPECT_EQ(launchable, kAppId + ".desktop");
    EXPECT_TRUE(fs::is_regular_file(tree.data("applications/" + launchable))) << launchable;
    EXPECT_EQ(xpath(metainfo, "/component/url[@type='homepage']"), NULLVANE_HOME_PAGE_URL);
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
  ASSERT_GE(commands.size(), 6u) << help.output;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(contains(page, "nullvane-cli " + command)) << "no synopsis line";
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
  EXPECT_TRUE(contains(rendered["nullvane"], "nullvane-pkexec"));
}

TEST_F(InstalledResult, IconsAreDrawnAtTheSizesTheirFoldersName) {
  for (const InstalledTree& tree : trees_) {
    SCOPED_TRACE(tree.name);
    const fs::path theme = tree.data("icons/hicolor");
    CommandResult svg = runCommand({"xmllint", "--noout", (theme / "scalable/apps" / (kAppId + ".svg")).string()});
    EXPECT_EQ(svg.exitCode, 0) << svg.output;

    std::istringstream sizes(NULLVANE_ICON_SIZES);
    for (unsigned size = 0; sizes >> size;) {
      SCOPED_TRACE(size);
      const std::string folder = std::to_string(size) + "x" + std::to_string(size);
      const std::vector<uint8_t> png = readFileBytes(theme / folder / "apps" / (kAppId + ".png"));
      // The signature, then the IHDR chunk: width and height, big-endian.
      ASSERT_GE(png.size(), 24u);
      const std::array<uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
      EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
      EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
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
  EXPECT_TRUE(contains(installed.output, "Cannot install the desktop entry and polkit action")) << installed.output;
  EXPECT_FALSE(fs::exists(prefix / NULLVANE_INSTALL_DATADIR / "polkit-1"));
}

}  // namespace
}  // namespace nullvane::test
