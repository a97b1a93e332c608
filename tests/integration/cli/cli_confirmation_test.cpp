// The question before a wipe, answered through a pipe as a person at the
// terminal answers it: it names the image and its size, and what the answer
// confirms is the drive as it was asked about. A drive that is something
// else by the time "y" comes is not touched.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/core/unique_fd.h"
#include "tests/integration/cli/cli_fixture.h"

extern char** environ;

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// nullvane-cli with a pipe for its standard input and one for both its
// outputs, so a test can wait for the question, change the drive, then
// answer.
class PromptedRun {
 public:
  explicit PromptedRun(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    input_.reset(in[1]);
    output_.reset(out[0]);
    UniqueFd childIn(in[0]);
    UniqueFd childOut(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PromptedRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PromptedRun(const PromptedRun&) = delete;
  PromptedRun& operator=(const PromptedRun&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return text_; }

  // Reads until `text` has appeared (true) or the output ends (false); the
  // bound is for a program that hangs, not a guess of how long it takes.
  bool waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (text_.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  void answer(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    input_.reset();
  }
  // The rest of the output, then the exit status.
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (readSome(deadline)) {
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{output_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  UniqueFd input_;
  UniqueFd output_;
  std::string text_;
};

class CliConfirmation : public CliFixture {
 protected:
  std::string question(const std::string& image, const std::string& size) const {
    return "Are you sure to format and secure erase drive OLDLABEL  (" + drive() + ":) on " + image + ", " + size +
           "? [y/N] ";
  }
  std::vector<std::string> wipeArgv() const {
    return cliArgv({"wipe", drive(), "--fs", "FAT32", "--pattern", "0", "--quick"});
  }
};

TEST_F(CliConfirmation, TheQuestionNamesTheImageAndItsSizeAndNoIsNoWipe) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  const std::string image = makeDrive("fat32", 40);
  ASSERT_FALSE(drive().empty());
  const auto before = readFileBytes(image);
  PromptedRun run(wipeArgv());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitFor("[y/N] ")) << run.output();
  EXPECT_EQ(run.output(), question(image, "40 MiB"));
  run.answer("n");
  EXPECT_EQ(run.finish(), 1) << run.output();
  EXPECT_TRUE(readFileBytes(image) == before) << "a wipe the user declined changed the image";
}

// What happens to the drive while the question waits, and what is then on
// its path: the volume there must come out of the "y" exactly as it was.
struct Change {
  const char* name;
  // Changes the drive at `image`; `other` is a second image of the same
  // size the test made for it.
  std::function<void(const std::string& image, const std::string& other)> apply;
};

class CliChangedDrive : public CliConfirmation, public ::testing::WithParamInterface<Change> {};

TEST_P(CliChangedDrive, AfterTheAnswerNothingIsWrittenAndTheUserIsTold) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mcopy");
  const std::string image = makeDrive("fat32", 40);
  ASSERT_FALSE(drive().empty());
  // What was confirmed stays reachable by this name whatever replaces it.
  const std::string kept = (temp_.path() / "confirmed.img").string();
  fs::create_hard_link(image, kept);
  const std::string other = (temp_.path() / "other.img").string();
  makeSparseFile(other, 40ull << 20);
  CommandResult made = runCommand({"mkfs.fat", "-F", "32", "-i", "0BADF00D", "-n", "OTHER", other});
  ASSERT_EQ(made.exitCode, 0) << made.output;

  PromptedRun run(wipeArgv());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitFor("[y/N] ")) << run.output();
  GetParam().apply(image, other);
  const auto atPath = readFileBytes(image);
  const auto confirmed = readFileBytes(kept);
  run.answer("y");
  EXPECT_EQ(run.finish(), 1) << run.output();
  EXPECT_NE(run.output().find("Drive " + drive() + ": changed after you confirmed it; nothing was written."),
            std::string::npos)
      << run.output();
  EXPECT_EQ(run.output().find("Start erasing disk"), std::string::npos) << run.output();
  EXPECT_TRUE(readFileBytes(image) == atPath) << "the volume now at the drive's path was written to";
  EXPECT_TRUE(readFileBytes(kept) == confirmed) << "the confirmed volume was written to after all";
}

INSTANTIATE_TEST_SUITE_P(
    WhileTheQuestionWaits, CliChangedDrive,
    ::testing::Values(
        // The same file, another volume written over it (a new serial).
        Change{"AnotherVolumeWrittenOverIt",
               [](const std::string& image, const std::string&) {
                 CommandResult made = runCommand({"mkfs.fat", "-F", "32", "-i", "12345678", "-n", "NEWER", image});
                 ASSERT_EQ(made.exitCode, 0) << made.output;
               }},
        // Another image renamed over the path.
        Change{"AnotherImageRenamedOverIt",
               [](const std::string& image, const std::string& other) { fs::rename(other, image); }},
        // The same volume, grown.
        Change{"ItsSizeChanged",
               [](const std::string& image, const std::string&) { fs::resize_file(image, 48ull << 20); }}),
    [](const ::testing::TestParamInfo<Change>& change) { return std::string(change.param.name); });

// A loop device the test made: another volume written over the same device
// node while the question waits is not the drive the user confirmed.
TEST_F(CliConfirmation, AnotherVolumeWrittenOverTheDeviceIsNotWiped) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  if (!runningAsRoot()) GTEST_SKIP() << "loop devices need root";
  const fs::path backing = temp_.path() / "device.img";
  makeSparseFile(backing, 40ull << 20);
  CommandResult made = runCommand({"mkfs.fat", "-F", "32", "-n", "OLDLABEL", backing.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  LoopDevice loop(backing);
  ASSERT_TRUE(loop.ok()) << loop.error();
  drive_ = attachImage(loop.device());
  ASSERT_FALSE(drive_.empty());

  PromptedRun run(wipeArgv());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitFor("[y/N] ")) << run.output();
  EXPECT_EQ(run.output(), question(loop.device(), "40 MiB"));
  made = runCommand({"mkfs.fat", "-F", "32", "-i", "12345678", "-n", "NEWER", loop.device()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const auto written = readFileBytes(loop.device());
  run.answer("y");
  EXPECT_EQ(run.finish(), 1) << run.output();
  EXPECT_NE(run.output().find("Drive " + drive() + ": changed after you confirmed it; nothing was written."),
            std::string::npos)
      << run.output();
  EXPECT_TRUE(readFileBytes(loop.device()) == written) << "the volume written over the device was wiped";
  EXPECT_EQ(cli({"detach", drive()}).exitCode, 0);
}

}  // namespace
}  // namespace nullvane::test
