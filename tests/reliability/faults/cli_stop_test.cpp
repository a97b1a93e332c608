// What stops a wipe from outside the program, and how it ends: a standard
// output that is closed or whose reader goes away, and a stop signal that
// comes at any moment of the command's start. Each stops the wipe as the
// Stop button does (or, before anything is written, ends it cleanly), the
// exit status is 1 and the report's result is "stopped"; a signal never
// kills the command outright.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int kImageMiB = 16;

std::string labelOf(const fs::path& image) {
  return runCommand({"blkid", "-p", "-o", "value", "-s", "LABEL", image.string()}).output;
}

class CliStop : public CliWorld {
 protected:
  // A FAT16 image with old data, attached; its letter.
  std::string attachVolume(const fs::path& image) {
    std::string error;
    EXPECT_TRUE(makeVolume(image, VolumeKind::Fat16, kImageMiB, &error)) << error;
    char letter = 0;
    EXPECT_TRUE(attach(image, &letter));
    return std::string(1, letter);
  }
  std::vector<std::string> wipeArgs(const std::string& drive, const std::string& pattern) const {
    return cliArgv({"wipe", drive, "--fs", "FAT", "--pattern", pattern, "--quick", "--yes", "--report",
                    (temp_ / "report.json").string()});
  }
  fs::path report() const { return temp_ / "report.json"; }
};

TEST_F(CliStop, AClosedStandardOutputStopsTheWipeBeforeItWritesAnything) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const fs::path image = temp_ / "drive.img";
  const std::string drive = attachVolume(image);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(labelOf(image), "OLDLABEL\n");
  ChildStreams streams;
  streams.outClosed = true;
  streams.errFile = temp_ / "err.txt";
  ChildProcess wipe(wipeArgs(drive, "0"), streams);
  ASSERT_TRUE(wipe.started());
  const auto status = wipe.waitFor(120s);
  ASSERT_TRUE(status.has_value()) << "the wipe hung";
  const std::string err = readTextFile(temp_ / "err.txt");
  EXPECT_EQ(*status, 1) << err;
  EXPECT_NE(err.find("the log could not be written to standard output"), std::string::npos) << err;
  EXPECT_EQ(jsonField(report(), "result"), "stopped");
  EXPECT_EQ(jsonField(report(), "wipe/formatted"), "False");
  EXPECT_EQ(labelOf(image), "OLDLABEL\n") << "the drive was formatted although nobody could read the log";
}

TEST_F(CliStop, AStandardOutputWhoseReaderWentStopsTheFillAtOnce) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const fs::path backing = temp_ / "disk" / "drive.img";
  fs::create_directories(backing.parent_path());
  std::string error;
  ASSERT_TRUE(makeVolume(backing, VolumeKind::Fat16, kImageMiB, &error)) << error;
  FaultFs layer(backing, temp_ / "mnt");
  ASSERT_TRUE(layer.ok()) << layer.error();
  char letter = 0;
  ASSERT_TRUE(attach(layer.image(), &letter));
  const std::string drive(1, letter);
  // Slow writes: the fill lasts far longer than the stop takes.
  ASSERT_TRUE(layer.command("delay 2000"));

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ChildStreams streams;
  streams.outFd = out[1];
  streams.errFile = temp_ / "err.txt";
  ChildProcess wipe(wipeArgs(drive, "6"), streams);
  close(out[1]);
  ASSERT_TRUE(wipe.started());
  // Read the log until the fill has begun, then go away as "| head" does.
  std::string said;
  const std::string erasing = "Secure erasing disk " + drive + ":\n";
  char chunk[4096];
  while (said.find(erasing) == std::string::npos) {
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, static_cast<size_t>(n));
  }
  ASSERT_NE(said.find(erasing), std::string::npos) << said << readTextFile(temp_ / "err.txt");
  const uint64_t fillStart = layer.value("bytes");
  ASSERT_TRUE(layer.waitUntil([&](const auto& s) { return s.at("bytes") >= fillStart + (1 << 20); }, 60s));
  close(out[0]);

  const auto status = wipe.waitFor(120s);
  ASSERT_TRUE(status.has_value()) << "the wipe hung";
  const std::string err = readTextFile(temp_ / "err.txt");
  EXPECT_EQ(*status, 1) << err;
  EXPECT_NE(err.find("the log could not be written to standard output (Broken pipe)"), std::string::npos) << err;
  EXPECT_EQ(jsonField(report(), "result"), "stopped") << "the fill went on with nobody to read its log";
  EXPECT_EQ(jsonField(report(), "wipe/stopped"), "True");
}

// While the question waits for its answer nothing has been written: Ctrl-C
// there ends the command at once, with the status of a stopped wipe.
TEST_F(CliStop, AStopSignalWhileTheQuestionWaitsEndsTheCommandCleanly) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const fs::path image = temp_ / "drive.img";
  const std::string drive = attachVolume(image);
  ASSERT_FALSE(HasFailure());
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ChildStreams streams;
  streams.inFd = in[0];
  streams.outFile = temp_ / "out.txt";
  streams.errFile = temp_ / "err.txt";
  ChildProcess wipe(cliArgv({"wipe", drive, "--fs", "FAT", "--pattern", "0", "--quick"}), streams);
  close(in[0]);
  ASSERT_TRUE(wipe.started());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (wipe.running() && readTextFile(temp_ / "err.txt").find("[y/N]") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(readTextFile(temp_ / "err.txt").find("[y/N]"), std::string::npos) << "no question was asked";
  wipe.signal(SIGINT);
  const auto status = wipe.waitFor(60s);
  close(in[1]);
  ASSERT_TRUE(status.has_value()) << "the question kept waiting";
  EXPECT_EQ(*status, 1) << "128 + 2 is a command killed by its signal";
  EXPECT_EQ(readTextFile(temp_ / "out.txt"), "") << "nothing was begun";
  EXPECT_EQ(labelOf(image), "OLDLABEL\n");
}

// Whether the signals a wipe stops on are blocked in `pid`: the first thing
// its main does. False once it has ended.
bool stopSignalsBlocked(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    return (mask & wanted) == wanted;
  }
  return false;
}

// From the first line of main on, wherever the command is in its start
// (reading its arguments, looking the drive up, claiming it, formatting,
// filling), a stop signal stops the wipe; a quick wipe of a small image
// starts in tens of milliseconds, so arrivals spread over them meet every
// step.
TEST_F(CliStop, AStopSignalAtAnyMomentOfTheStartStopsTheWipe) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const fs::path image = temp_ / "drive.img";
  const std::string drive = attachVolume(image);
  ASSERT_FALSE(HasFailure());
  const int delaysMs[] = {0, 1, 2, 3, 5, 8, 12, 17, 23, 30};
  int stopped = 0;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const int delay : delaysMs) {
      SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay) + " ms");
      fs::remove(report());
      ChildStreams streams;
      streams.outFile = temp_ / "out.txt";
      streams.errFile = temp_ / "err.txt";
      ChildProcess wipe(wipeArgs(drive, "0"), streams);
      ASSERT_TRUE(wipe.started());
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (wipe.running() && !stopSignalsBlocked(wipe.pid()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
      }
      // The spread of arrival times is the test's point, not a wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      wipe.signal(sig);
      const auto status = wipe.waitFor(120s);
      ASSERT_TRUE(status.has_value()) << "the wipe hung";
      const std::string out = readTextFile(temp_ / "out.txt");
      const auto lines = splitLines(out);
      ASSERT_LT(*status, 128) << "killed by the signal; it said:\n" << out << readTextFile(temp_ / "err.txt");
      if (*status == 0) {
        // It was done before the signal came.
        EXPECT_EQ(jsonField(report(), "result"), "erased");
        continue;
      }
      ++stopped;
      EXPECT_EQ(*status, 1) << out << readTextFile(temp_ / "err.txt");
      EXPECT_EQ(jsonField(report(), "result"), "stopped") << out;
      ASSERT_FALSE(lines.empty()) << "a stopped wipe says so";
      EXPECT_TRUE(lines.back() == "Canceled." || lines.back() == "Completed.") << out;
    }
  }
  EXPECT_GT(stopped, 0) << "every wipe ended before its signal: the test met none of the start";
}

}  // namespace
}  // namespace nullvane::test
