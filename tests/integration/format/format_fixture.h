#pragma once
// Real formats of image drives: each test has its own config directory, hive
// and drive table, attaches the images it makes, and formats them through the
// real format library (libnullvane_fmifs.so), which reads the same hive.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/fmtchkdsk.h"
#include "format/format_volumes.h"
#include "platform/system/drives.h"
#include "platform/hive/hive.h"
#include "tests/support/test_support.h"

namespace nullvane::test {

constexpr uint64_t kMiB = 1024 * 1024;

class FormatFixture : public ::testing::Test {
 protected:
  FormatFixture();

  // A sparse image file in the test's directory.
  std::filesystem::path makeImage(const std::string& name, uint64_t size);
  // Puts a file system on it with the tool directly, labelled OLD.
  void preformat(const std::filesystem::path& image, const std::string& fs);
  char attach(const std::string& path, ImageKind kind = ImageKind::Fixed);
  static std::string rootOf(char letter) { return std::string(1, letter) + ":\\"; }

  // Formats through `service`, recording the events.
  bool format(char letter, TFormatFileSys fs, bool quick, const std::string& label = "Blank Disk");
  bool sawInfo(const std::string& text) const;
  bool sawInfoContaining(const std::string& part) const;
  bool sawProgress() const;
  std::string eventsText() const;

  TempDir dir;
  ScopedEnv config;
  HiveRegistry hive;
  DriveTable table;
  SystemFormatVolumes volumes;
  std::unique_ptr<TFmtChkDsk> service;
  std::vector<std::string> infos;
  std::vector<FormatPhase> phases;  // as the library told them
  std::vector<int> percents;
  std::function<void(int32_t, bool&)> onProgress;  // extra work a test does in the progress handler
};

// The library's callbacks as text ("14:<line>", "11:ok", "0"), for tests
// that call its entry points directly; cleared by the test.
std::vector<std::string>& libraryCallbacks();
uint8_t recordLibraryCallback(uint32_t command, uint32_t subAction, void* data);

// blkid's view of a device or image, read fresh from its sectors.
std::string blkidValue(const std::filesystem::path& path, const std::string& tag);
// The check tool's verdict: fsck.fat -n or ntfsfix -n.
CommandResult checkFileSystem(const std::filesystem::path& path, const std::string& blkidType);

void writeMarker(const std::filesystem::path& path, uint64_t offset);
bool hasMarker(const std::filesystem::path& path, uint64_t offset);
// A digest of the whole file, to prove it was not touched.
std::string digestOf(const std::filesystem::path& path);

// An ntfs-3g mount made by a test; unmounted again when it ends.
class NtfsMount {
 public:
  NtfsMount(const std::string& device, const std::filesystem::path& target, const std::string& options);
  ~NtfsMount();
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path target_;
  bool ok_ = false;
  std::string error_;
};

struct MountLine {
  std::string device;  // "7:0"
  std::string options;
  std::string fsType;
  std::string source;
};
// The mount at `target`, if any.
std::optional<MountLine> mountAt(const std::filesystem::path& target);

}  // namespace nullvane::test
