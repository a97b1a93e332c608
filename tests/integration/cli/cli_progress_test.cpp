// The CLI's progress line on a terminal, through a whole job on an image
// drive: a full format (zeros, then the file system), the fill with its
// read-back, the unused areas and their read-back, the removal. The line
// names every phase in order, its bar and its text give the same share of
// the whole job, and that share never goes back nor reaches 100 while the
// job runs.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

struct TerminalRun {
  int exitCode = -1;
  std::string output;
};

// Runs `argv` with a pseudo-terminal as its standard input, output and
// error, and reads everything it writes until it ends.
TerminalRun runOnATerminal(const std::vector<std::string>& argv) {
  TerminalRun run;
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return run;
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  char buffer[4096];
  for (;;) {
    pollfd in{master, POLLIN, 0};
    // A job that hangs ends the test rather than the suite's time.
    if (poll(&in, 1, 600000) <= 0) {
      kill(child, SIGKILL);
      break;
    }
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

class CliProgress : public CliFixture {};

TEST_F(CliProgress, OneLineTellsTheWholeJobPhaseByPhase) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  makeDrive("fat32", 64);
  ASSERT_FALSE(drive().empty());
  const TerminalRun run =
      runOnATerminal(cliArgv({"wipe", drive(), "--fs", "FAT32", "--pattern", "2", "--verify", "--yes"}));
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // "\r[#########.....................]  Erasing, 2 writes per block: 31%, ..."
  const std::regex record(R"(^\[([#.]{30})\]  ([^,:]+)[^:]*: ([0-9]+)%)");
  std::vector<std::string> phases;
  int last = 0;
  int records = 0;
  std::string piece;
  auto take = [&] {
    std::smatch m;
    if (std::regex_search(piece, m, record)) {
      ++records;
      const int percent = std::stoi(m[3].str());
      const auto filled = static_cast<int>(std::count(m[1].first, m[1].second, '#'));
      EXPECT_EQ(filled, percent * 30 / 100) << "the bar and the text disagree: " << piece;
      EXPECT_GE(percent, last) << "went back: " << piece;
      EXPECT_LT(percent, 100) << "100 while the job runs: " << piece;
      last = std::max(last, percent);
      if (phases.empty() || phases.back() != m[2].str()) phases.push_back(m[2].str());
    }
    piece.clear();
  };
  for (const char c : run.output) {
    if (c == '\r' || c == '\n') {
      take();
    } else {
      piece += c;
    }
  }
  take();
  ASSERT_GT(records, 0) << run.output;
  const std::vector<std::string> order = {"Formatting", "Zeroing", "Formatting", "Erasing", "Erasing unused areas",
                                          "Verifying", "Removing the fill files"};
  EXPECT_EQ(phases, order) << run.output;
}

}  // namespace
}  // namespace nullvane::test
