#pragma once
// A private drive world for one test: its own hive (so letters and image
// drives start empty), image files in a temporary directory, and
// nullvane-cli run against them.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace nullvane::test {

class CliFixture : public ::testing::Test {
 protected:
  CliFixture();

  // nullvane-cli with `args`, in this test's configuration directory.
  CommandResult cli(const std::vector<std::string>& args);
  std::vector<std::string> cliArgv(const std::vector<std::string>& args) const;

  // A FAT32 (or "ntfs") image of `mib` MiB labelled OLDLABEL, attached under
  // the letter the CLI chooses (drive()), holding marker files of several
  // sizes. Returns the image path.
  std::string makeDrive(const std::string& fileSystem, int mib);
  // Attaches `image` without asking for a letter, as a user would: other
  // volumes of this machine may hold any letter. Returns the letter the CLI
  // printed ("Q"), empty (with a test failure) when it failed.
  std::string attachImage(const std::string& image);
  // The letter makeDrive's image is attached under.
  const std::string& drive() const { return drive_; }
  // 16 bytes found in every marker file, and nowhere else on a fresh image.
  const std::vector<uint8_t>& marker() const { return marker_; }

  TempDir temp_;
  std::string image_;
  std::string drive_;

 private:
  std::vector<uint8_t> marker_;
  ScopedEnv config_;
};

// The letter a successful attach printed on its own line ("X:\n" -> 'X'),
// whatever notices came with it; 0 for a failed run or no single such line.
char printedLetter(const CommandResult& r);
// The drives listing's line for a letter ("X:  ..."), empty when none.
std::string listingLine(const std::string& listing, char letter);

}  // namespace nullvane::test
