// An image drive whose host disk runs full under the fill: the device only
// reports an I/O error, but the job names the cause, so the user knows to
// free room on that disk rather than suspect the drive.

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

struct HostCase {
  const char* name;
  std::vector<std::string> mkfs;
  const char* fs;
};

void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class HostDiskFull : public CliWorld, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostDiskFull, TheWarningSaysTheHostDiskIsFull) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to mount a small tmpfs as the host disk";
  const HostCase& c = GetParam();
  NULLVANE_REQUIRE_TOOL(c.mkfs[0]);
  // A sparse 24 MiB image on a 6 MiB host: the format fits, the fill does not.
  TmpfsMount host(temp_ / "host", 6 << 20);
  ASSERT_TRUE(host.ok()) << host.error();
  const fs::path image = host.path() / "drive.img";
  makeSparseFile(image, 24 << 20);
  std::vector<std::string> mkfs = c.mkfs;
  mkfs.push_back(image.string());
  const CommandResult made = runCommand(mkfs);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));
  const std::string drive(1, letter);

  const BoundedRun run = cli({"wipe", drive, "--fs", c.fs, "--pattern", "0", "--quick", "--yes"});
  ASSERT_FALSE(run.timedOut) << run.out;
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(checkJobEnded(run.lines(), letter, JobEnd::Failed), "");
  EXPECT_NE(run.out.find("Writing to drive " + drive + ": failed (the disk that holds the drive's image file is full); the "
                         "rest of its free space was not erased."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Input/output error"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("input/output error"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    ImageDrives, HostDiskFull,
    ::testing::Values(HostCase{"Fat", {"mkfs.fat", "-F", "16", "-n", "OLDLABEL"}, "FAT"},
                      HostCase{"Ntfs", {"mkntfs", "-Q", "-F", "-q", "-L", "OLDLABEL"}, "NTFS"}),
    [](const ::testing::TestParamInfo<HostCase>& param) { return param.param.name; });

}  // namespace
}  // namespace nullvane::test
