#pragma once
// What the reliability tests share, over what every test shares: the
// fault-injecting FUSE layer as an object that unmounts itself, image drives
// with old data of known shape, readers of FAT and NTFS allocation that are
// independent of the program's own drivers (so a free cluster can be checked
// byte by byte), and nullvane-cli in a drive world of the test's own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace nullvane::test {

using namespace std::chrono_literals;

// ------------------------------------------------------------ the fault layer

// nullvane-faultfs mounted over one image file. Commands as the program
// documents them ("fail-next", "readonly on", "freeze-at 120", ...).
class FaultFs {
 public:
  // Mounts `backingImage` at `mountDir` (created if missing). With
  // `writeLog`, every write is logged there as "number pid offset size result".
  FaultFs(const std::filesystem::path& backingImage, const std::filesystem::path& mountDir,
          const std::filesystem::path& writeLog = {});
  ~FaultFs();
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  // The image as seen through the mount.
  std::filesystem::path image() const { return image_; }
  bool command(const std::string& line);
  std::map<std::string, uint64_t> status() const;
  uint64_t value(const std::string& key) const;
  // Waits until `done(status)`; false on timeout.
  bool waitUntil(const std::function<bool(const std::map<std::string, uint64_t>&)>& done,
                 std::chrono::milliseconds timeout) const;

 private:
  void unmount();
  std::filesystem::path mountDir_;
  std::filesystem::path image_;
  std::filesystem::path control_;
  std::unique_ptr<ChildProcess> daemon_;
  bool mounted_ = false;
  std::string error_;
};

// True when FUSE can be mounted here; `why` says what is missing otherwise.
bool fuseUsable(std::string* why);

struct WriteRecord {
  uint64_t number = 0;
  pid_t pid = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  int result = 0;
};
std::vector<WriteRecord> readWriteLog(const std::filesystem::path& log);

// ------------------------------------------------------------ volumes

enum class VolumeKind { Fat12, Fat16, Fat32, Ntfs };
const char* volumeKindName(VolumeKind kind);

// An image of `mib` MiB whose every byte first holds stale filler (so that
// any byte the wipe never reaches stands out), then formatted as `kind`
// with label OLDLABEL. False with the tool's output in `error`.
bool makeVolume(const std::filesystem::path& image, VolumeKind kind, int mib, std::string* error);
// The same with clusters of `clusterBytes` (0: the tool's default), on an
// image `extraSectors` sectors of 512 bytes longer than `mib` MiB.
bool makeVolume(const std::filesystem::path& image, VolumeKind kind, int mib, uint32_t clusterBytes,
                std::string* error, uint32_t extraSectors = 0);

// What an old volume held that must not survive a wipe: byte strings that
// appear nowhere else, each with a name for messages.
struct OldData {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> needles;
};

// The stale filler and, written through the program's own file services (so
// any user may make it), a hostile tree: hundreds of small files (resident
// in NTFS file records) with distinctive ASCII and non-ASCII names in nested
// directories, a few large files, and files written and deleted again. The
// needles are the filler, the files' content and pieces of their names as
// FAT and NTFS store them (UTF-16, short names).
bool writeHostileFiles(const std::filesystem::path& image, OldData* old, std::string* error);

// "<needle> at byte <offset>" for every needle found anywhere in the image
// (the first place of each); empty when none is there.
std::vector<std::string> findOldData(const std::filesystem::path& image, const OldData& old);

// Files holding nothing but `marker` repeated, of sizes chosen to reach
// every place old data hides: tiny (inside an NTFS file record), ending
// inside a cluster, spanning clusters, and in a subdirectory (FAT).
bool writeMarkerFiles(const std::filesystem::path& image, VolumeKind kind, const std::vector<uint8_t>& marker,
                      const std::filesystem::path& scratch, std::string* error);

// 16 bytes that start with "NVMARK" and end in random capitals.
std::vector<uint8_t> randomMarker();
// The filler makeVolume writes before formatting.
const std::vector<uint8_t>& staleFiller();

// fsck.fat -n / ntfsfix -n is clean and the root holds no "$nullvane".
// Empty when all is well, else what is wrong.
std::string checkCleanVolume(const std::filesystem::path& image);

// The file system blkid finds ("vfat", "ntfs"), empty for none.
std::string probedType(const std::filesystem::path& image);

struct ClusterMap {
  uint64_t clusterSize = 0;
  std::vector<uint64_t> freeOffsets;  // byte offset of each free cluster, ascending
  std::string error;                  // set when the volume could not be read
};
// The free clusters of a FAT12/16/32 volume (from its FAT) or of an NTFS
// volume (from $Bitmap, read with ntfscat).
ClusterMap freeClusters(const std::filesystem::path& image);

// ------------------------------------------------------------ the CLI

// A private drive world for one test: its own XDG_CONFIG_HOME, so letters
// and image drives start empty and the user's own hive is never touched.
class CliWorld : public ::testing::Test {
 protected:
  CliWorld();
  std::vector<std::string> cliArgv(const std::vector<std::string>& args) const;
  BoundedRun cli(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 180s);
  // Attaches `image` under the letter the CLI chooses (other volumes of the
  // machine may hold any letter) and sets `letter` to it; false with the
  // CLI's words on failure.
  ::testing::AssertionResult attach(const std::filesystem::path& image, char* letter,
                                    const std::string& type = "fixed");

  TempDir temp_;
  ScopedEnv config_;
};

// How a job's log ends: "Completed." (everything done, or stopped), or a
// line "Wipe failed: ..." that names what was not erased.
enum class JobEnd { Completed, Failed };

// The closing lines of a job that ran to its end: "Start erasing disk X:
// (...)", "Secure erasing disk X:", maybe warnings, "Elapsed Time: hh:mm:ss",
// and the last line `end` asks for. Empty when they are there, else what is
// missing.
std::string checkJobEnded(const std::vector<std::string>& lines, char letter, JobEnd end = JobEnd::Completed);

}  // namespace nullvane::test

#define NULLVANE_REQUIRE_FUSE()                                            \
  do {                                                                     \
    std::string whyNoFuse;                                                 \
    if (!::nullvane::test::fuseUsable(&whyNoFuse)) GTEST_SKIP() << whyNoFuse; \
  } while (0)
