// What the installed-result tests share: the package and the install trees,
// made once for all of them, and readers for the files they hold.
#pragma once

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

namespace nullvane::test::installed {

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

inline const std::string kAppId = NULLVANE_APP_ID;

// The libraries of the private library folder: the format library, and
// the modules with Qt that the programs load when a command needs one.
inline std::vector<std::string> installedModules() {
  std::vector<std::string> modules = {"libnullvane_fmifs.so", "libnullvane_report_pdf.so"};
  if (NULLVANE_INSTALLS_UDISKS_MODULE) modules.push_back("libnullvane_udisks.so");
  return modules;
}

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of a rendered man page's section, up to the next heading.
inline std::string section(const std::string& page, const std::string& heading) {
  const auto start = page.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  std::smatch next;
  const std::string rest = page.substr(start + heading.size() + 1);  // from the heading's line break
  if (std::regex_search(rest, next, std::regex("\n[A-Z][A-Z ]*\n"))) return rest.substr(0, next.position(0) + 1);
  return rest;
}

inline bool executable(const fs::path& path) { return fs::is_regular_file(path) && access(path.c_str(), X_OK) == 0; }

// "Key=Value" lines of a desktop entry's main group.
inline std::map<std::string, std::string> desktopKeys(const fs::path& file) {
  std::map<std::string, std::string> keys;
  for (const std::string& line : lines(readText(file))) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

inline std::string xpath(const fs::path& file, const std::string& expression) {
  CommandResult result = runCommand({"xmllint", "--xpath", "string(" + expression + ")", file.string()});
  EXPECT_EQ(result.exitCode, 0) << expression << "\n" << result.output;
  // xmllint ends what it prints with a line break of its own.
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

// The one DT_RUNPATH entry of an ELF file; "RPATH" entries are reported as
// an error text, since they would be searched before LD_LIBRARY_PATH.
inline std::string runPath(const fs::path& file) {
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

struct DemoDrive {
  fs::path image;
  fs::path config;
  std::string marker;
  std::string letter;  // "R"
};

inline DemoDrive makeDemoDrive(const fs::path& dir, const fs::path& cli) {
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
  // The letter is the last line; a tree that lost a module says so on
  // standard error first (as a user: the udisks2 client).
  const std::vector<std::string> lines = splitLines(attached.output);
  EXPECT_TRUE(!lines.empty() && lines.back().size() == 2 && lines.back()[1] == ':') << attached.output;
  drive.letter = lines.empty() ? std::string() : lines.back().substr(0, 1);
  return drive;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }


}  // namespace nullvane::test::installed
