// The examples of the README, the user guide and nullvane-cli's man page,
// run as their reader runs them: as an ordinary user whose PATH is Debian's
// default (no /usr/sbin), with nullvane-cli reachable as the README says, in
// an empty home folder. They are taken from the documents each time
// (doc_examples.py), so an example that stops working fails here.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// Debian's PATH for a user who is not root (/etc/profile, login.defs).
constexpr const char* kDebianUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
constexpr unsigned kNobody = 65534;

struct Document {
  const char* name;
  const char* path;
};

class CliDocsExamples : public ::testing::TestWithParam<Document> {};

TEST_P(CliDocsExamples, RunAsAnOrdinaryUserWithDebiansPath) {
  NULLVANE_REQUIRE_TOOL("python3");
  NULLVANE_REQUIRE_TOOL("bash");
  const Document& doc = GetParam();
  const bool asRoot = runningAsRoot();
  if (asRoot) {
    NULLVANE_REQUIRE_TOOL("setpriv");
    NULLVANE_REQUIRE_USER_CAN_RUN(kNobody, kNobody, NULLVANE_CLI_PATH);
  }
  CommandResult examples = runCommand({"python3", NULLVANE_DOC_EXAMPLES, doc.path});
  ASSERT_EQ(examples.exitCode, 0) << examples.output;
  ASSERT_NE(examples.output.find("nullvane-cli "), std::string::npos) << examples.output;

  TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path bin = temp.path() / "bin";
  // The session's runtime folder a desktop gives its user; Qt (for a PDF
  // report) would otherwise make one under /tmp.
  const fs::path runtime = temp.path() / "runtime";
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // Where the README's PATH line (or the package) puts it.
  fs::create_symlink(NULLVANE_CLI_PATH, bin / "nullvane-cli");
  const fs::path script = temp.path() / "examples.sh";
  std::ofstream(script) << "cd \"$HOME\"\n" << examples.output;
  if (asRoot) {
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(runtime.c_str(), kNobody, kNobody), 0);
  }

  std::vector<std::string> argv;
  if (asRoot) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  // A reader answers "y" to every question an example asks, each time it
  // is asked: a stream that never runs dry, however much of it one
  // question's reader takes in.
  for (const std::string& word :
       {std::string("env"), std::string("-i"), "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
        "PATH=" + bin.string() + ":" + kDebianUserPath, std::string("LANG=C.UTF-8"), std::string("sh"),
        std::string("-c"), std::string("yes y | bash -e -u -o pipefail -x \"$0\""), script.string()}) {
    argv.push_back(word);
  }
  CommandResult run = runCommand(argv);
  EXPECT_EQ(run.exitCode, 0) << "the examples of " << doc.path << " failed:\n" << run.output;
  EXPECT_EQ(run.output.find("command not found"), std::string::npos) << run.output;
  // Every drive an example attached is detached again.
  CommandResult drives = runCommand(asRoot ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534",
                                                                      "--clear-groups", "--", "env", "-i",
                                                                      "HOME=" + home.string(), NULLVANE_CLI_PATH,
                                                                      "drives"}
                                           : std::vector<std::string>{"env", "-i", "HOME=" + home.string(),
                                                                      NULLVANE_CLI_PATH, "drives"});
  EXPECT_EQ(drives.output.find("(image)"), std::string::npos) << drives.output;
}

INSTANTIATE_TEST_SUITE_P(Documents, CliDocsExamples,
                         ::testing::Values(Document{"Readme", NULLVANE_README_SOURCE},
                                           Document{"UserGuide", NULLVANE_USER_GUIDE_SOURCE},
                                           Document{"ManPage", NULLVANE_CLI_MAN_PAGE}),
                         [](const ::testing::TestParamInfo<Document>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace nullvane::test
