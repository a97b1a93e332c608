// The format library links no Qt: as root it maps none, and as a user it
// loads the udisks2 module through its own run path. Each case runs in a
// child process of its own, which loads the library as the format service
// does, calls FormatEx with a root it refuses before looking up any drive
// (the call still prepares the library's environment, broker included), and
// reports what its address space holds from /proc/self/maps.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "format/fmifs_loader.h"
#include "tests/support/test_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kNobody = 65534;

uint8_t ignoreCallback(uint32_t, uint32_t, void*) { return 1; }

struct Loaded {
  bool ran = false;
  int exitCode = -1;
  std::string maps;  // the child's /proc/self/maps after the call
};

// Forks, becomes `uid` unless it is ours, and loads the library there.
Loaded loadInChild(const fs::path& dir, uid_t uid) {
  const fs::path out = dir / ("maps-" + std::to_string(uid));
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    if (uid != ::geteuid()) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(3);
      }
    }
    // A system bus nobody listens on: the host's udisks2 is never asked.
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    FmifsLoader& loader = processFmifsLoader();
    if (!loader.load()) ::_exit(4);
    loader.formatEx()("not a drive root", kFmifsMediaFixed, "FAT", "", 1, 0, ignoreCallback);
    std::ifstream maps("/proc/self/maps");
    std::ofstream(out) << maps.rdbuf();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  Loaded loaded;
  loaded.ran = true;
  loaded.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  loaded.maps = readTextFile(out);
  return loaded;
}

bool mapsQt(const std::string& maps) { return maps.find("/libQt6") != std::string::npos; }

TEST(FormatLibraryQt, RootMapsNoQt) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root: the case is the library as root loads it";
  TempDir dir;
  const Loaded loaded = loadInChild(dir.path(), 0);
  ASSERT_TRUE(loaded.ran);
  ASSERT_EQ(loaded.exitCode, 0);
  EXPECT_NE(loaded.maps.find("/libnullvane_fmifs.so"), std::string::npos) << loaded.maps;
  EXPECT_FALSE(mapsQt(loaded.maps)) << loaded.maps;
  EXPECT_EQ(loaded.maps.find("/libnullvane_udisks.so"), std::string::npos) << loaded.maps;
}

// As a user (nobody when the test runs as root), the udisks2 module comes
// from the build folder the library's run path names, Qt with it.
TEST(FormatLibraryQt, AUserLoadsTheUdisksModuleFromTheLibrarysOwnRunPath) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const uid_t uid = runningAsRoot() ? kNobody : ::geteuid();
  if (runningAsRoot() && !userCanRun(kNobody, kNobody, NULLVANE_FMIFS_LIBRARY)) {
    GTEST_SKIP() << "nobody cannot read the build tree here";
  }
  const Loaded loaded = loadInChild(dir.path(), uid);
  ASSERT_TRUE(loaded.ran);
  ASSERT_EQ(loaded.exitCode, 0);
  EXPECT_NE(loaded.maps.find("/libnullvane_fmifs.so"), std::string::npos) << loaded.maps;
#if NULLVANE_FMIFS_LOADS_UDISKS
  const std::string module = (fs::path(NULLVANE_UDISKS_MODULE_DIR) / "libnullvane_udisks.so").string();
  EXPECT_NE(loaded.maps.find(module), std::string::npos) << loaded.maps;
  EXPECT_TRUE(mapsQt(loaded.maps)) << loaded.maps;
#else
  EXPECT_FALSE(mapsQt(loaded.maps)) << loaded.maps;
#endif
}

TEST(FormatLibraryQt, TheLibraryNamesNoQtLibrary) {
  NULLVANE_REQUIRE_TOOL("readelf");
  const CommandResult dynamic = runCommand({"readelf", "-d", NULLVANE_FMIFS_LIBRARY});
  ASSERT_EQ(dynamic.exitCode, 0) << dynamic.output;
  EXPECT_NE(dynamic.output.find("(NEEDED)"), std::string::npos) << dynamic.output;
  EXPECT_EQ(dynamic.output.find("libQt6"), std::string::npos) << dynamic.output;
}

}  // namespace
}  // namespace nullvane::test
