// nullvane-cli against what a careless or hostile environment offers: an
// attached image swapped for something else, no home folder, an image too
// small for the file system, a damaged or unwritable hive, drives named by
// path, and labels each file system can or cannot hold.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// An image of `bytes` that is not sparse: every byte a known one, so any
// write shows.
std::string patternedImage(const fs::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(4096, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
  }
  return path.string();
}

class CliHostile : public CliFixture {
 protected:
  std::string fatImage(const std::string& name, uint64_t mib = 40) {
    const std::string path = (temp_.path() / name).string();
    makeSparseFile(path, mib << 20);
    CommandResult made = runCommand({"mkfs.fat", "-F", "32", "-n", "OLD", path});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return path;
  }
  // A command that must end by itself: a hang shows as exit status 124.
  CommandResult bounded(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"timeout", "60"};
    for (const auto& a : cliArgv(args)) argv.push_back(a);
    return runCommand(argv);
  }
};

// The system volume as the listing shows it: C:'s device, if it is one.
std::string systemDevice(const std::string& listing) {
  const std::string line = listingLine(listing, 'C');
  const size_t dev = line.find("/dev/");
  if (dev == std::string::npos) return {};
  return line.substr(dev, line.find(' ', dev) - dev);
}

enum class Swap { Fifo, Directory, CharacterDevice, LinkToOtherImage, LinkToSystemDisk };

struct SwapCase {
  const char* name;
  Swap swap;
};

class CliSwappedImage : public CliHostile, public ::testing::WithParamInterface<SwapCase> {};

// An attached image replaced by something else is refused wherever it is
// used, nothing blocks, and the system disk stays C: alone.
TEST_P(CliSwappedImage, IsRefusedEverywhere) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const SwapCase& c = GetParam();
  const std::string victim = fatImage("victim.img");
  const std::string other = fatImage("other.img");
  const char letter = printedLetter(cli({"attach", victim}));
  ASSERT_NE(letter, 0);
  const std::string before = cli({"drives"}).output;
  const std::string cLine = listingLine(before, 'C');
  const std::string system = systemDevice(before);
  const auto otherBytes = readFileBytes(other);

  fs::rename(victim, victim + ".kept");
  switch (c.swap) {
    case Swap::Fifo:
      ASSERT_EQ(mkfifo(victim.c_str(), 0600), 0);
      break;
    case Swap::Directory:
      fs::create_directory(victim);
      break;
    case Swap::CharacterDevice:
      if (!runningAsRoot()) GTEST_SKIP() << "needs root to make a device node";
      ASSERT_EQ(mknod(victim.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // like /dev/null
      break;
    case Swap::LinkToOtherImage:
      fs::create_symlink(other, victim);
      break;
    case Swap::LinkToSystemDisk:
      if (system.empty()) GTEST_SKIP() << "C: is no block device here";
      fs::create_symlink(system, victim);
      break;
  }

  const CommandResult listing = bounded({"drives"});
  ASSERT_EQ(listing.exitCode, 0) << listing.output;
  EXPECT_NE(listingLine(listing.output, letter).find("unknown"), std::string::npos) << listing.output;
  if (!cLine.empty()) {
    EXPECT_FALSE(listingLine(listing.output, 'C').empty()) << listing.output;
    if (!system.empty()) {
      EXPECT_NE(listingLine(listing.output, 'C').find(system + " on /"), std::string::npos) << listing.output;
    }
  }
  if (!system.empty()) {
    for (const auto& line : splitLines(listing.output)) {
      if (line.size() > 1 && line[1] == ':' && line[0] != 'C') {
        EXPECT_EQ(line.find(system + " "), std::string::npos) << "the system disk under another letter: " << line;
      }
    }
  }
  const CommandResult info = bounded({"info", std::string(1, letter)});
  EXPECT_NE(info.exitCode, 124) << "info hung";
  if (c.swap != Swap::LinkToSystemDisk) {
    const CommandResult wipe = bounded({"wipe", std::string(1, letter), "--fs", "FAT32", "--pattern", "0", "--quick", "--yes"});
    EXPECT_EQ(wipe.exitCode, 1) << wipe.output;
    EXPECT_NE(wipe.output.find(victim + " is no longer what was attached"), std::string::npos) << wipe.output;
  }
  EXPECT_TRUE(readFileBytes(other) == otherBytes) << "the other image was written to";
  // The drive can still be detached, by letter.
  EXPECT_EQ(cli({"detach", std::string(1, letter)}).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Swaps, CliSwappedImage,
                         ::testing::Values(SwapCase{"Fifo", Swap::Fifo}, SwapCase{"Directory", Swap::Directory},
                                           SwapCase{"CharacterDevice", Swap::CharacterDevice},
                                           SwapCase{"LinkToOtherImage", Swap::LinkToOtherImage},
                                           SwapCase{"LinkToSystemDisk", Swap::LinkToSystemDisk}),
                         [](const ::testing::TestParamInfo<SwapCase>& param) { return std::string(param.param.name); });

// Without HOME, XDG_CONFIG_HOME and a passwd entry there is no folder of the
// user's for the hive; a shared one under /tmp would be anyone's.
TEST_F(CliHostile, NoHomeFolderIsRefusedNotReplacedByTmp) {
  NULLVANE_REQUIRE_ROOT();
  NULLVANE_REQUIRE_TOOL("setpriv");
  uid_t stranger = 47111;
  while (getpwuid(stranger) != nullptr) ++stranger;
  const bool tmpConfigBefore = fs::exists("/tmp/.config/Nullvane");
  const std::string id = std::to_string(stranger);
  const CommandResult run = runCommand({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env", "-i",
                                        "PATH=/usr/bin:/bin", NULLVANE_CLI_PATH, "drives"});
  if (run.output.find("Permission denied") != std::string::npos) GTEST_SKIP() << "the build is not readable by others";
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("There is no folder for the settings"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("HOME"), std::string::npos) << run.output;
  if (!tmpConfigBefore) {
    EXPECT_FALSE(fs::exists("/tmp/.config/Nullvane"));
  }
}

struct SmallCase {
  const char* name;
  const char* fs;
  uint64_t bytes;
};

class CliTooSmall : public CliHostile, public ::testing::WithParamInterface<SmallCase> {};

// A full format of an image too small for the file system is refused before
// a byte is written, saying so.
TEST_P(CliTooSmall, IsRefusedBeforeAnythingIsWritten) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  const SmallCase& c = GetParam();
  const std::string image = patternedImage(temp_.path() / "small.img", c.bytes);
  const auto bytes = readFileBytes(image);
  const char letter = printedLetter(cli({"attach", image}));
  ASSERT_NE(letter, 0);
  const CommandResult wipe = cli({"wipe", std::string(1, letter), "--fs", c.fs, "--pattern", "0", "--yes"});
  EXPECT_EQ(wipe.exitCode, 1) << wipe.output;
  EXPECT_NE(wipe.output.find(std::string("The volume is too small for ") + c.fs), std::string::npos) << wipe.output;
  EXPECT_TRUE(readFileBytes(image) == bytes) << "the image was written to:\n" << wipe.output;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CliTooSmall,
                         ::testing::Values(SmallCase{"Ntfs1MiB", "NTFS", 1u << 20}, SmallCase{"Fat48KiB", "FAT", 48u << 10},
                                           SmallCase{"Fat32On16MiB", "FAT32", 16u << 20}),
                         [](const ::testing::TestParamInfo<SmallCase>& param) { return std::string(param.param.name); });

// A damaged hive is set aside with the same one-time message the window
// shows, naming the file kept; a hive that cannot be written says which
// file and why.
TEST_F(CliHostile, HiveTroubleIsToldNamingTheFile) {
  const fs::path hive = temp_.path() / "config" / "Nullvane" / "registry.reg";
  fs::create_directories(hive.parent_path());
  std::ofstream(hive) << "this is no registry export\n[[[\n";
  const CommandResult first = cli({"drives"});
  EXPECT_EQ(first.exitCode, 0) << first.output;
  const std::string kept = "It was kept as " + hive.string() + ".damaged-";
  const size_t at = first.output.find(kept);
  ASSERT_NE(at, std::string::npos) << first.output;
  EXPECT_NE(first.output.find("The settings file " + hive.string() + " could not be read (line"), std::string::npos)
      << first.output;
  const std::string keptName = first.output.substr(at + 15, first.output.find(" and the settings", at) - at - 15);
  EXPECT_TRUE(fs::exists(keptName)) << keptName;
  const CommandResult second = cli({"drives"});
  EXPECT_EQ(second.output.find("could not be read"), std::string::npos) << "told once:\n" << second.output;

  // The configuration folder is a file: nothing can be saved there.
  const fs::path blocked = temp_.path() / "not-a-folder";
  std::ofstream(blocked) << "x";
  ScopedEnv xdg("XDG_CONFIG_HOME", blocked.string());
  const std::string image = (temp_.path() / "unsaved.img").string();
  makeSparseFile(image, 1 << 20);
  const CommandResult attach = cli({"attach", image});
  EXPECT_EQ(attach.exitCode, 1) << attach.output;
  EXPECT_NE(attach.output.find((blocked / "Nullvane").string() + " cannot be created: Not a directory"), std::string::npos)
      << attach.output;
}

// Every command that takes a drive takes the path of an attached image or a
// listed block device too, and refuses a path that is no listed drive.
TEST_F(CliHostile, DrivesCanBeNamedByPath) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const std::string image = fatImage("named.img");
  const char letter = printedLetter(cli({"attach", image}));
  ASSERT_NE(letter, 0);
  const std::string drive(1, letter);
  const CommandResult byLetter = cli({"info", drive});
  ASSERT_EQ(byLetter.exitCode, 0) << byLetter.output;
  EXPECT_EQ(cli({"info", image}).output, byLetter.output);
  EXPECT_EQ(cli({"view", image, "--cluster", "2"}).output, cli({"view", drive, "--cluster", "2"}).output);

  const std::string loose = fatImage("loose.img");
  struct Refusal {
    std::string arg;
    const char* says;
  };
  for (const Refusal& r : {Refusal{loose, "is not an attached image"}, Refusal{"/dev/null", "neither a drive letter"},
                           Refusal{(temp_.path() / "missing.img").string(), "cannot be found"}}) {
    SCOPED_TRACE(r.arg);
    for (const char* command : {"info", "view", "detach"}) {
      const CommandResult refused = cli({command, r.arg});
      EXPECT_EQ(refused.exitCode, 2) << refused.output;
      EXPECT_NE(refused.output.find(r.says), std::string::npos) << refused.output;
    }
    const CommandResult wipe = cli({"wipe", r.arg, "--fs", "FAT32", "--pattern", "0", "--quick", "--yes"});
    EXPECT_EQ(wipe.exitCode, 2) << wipe.output;
    EXPECT_NE(wipe.output.find(r.says), std::string::npos) << wipe.output;
  }

  const CommandResult wiped = cli({"wipe", image, "--fs", "FAT32", "--pattern", "0", "--quick", "--yes"});
  EXPECT_EQ(wiped.exitCode, 0) << wiped.output;
  EXPECT_NE(wiped.output.find("Secure erasing disk " + drive + ":"), std::string::npos) << wiped.output;

  if (runningAsRoot()) {
    LoopDevice loop(loose);
    ASSERT_TRUE(loop.ok()) << loop.error();
    const std::string listing = cli({"drives"}).output;
    char loopLetter = 0;
    for (const auto& line : splitLines(listing)) {
      if (line.size() > 1 && line[1] == ':' && line.find(loop.device() + " ") != std::string::npos) loopLetter = line[0];
      if (line.size() > 1 && line[1] == ':' && line.size() >= loop.device().size() &&
          line.compare(line.size() - loop.device().size(), loop.device().size(), loop.device()) == 0) {
        loopLetter = line[0];
      }
    }
    ASSERT_NE(loopLetter, 0) << listing;
    EXPECT_EQ(cli({"info", loop.device()}).output, cli({"info", std::string(1, loopLetter)}).output);
  }
  EXPECT_EQ(cli({"detach", image}).exitCode, 0);
  EXPECT_EQ(cli({"info", image}).exitCode, 2);
}

struct LabelCase {
  const char* name;
  const char* fs;
  std::string label;
  bool accepted;
  std::string shown;  // accepted: the label the volume has; refused: text of the message
};

class CliLabels : public CliHostile, public ::testing::WithParamInterface<LabelCase> {};

// NTFS labels are UTF-16: Unicode up to 32 units. FAT labels are short ASCII;
// what they cannot hold is refused, showing the label as typed.
TEST_P(CliLabels, EachFileSystemGetsWhatItCanHold) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("blkid");
  const LabelCase& c = GetParam();
  const std::string image = fatImage("labelled.img");
  const char letter = printedLetter(cli({"attach", image}));
  ASSERT_NE(letter, 0);
  const auto bytes = readFileBytes(image);
  const CommandResult wipe =
      cli({"wipe", std::string(1, letter), "--fs", c.fs, "--pattern", "0", "--quick", "--yes", "--label", c.label});
  if (c.accepted) {
    EXPECT_EQ(wipe.exitCode, 0) << wipe.output;
    EXPECT_EQ(runCommand({"blkid", "-p", "-o", "value", "-s", "LABEL", image}).output, c.shown + "\n");
  } else {
    EXPECT_EQ(wipe.exitCode, 1) << wipe.output;
    EXPECT_NE(wipe.output.find(c.shown), std::string::npos) << wipe.output;
    EXPECT_TRUE(readFileBytes(image) == bytes) << "the image was written to";
  }
}

std::string times(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Labels, CliLabels,
    ::testing::Values(
        // Only ASCII letters are upper-cased, as the format service does.
        LabelCase{"NtfsUnicode", "NTFS", "\xc5\x81\xc3\xb3" "d\xc5\xba \xe2\x9c\x93", true,
                  "\xc5\x81\xc3\xb3" "D\xc5\xba \xe2\x9c\x93"},
        LabelCase{"Ntfs32Units", "NTFS", times("\xc3\xa9", 32), true, times("\xc3\xa9", 32)},
        LabelCase{"Ntfs33Units", "NTFS", times("\xf0\x9d\x84\x9e", 16) + "x", false, "at most 32 UTF-16 units"},
        LabelCase{"FatUnicode", "FAT32", "Disqu\xc3\xa9", false, "\"Disqu\xc3\xa9\" contains characters other than ASCII"},
        LabelCase{"FatTooLong", "FAT", "TWELVE CHARS", false, "\"TWELVE CHARS\" is too long for FAT"}),
    [](const ::testing::TestParamInfo<LabelCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace nullvane::test
