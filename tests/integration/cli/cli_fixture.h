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

  // A FAT32 (or "ntfs") image of `mib` MiB labelled OLDLABEL, attached as
  // drive Q:, holding marker files of several sizes. Returns the image path.
  std::string makeDrive(const std::string& fileSystem, int mib);
  // 16 bytes found in every marker file, and nowhere else on a fresh image.
  const std::vector<uint8_t>& marker() const { return marker_; }

  TempDir temp_;
  std::string image_;

 private:
  std::vector<uint8_t> marker_;
  ScopedEnv config_;
};

std::vector<std::string> splitLines(const std::string& text);

}  // namespace nullvane::test
