/*
 * Builds small disk images, attaches them through nullvane-cli and reads the letters back from its
 * output. Constructing the fixture points XDG_CONFIG_HOME into the temporary directory and draws
 * the marker bytes. makeDrive then formats an image, copies marker files into it and hands it to
 * attachImage, whose letter it keeps for drive(). Failed checks on the way are recorded without
 * ending the test, so an empty letter is the sign that attaching failed.
 */
#include "tests/integration/cli/cli_fixture.h"

#include <fstream>
#include <random>

namespace nullvane::test {

// config_ is built from temp_, which the class declares earlier and so constructs first; swapping
// the members would break this.
CliFixture::CliFixture() : config_("XDG_CONFIG_HOME", (temp_.path() / "config").string()) {
  std::random_device seed;
  std::mt19937 random(seed());
  const std::string tag = "NVMARK";
  marker_.assign(tag.begin(), tag.end());
  while (marker_.size() < 16) marker_.push_back(static_cast<uint8_t>('A' + random() % 26));
}

std::vector<std::string> CliFixture::cliArgv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{NULLVANE_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

CommandResult CliFixture::cli(const std::vector<std::string>& args) { return runCommand(cliArgv(args)); }

std::string CliFixture::makeDrive(const std::string& fileSystem, int mib) {
  image_ = (temp_.path() / ("drive-" + fileSystem + ".img")).string();
  makeSparseFile(image_, static_cast<uint64_t>(mib) << 20);
  CommandResult made = fileSystem == "ntfs"
                           ? runCommand({"mkntfs", "-Q", "-F", "-L", "OLDLABEL", image_})
                           : runCommand({"mkfs.fat", "-F", "32", "-n", "OLDLABEL", image_});
  EXPECT_EQ(made.exitCode, 0) << made.output;

  // Files that end inside a cluster, a tiny one (resident in an NTFS file
  // record) and larger ones: every kind of place old data can hide in.
  for (size_t size : {size_t{40}, size_t{700}, size_t{5000}, size_t{70000}}) {
    const auto source = temp_.path() / ("marker" + std::to_string(size) + ".bin");
    std::ofstream out(source, std::ios::binary);
    // The last write is cut to fit: 700 bytes take 43 whole markers and 12 bytes of another.
    for (size_t written = 0; written < size; written += marker_.size()) {
      out.write(reinterpret_cast<const char*>(marker_.data()),
                static_cast<std::streamsize>(std::min(marker_.size(), size - written)));
    }
    // Flushes the file before another process reads it by name.
    out.close();
    const std::string name = "MARK" + std::to_string(size) + ".BIN";
    CommandResult copied =
        fileSystem == "ntfs" ? runCommand({"ntfscp", "-f", image_, source.string(), name})
                             : runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image_, source.string(),
                                           "::" + name});
    EXPECT_EQ(copied.exitCode, 0) << copied.output;
  }
  EXPECT_TRUE(findInFile(image_, marker_).has_value()) << "the marker must be on the image before the wipe";

  // Attached only after the copies, which write to the image file directly.
  drive_ = attachImage(image_);
  return image_;
}

std::string CliFixture::attachImage(const std::string& image) {
  CommandResult attached = cli({"attach", image});
  EXPECT_EQ(attached.exitCode, 0) << attached.output;
  const char letter = printedLetter(attached);
  EXPECT_TRUE(letter >= 'A' && letter <= 'Z') << "attach printed " << attached.output;
  return letter >= 'A' && letter <= 'Z' ? std::string(1, letter) : std::string();
}

char printedLetter(const CommandResult& r) { return attachedLetter(r.exitCode, r.output); }

std::string listingLine(const std::string& listing, char letter) {
  for (const auto& line : splitLines(listing)) {
    // The line must hold more than the letter and its colon, so a bare "S:" is no match.
    if (line.size() > 2 && line[0] == letter && line[1] == ':') return line;
  }
  return {};
}

}  // namespace nullvane::test
