// Proof of erasure, end to end through nullvane-cli on image drives made by
// the test: a wipe with --verify reads its last pass back through each
// backend and says so when the medium returns other bytes or none; audit
// finds leftovers where the test put them, reports none on a wiped volume,
// and writes nothing; --report writes the facts as JSON and as a PDF.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <regex>

#include "tests/reliability/support/reliability_support.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

// FAT32 needs 65525 clusters: at 512 bytes each, a little over 32 MiB.
int imageMiB(VolumeKind kind) { return kind == VolumeKind::Fat32 ? 40 : 24; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string fsOption(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Fat12:
    case VolumeKind::Fat16: return "FAT";
    case VolumeKind::Fat32: return "FAT32";
    case VolumeKind::Ntfs: return "NTFS";
  }
  return "";
}

// Text that repeats nowhere: numbered lines with random words, so no block
// of it is one repeated byte or one repeated block.
std::string oldText(size_t bytes) {
  std::mt19937 random(12345);
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) {
    text += "old line " + std::to_string(line) + " ";
    for (int w = 0; w < 6; ++w) text += static_cast<char>('a' + random() % 26);
    text += "\n";
  }
  text.resize(bytes);
  return text;
}

// An image whose unused space holds old text at known places: the whole
// image before the format (NTFS, quick) or a file copied and deleted again
// (FAT, with mtools).
bool makeImageWithLeftovers(const fs::path& image, VolumeKind kind, std::string* error) {
  if (kind == VolumeKind::Ntfs) {
    std::ofstream(image, std::ios::binary) << oldText(static_cast<size_t>(imageMiB(kind)) << 20);
    CommandResult made = runCommand({"mkntfs", "-Q", "-F", "-L", "OLD", image.string()});
    if (made.exitCode != 0) *error = made.output;
    return made.exitCode == 0;
  }
  makeSparseFile(image, static_cast<uint64_t>(imageMiB(kind)) << 20);
  const char* bits = kind == VolumeKind::Fat12 ? "12" : kind == VolumeKind::Fat16 ? "16" : "32";
  CommandResult made = runCommand({"mkfs.fat", "-F", bits, "-n", "OLD", image.string()});
  if (made.exitCode != 0) {
    *error = made.output;
    return false;
  }
  const fs::path source = image.parent_path() / "old.txt";
  std::ofstream(source, std::ios::binary) << oldText(size_t{3} << 20);
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image.string(), source.string(), "::OLD.TXT"},
        std::vector<std::string>{"env", "MTOOLS_SKIP_CHECK=1", "mdel", "-i", image.string(), "::OLD.TXT"}}) {
    CommandResult done = runCommand(step);
    if (done.exitCode != 0) {
      *error = done.output;
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> bytesAt(const fs::path& image, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// ------------------------------------------------------------ verify

struct VerifyCase {
  const char* name;
  VolumeKind kind;
  const char* fault;    // "alter-reads" or "fail-reads"
  const char* expect;   // what the warning says of the range
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

// An image drive of old data on the fault layer, for a wipe to verify
// through a medium that lies.
class DriveOnTheFaultLayer : public CliWorld {
 protected:
  void attachOnTheLayer(VolumeKind kind) {
    fs::create_directories(backing_.parent_path());
    std::string error;
    ASSERT_TRUE(makeVolume(backing_, kind, imageMiB(kind), &error)) << error;
    layer_ = std::make_unique<FaultFs>(backing_, temp_ / "mnt");
    ASSERT_TRUE(layer_->ok()) << layer_->error();
    ASSERT_TRUE(attach(layer_->image(), &letter_));
  }
  void TearDown() override { layer_.reset(); }

  const fs::path backing_ = temp_ / "disk" / "drive.img";
  std::unique_ptr<FaultFs> layer_;
  char letter_ = 0;
};

class VerifyThroughAMediumThatLies : public DriveOnTheFaultLayer, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyThroughAMediumThatLies, TheWarningNamesTheRangeAndTheExitStatusIsOne) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("ntfscat");
  const VerifyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(attachOnTheLayer(c.kind));
  const fs::path& backing = backing_;
  FaultFs& layer = *layer_;
  const char letter = letter_;
  const std::string drive(1, letter);
  const std::vector<std::string> wipe{"wipe", drive, "--fs", fsOption(c.kind), "--pattern", "0", "--quick", "--yes",
                                      "--verify", "--report", (temp_ / "report.json").string()};

  // A first wipe through a medium that keeps its word: every byte matches.
  BoundedRun honest = cli(wipe);
  ASSERT_EQ(honest.exitCode, 0) << honest.out << honest.err;
  EXPECT_TRUE(contains(honest.out, "bytes of drive " + drive + ": against the last pass; all matched.")) << honest.out;
  EXPECT_GT(std::stoull(jsonField(temp_ / "report.json", "wipe/verify/bytes_verified")), static_cast<uint64_t>(imageMiB(c.kind) - 8) << 20);

  // The same format lays the volume out the same way again: a cluster free
  // after the first wipe is free for the second one's fill as well.
  const ClusterMap free = freeClusters(backing);
  ASSERT_TRUE(free.error.empty()) << free.error;
  ASSERT_GT(free.freeOffsets.size(), 64u);
  const uint64_t target = free.freeOffsets[free.freeOffsets.size() / 2];
  ASSERT_TRUE(layer.command(std::string(c.fault) + " " + std::to_string(target) + " " + std::to_string(free.clusterSize)));

  BoundedRun lied = cli(wipe);
  EXPECT_EQ(lied.exitCode, 1) << lied.out << lied.err;
  EXPECT_EQ(checkJobEnded(lied.lines(), letter, JobEnd::Failed), "");
  EXPECT_EQ(lied.lines().back(), "Wipe failed: the free space of " + drive + ": did not all read back as erased.");
  EXPECT_GT(layer.value(std::string(c.fault) == "alter-reads" ? "altered" : "readfailed"), 0u);
  bool named = false;
  for (const std::string& line : lied.lines()) {
    // The range is named where it lies on the drive, and in the fill file;
    // an altered cluster is named by its own offset.
    const bool where = std::string(c.fault) == "alter-reads"
                           ? contains(line, " bytes at offset " + std::to_string(target) + " of the drive (offset ")
                           : contains(line, " of the drive (offset ");
    if (line.rfind("Verifying drive " + drive + ": failed: ", 0) == 0 && where &&
        contains(line, drive + ":\\$nullvane\\tmp") && contains(line, c.expect)) {
      named = true;
    }
  }
  EXPECT_TRUE(named) << lied.out;
  const fs::path report = temp_ / "report.json";
  EXPECT_EQ(jsonField(report, "result"), "failed");
  EXPECT_EQ(jsonField(report, "wipe/not_erased/0"), "read_back");
  const std::string field = std::string(c.fault) == "alter-reads" ? "bytes_mismatched" : "bytes_unreadable";
  // Pattern 0 leaves zeros; the altered cluster reads back as 0xFF, every byte of it.
  if (std::string(c.fault) == "alter-reads") {
    EXPECT_EQ(jsonField(report, "wipe/verify/" + field), std::to_string(free.clusterSize));
  } else {
    EXPECT_GE(std::stoull(jsonField(report, "wipe/verify/" + field)), free.clusterSize);
  }
  EXPECT_NE(jsonField(report, "warnings/0").find("Verifying drive " + drive + ": failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, VerifyThroughAMediumThatLies,
    ::testing::Values(VerifyCase{"Fat32Altered", VolumeKind::Fat32, "alter-reads", "read back other than the last pass wrote"},
                      VerifyCase{"Fat16Unreadable", VolumeKind::Fat16, "fail-reads", "could not be read back (Input/output error)"},
                      VerifyCase{"NtfsAltered", VolumeKind::Ntfs, "alter-reads", "read back other than the last pass wrote"},
                      VerifyCase{"NtfsUnreadable", VolumeKind::Ntfs, "fail-reads", "could not be read back"}),
    [](const auto& p) { return std::string(p.param.name); });

// What the wipe writes outside the fill files is read back too: an
// allocation table past its last cluster, a root directory past its last
// entry, the sectors past the last cluster, each read back inverted.
struct AreaUnderALie {
  const char* name;
  VolumeKind kind;
  const char* area;  // as the warning names it
  // [offset, offset + length) of the area on the test's image, from its boot sector.
  std::function<std::pair<uint64_t, uint64_t>(const std::vector<uint8_t>& boot, uint64_t imageBytes)> range;
};

void PrintTo(const AreaUnderALie& c, std::ostream* out) { *out << c.name; }

uint64_t le(const std::vector<uint8_t>& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  return value;
}

class VerifyOfTheAreasOutsideTheFreeSpace : public DriveOnTheFaultLayer,
                                            public ::testing::WithParamInterface<AreaUnderALie> {};

TEST_P(VerifyOfTheAreasOutsideTheFreeSpace, AMediumThatInvertsThemGivesAMismatch) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  const AreaUnderALie& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(attachOnTheLayer(c.kind));
  const fs::path& backing = backing_;
  FaultFs& layer = *layer_;
  const std::string drive(1, letter_);
  const fs::path report = temp_ / "report.json";
  const std::vector<std::string> wipe{"wipe", drive, "--fs", fsOption(c.kind), "--pattern", "0", "--quick", "--yes",
                                      "--verify", "--report", report.string()};
  BoundedRun honest = cli(wipe);
  ASSERT_EQ(honest.exitCode, 0) << honest.out << honest.err;
  EXPECT_TRUE(contains(honest.out, "against the last pass; all matched.")) << honest.out;

  // The same format lays the volume out the same way again.
  const auto [offset, length] = c.range(bytesAt(backing, 0, 512), static_cast<uint64_t>(imageMiB(c.kind)) << 20);
  ASSERT_GT(length, 0u);
  ASSERT_TRUE(layer.command("alter-reads " + std::to_string(offset) + " " + std::to_string(length)));
  BoundedRun lied = cli(wipe);
  EXPECT_EQ(lied.exitCode, 1) << lied.out << lied.err;
  bool named = false;
  for (const std::string& line : lied.lines()) {
    named = named || (line.rfind("Verifying drive " + drive + ": failed: " + std::to_string(length) + " bytes of the ", 0) == 0 &&
                      contains(line, std::string(" of the drive (") + c.area + ", first at offset " + std::to_string(offset) + ")") &&
                      contains(line, "read back other than the wipe wrote."));
  }
  EXPECT_TRUE(named) << lied.out;
  EXPECT_EQ(jsonField(report, "wipe/verify/bytes_mismatched"), std::to_string(length));
}

INSTANTIATE_TEST_SUITE_P(
    Areas, VerifyOfTheAreasOutsideTheFreeSpace,
    ::testing::Values(
        AreaUnderALie{"Fat32TablePastItsLastCluster", VolumeKind::Fat32, "allocation table past its last cluster",
                      [](const std::vector<uint8_t>& boot, uint64_t) {
                        const uint64_t reserved = le(boot, 0x0E, 2);
                        const uint64_t fatSectors = le(boot, 0x24, 4);
                        const uint64_t dataStart = reserved + boot[0x10] * fatSectors;
                        const uint64_t clusters = (le(boot, 0x20, 4) - dataStart) / boot[0x0D];
                        const uint64_t from = reserved * 512 + (clusters + 2) * 4;
                        return std::pair<uint64_t, uint64_t>{from, (reserved + fatSectors) * 512 - from};
                      }},
        AreaUnderALie{"Fat16RootDirectoryPastItsEntries", VolumeKind::Fat16, "unused root directory space",
                      [](const std::vector<uint8_t>& boot, uint64_t) {
                        const uint64_t rootStart = (le(boot, 0x0E, 2) + boot[0x10] * le(boot, 0x16, 2)) * 512;
                        const uint64_t rootEnd = rootStart + le(boot, 0x11, 2) * 32;
                        return std::pair<uint64_t, uint64_t>{rootEnd - 512, 512};
                      }},
        AreaUnderALie{"NtfsSectorsPastTheLastCluster", VolumeKind::Ntfs, "sectors outside every cluster",
                      [](const std::vector<uint8_t>& boot, uint64_t imageBytes) {
                        const uint64_t cluster = le(boot, 0x0B, 2) * boot[0x0D];
                        const uint64_t clustersEnd = (le(boot, 0x28, 8) * 512) / cluster * cluster;
                        return std::pair<uint64_t, uint64_t>{clustersEnd, imageBytes - 512 - clustersEnd};
                      }}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ audit

class AuditOfUnusedSpace : public CliWorld, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  void SetUp() override {
    NULLVANE_REQUIRE_TOOL("mkfs.fat");
    NULLVANE_REQUIRE_TOOL("mkntfs");
    NULLVANE_REQUIRE_TOOL("mcopy");
  }

  // A volume of the case's kind with old data in its unused space, attached
  // under the letter the CLI gave; the test goes on only without a fatal
  // failure.
  void attachOldVolume() {
    image_ = temp_ / "old.img";
    std::string error;
    ASSERT_TRUE(makeImageWithLeftovers(image_, GetParam(), &error)) << error;
    char letter = 0;
    ASSERT_TRUE(attach(image_, &letter));
    drive_ = std::string(1, letter);
  }

  fs::path image_;
  std::string drive_;
};

TEST_P(AuditOfUnusedSpace, FindsTheLeftoversWhereTheyAreAndWritesNothing) {
  attachOldVolume();
  if (HasFatalFailure()) return;
  const VolumeKind kind = GetParam();
  const fs::path& image = image_;
  const std::string& drive = drive_;
  const std::vector<uint8_t> before = readFileBytes(image);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const auto modifiedBefore = st.st_mtim;

  const fs::path report = temp_ / "audit.json";
  BoundedRun audit = cli({"audit", drive, "--report", report.string()});
  EXPECT_EQ(audit.exitCode, 1) << audit.out << audit.err;
  EXPECT_TRUE(contains(audit.out, "First non-uniform ranges")) << audit.out;
  EXPECT_TRUE(contains(audit.out, "|old line ") || contains(audit.out, "old line")) << audit.out;

  // The ranges it names hold what the image holds there, and the old text.
  EXPECT_EQ(jsonField(report, "result"), "not uniform");
  const uint64_t offset = std::stoull(jsonField(report, "audit/first_non_uniform/0/offset"));
  const std::string preview = jsonField(report, "audit/first_non_uniform/0/preview_hex");
  EXPECT_EQ(preview, hexOf(bytesAt(image, offset, preview.size() / 2)));
  EXPECT_GT(std::stoull(jsonField(report, "audit/bytes_other")), uint64_t{1} << 20);
  const std::string old = oldText(static_cast<size_t>(imageMiB(kind)) << 20);
  bool oldSeen = false;
  for (int i = 0; i < 8 && !oldSeen; ++i) {
    const std::string at = jsonField(report, "audit/first_non_uniform/" + std::to_string(i) + "/offset");
    if (at.empty() || at[0] == '<') break;
    const std::vector<uint8_t> bytes = bytesAt(image, std::stoull(at), 32);
    oldSeen = std::search(old.begin(), old.end(), bytes.begin(), bytes.end()) != old.end();
  }
  EXPECT_TRUE(oldSeen) << "none of the ranges holds the old text\n" << audit.out;

  // Read-only: not a byte changed, not even the time stamp.
  EXPECT_EQ(readFileBytes(image), before);
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, modifiedBefore.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, modifiedBefore.tv_nsec);
}

TEST_P(AuditOfUnusedSpace, AWipedVolumeHoldsOnlyTheLastPass) {
  attachOldVolume();
  if (HasFatalFailure()) return;
  const VolumeKind kind = GetParam();
  const std::string& drive = drive_;
  for (const char* pattern : {"1", "5"}) {
    SCOPED_TRACE(pattern);
    const std::string fs = kind == VolumeKind::Fat32 ? "FAT32" : kind == VolumeKind::Ntfs ? "NTFS" : "FAT";
    BoundedRun wipe = cli({"wipe", drive, "--fs", fs, "--pattern", pattern, "--yes"});
    ASSERT_EQ(wipe.exitCode, 0) << wipe.out << wipe.err;
    const fs::path report = temp_ / (std::string("audit-") + pattern + ".json");
    BoundedRun audit = cli({"audit", drive, "--report", report.string()});
    EXPECT_EQ(audit.exitCode, 0) << audit.out << audit.err;
    EXPECT_TRUE(contains(audit.out, "bytes are uniform.")) << audit.out;
    EXPECT_EQ(jsonField(report, "result"), "uniform");
    EXPECT_EQ(jsonField(report, "audit/bytes_other"), "0");
    // Every area the fill and the format reach holds nothing but the last
    // pass, zeros or empty records: the records of the removed fill files
    // and of their folder keep no names.
    for (int i = 0;; ++i) {
      const std::string kindName = jsonField(report, "audit/areas/" + std::to_string(i) + "/kind");
      if (kindName.empty() || kindName[0] == '<') break;
      EXPECT_EQ(jsonField(report, "audit/areas/" + std::to_string(i) + "/other_bytes"), "0") << kindName << "\n"
                                                                                                << audit.out;
    }
    EXPECT_NE(jsonField(report, "audit/areas/0/kind")[0], '<') << "no areas in the report";
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AuditOfUnusedSpace,
                         ::testing::Values(VolumeKind::Fat12, VolumeKind::Fat16, VolumeKind::Fat32, VolumeKind::Ntfs),
                         [](const auto& p) { return std::string(volumeKindName(p.param)); });

// ------------------------------------------------------------ plants

void writeAt(const fs::path& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Where the attributes of NTFS record 5 (the root folder) end on the
// medium: past its end marker.
uint64_t rootRecordSlack(const fs::path& image) {
  const std::vector<uint8_t> boot = bytesAt(image, 0, 512);
  const uint64_t cluster = le(boot, 0x0B, 2) * le(boot, 0x0D, 1);
  const uint64_t record = le(boot, 0x30, 8) * cluster + 5 * 1024;
  const std::vector<uint8_t> bytes = bytesAt(image, record, 1024);
  uint64_t at = le(bytes, 0x14, 2);
  while (le(bytes, at, 4) != 0xFFFFFFFFu) at += le(bytes, at + 4, 4);
  return record + at + 8;
}

struct Plant {
  const char* name;
  VolumeKind kind;
  const char* pattern;
  bool against;  // audit --against the wipe's report
  // Plants old bytes into the wiped image; returns the offset to be named.
  std::function<uint64_t(const fs::path& image)> plant;
};

void PrintTo(const Plant& c, std::ostream* out) { *out << c.name; }

uint64_t middleFreeCluster(const fs::path& image) {
  const ClusterMap free = freeClusters(image);
  EXPECT_TRUE(free.error.empty()) << free.error;
  return free.freeOffsets.empty() ? 0 : free.freeOffsets[free.freeOffsets.size() / 2];
}

class PlantsInAWipedVolume : public CliWorld, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantsInAWipedVolume, AuditNamesThemAndFails) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("ntfscat");
  const Plant& c = GetParam();
  const fs::path image = temp_ / "drive.img";
  std::string error;
  ASSERT_TRUE(makeVolume(image, c.kind, imageMiB(c.kind), &error)) << error;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));
  const std::string drive(1, letter);
  const fs::path report = temp_ / "wipe.json";
  BoundedRun wipe = cli({"wipe", drive, "--fs", fsOption(c.kind), "--pattern", c.pattern, "--quick", "--yes",
                         "--report", report.string()});
  ASSERT_EQ(wipe.exitCode, 0) << wipe.out << wipe.err;
  std::vector<std::string> audit{"audit", drive};
  if (c.against) audit.insert(audit.end(), {"--against", report.string()});
  // Before the plant: the wiped volume holds what the wipe leaves.
  BoundedRun clean = cli(audit);
  ASSERT_EQ(clean.exitCode, 0) << clean.out << clean.err;

  const uint64_t where = c.plant(image);
  ASSERT_FALSE(HasFailure());
  const fs::path result = temp_ / "audit.json";
  audit.insert(audit.end(), {"--report", result.string()});
  BoundedRun caught = cli(audit);
  EXPECT_EQ(caught.exitCode, 1) << caught.out << caught.err;
  EXPECT_TRUE(contains(caught.out, "hold other bytes.")) << caught.out;
  EXPECT_EQ(jsonField(result, "result"), "not uniform");
  bool named = false;
  for (int i = 0; i < 8 && !named; ++i) {
    const std::string at = jsonField(result, "audit/first_non_uniform/" + std::to_string(i) + "/offset");
    const std::string length = jsonField(result, "audit/first_non_uniform/" + std::to_string(i) + "/length");
    if (at.empty() || at[0] == '<') break;
    named = std::stoull(at) <= where && where < std::stoull(at) + std::stoull(length);
  }
  EXPECT_TRUE(named) << "no range holds offset " << where << "\n" << caught.out;
}

const std::vector<uint8_t> kOldText = [] {
  const std::string text = oldText(1024);
  return std::vector<uint8_t>(text.begin(), text.end());
}();

INSTANTIATE_TEST_SUITE_P(
    Table, PlantsInAWipedVolume,
    ::testing::Values(
        Plant{"QsInAZeroWipedFat16Cluster", VolumeKind::Fat16, "0", false,
              [](const fs::path& image) {
                const uint64_t at = middleFreeCluster(image);
                writeAt(image, at, std::vector<uint8_t>(512, 'Q'));
                return at;
              }},
        Plant{"FfInAZeroWipedFat32Cluster", VolumeKind::Fat32, "0", false,
              [](const fs::path& image) {
                const uint64_t at = middleFreeCluster(image) + 512;
                writeAt(image, at, std::vector<uint8_t>(512, 0xFF));
                return at;
              }},
        Plant{"ARandomPassWithAByteValueInIt", VolumeKind::Ntfs, "1", true,
              [](const fs::path& image) {
                const uint64_t at = middleFreeCluster(image);
                writeAt(image, at, std::vector<uint8_t>(4096, 'Q'));
                return at;
              }},
        Plant{"OldTextRepeatedOverTheFreeSpace", VolumeKind::Fat12, "1", false,
              [](const fs::path& image) {
                const ClusterMap free = freeClusters(image);
                std::vector<uint8_t> cluster;
                while (cluster.size() < free.clusterSize) cluster.insert(cluster.end(), kOldText.begin(), kOldText.end());
                cluster.resize(free.clusterSize);
                for (uint64_t at : free.freeOffsets) writeAt(image, at, cluster);
                return free.freeOffsets.front();
              }},
        Plant{"NtfsRecordSlack", VolumeKind::Ntfs, "1", false,
              [](const fs::path& image) {
                const uint64_t at = rootRecordSlack(image) + 16;
                writeAt(image, at, {'N', 'V', 'M', 'A', 'R', 'K'});
                return at;
              }},
        Plant{"NtfsBootSectorThree", VolumeKind::Ntfs, "1", true,
              [](const fs::path& image) {
                writeAt(image, 3 * 512 + 100, {'N', 'V', 'M', 'A', 'R', 'K'});
                return uint64_t{3 * 512 + 100};
              }},
        Plant{"NtfsBootCode", VolumeKind::Ntfs, "0", true,
              [](const fs::path& image) {
                writeAt(image, 0x100, {'N', 'V', 'M', 'A', 'R', 'K'});
                return uint64_t{0x100};
              }},
        Plant{"Fat32BootCode", VolumeKind::Fat32, "1", true,
              [](const fs::path& image) {
                writeAt(image, 0x100, {'N', 'V', 'M', 'A', 'R', 'K'});
                return uint64_t{0x100};
              }},
        Plant{"Fat32FsInfoReserved", VolumeKind::Fat32, "1", false,
              [](const fs::path& image) {
                writeAt(image, 512 + 100, {'N', 'V', 'M', 'A', 'R', 'K'});
                return uint64_t{512 + 100};
              }}),
    [](const auto& p) { return std::string(p.param.name); });

class WhatTheVolumeHolds : public CliWorld {};

TEST_F(WhatTheVolumeHolds, AuditNamesTheFolderAnInterruptedWipeLeft) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mmd");
  const fs::path image = temp_ / "drive.img";
  std::string error;
  ASSERT_TRUE(makeVolume(image, VolumeKind::Fat16, 24, &error)) << error;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));
  const std::string drive(1, letter);
  BoundedRun wipe = cli({"wipe", drive, "--fs", "FAT", "--pattern", "0", "--quick", "--yes"});
  ASSERT_EQ(wipe.exitCode, 0) << wipe.out << wipe.err;
  // What a job killed during its fill leaves: its folder, a fill file in it
  // (written through mtools, as any other program would find it).
  const fs::path fill = temp_ / "fill";
  std::ofstream(fill, std::ios::binary) << std::string(65536, '\0');
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", image.string(), "::$nullvane"},
        std::vector<std::string>{"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", image.string(), fill.string(),
                                 "::$nullvane/tmp0001.tmp"}}) {
    CommandResult done = runCommand(step);
    ASSERT_EQ(done.exitCode, 0) << done.output;
  }
  BoundedRun audit = cli({"audit", drive});
  EXPECT_EQ(audit.exitCode, 1) << audit.out << audit.err;
  EXPECT_TRUE(contains(audit.out, "Left by an interrupted wipe: " + drive + ":\\$nullvane (1 entries)")) << audit.out;
  EXPECT_TRUE(contains(audit.out, "Left by an interrupted wipe: " + drive + ":\\$nullvane\\tmp0001.tmp")) << audit.out;
  // info and drives leave them where they are.
  BoundedRun info = cli({"info", drive});
  EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
  CommandResult listed = runCommand({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-i", image.string(), "::$nullvane"});
  EXPECT_TRUE(contains(listed.output, "tmp0001  tmp     65536")) << listed.output;
}

// A fresh random stream cannot be compared with a block: against its report
// the audit checks the free clusters for what a stream is, and fails on a
// block that is not one; discarded ranges are named, not judged.
TEST_F(WhatTheVolumeHolds, AFreshStreamIsCheckedAgainstItsReport) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const fs::path image = temp_ / "drive.img";
  std::string error;
  ASSERT_TRUE(makeVolume(image, VolumeKind::Fat32, imageMiB(VolumeKind::Fat32), &error)) << error;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));
  const std::string drive(1, letter);
  const fs::path report = temp_ / "wipe.json";
  BoundedRun wipe = cli({"wipe", drive, "--fs", "FAT32", "--pattern", "1", "--quick", "--fresh-random", "--no-discard",
                         "--yes", "--report", report.string()});
  ASSERT_EQ(wipe.exitCode, 0) << wipe.out << wipe.err;
  ASSERT_EQ(jsonField(report, "wipe/random_data"), "fresh stream");
  BoundedRun honest = cli({"audit", drive, "--against", report.string()});
  EXPECT_EQ(honest.exitCode, 0) << honest.out << honest.err;
  EXPECT_TRUE(contains(honest.out, "free clusters (a fresh random stream)")) << honest.out;

  // Old text where the stream should be: 8 KiB cover at least one whole
  // block of the check.
  const std::string old = oldText(8192);
  writeAt(image, middleFreeCluster(image), std::vector<uint8_t>(old.begin(), old.end()));
  ASSERT_FALSE(HasFailure());
  BoundedRun caught = cli({"audit", drive, "--against", report.string()});
  EXPECT_EQ(caught.exitCode, 1) << caught.out << caught.err;

  // Wiped again with a discard, the holes read back as zeros and are named.
  BoundedRun discarded = cli({"wipe", drive, "--fs", "FAT32", "--pattern", "1", "--quick", "--fresh-random",
                              "--discard", "--yes", "--report", report.string()});
  ASSERT_EQ(discarded.exitCode, 0) << discarded.out << discarded.err;
  ASSERT_NE(jsonField(report, "wipe/discard/bytes_discarded"), "0");
  BoundedRun named = cli({"audit", drive, "--against", report.string()});
  EXPECT_EQ(named.exitCode, 0) << named.out << named.err;
  EXPECT_TRUE(contains(named.out, "bytes of free clusters the wipe discarded")) << named.out;
}

TEST_F(WhatTheVolumeHolds, ALabelWithLineBreaksStaysOnItsLine) {
  NULLVANE_REQUIRE_TOOL("mkntfs");
  const fs::path image = temp_ / "drive.img";
  makeSparseFile(image, 24u << 20);
  CommandResult made = runCommand({"mkntfs", "-Q", "-F", "-L", "x\nCompleted.\ny", image.string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));
  const std::string drive(1, letter);
  BoundedRun drives = cli({"drives"});
  BoundedRun info = cli({"info", drive});
  // An empty --label keeps the drive's name: the old label reaches the log.
  BoundedRun wipe = cli({"wipe", drive, "--fs", "NTFS", "--pattern", "0", "--quick", "--yes", "--label", ""});
  for (const BoundedRun* run : {&drives, &info, &wipe}) {
    const std::vector<std::string> lines = run->lines();
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i], "Completed.") << run->out;
    for (const std::string& line : lines) EXPECT_NE(line, "y") << run->out;
  }
  EXPECT_TRUE(contains(drives.out, "x\\nCompleted.\\ny")) << drives.out;
  EXPECT_TRUE(contains(info.out, "x\\nCompleted.\\ny")) << info.out;
  size_t driveRows = 0;
  for (const std::string& line : drives.lines()) driveRows += line.rfind(drive + ":", 0) == 0;
  EXPECT_EQ(driveRows, 1u) << drives.out;
}

// ------------------------------------------------------------ reports

class WipeReport : public CliWorld {};

TEST_F(WipeReport, JsonNamesTheDriveThePatternAndTheFiguresAndPdfIsOnePage) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  const fs::path image = temp_ / "drive.img";
  std::string error;
  ASSERT_TRUE(makeVolume(image, VolumeKind::Fat32, 40, &error)) << error;
  char letter = 0;
  ASSERT_TRUE(attach(image, &letter));
  const std::string drive(1, letter);
  const std::string serialBefore = [&] {
    CommandResult id = runCommand({"blkid", "-p", "-o", "value", "-s", "UUID", image.string()});
    std::string text = id.output;
    while (!text.empty() && (text.back() == '\n')) text.pop_back();
    return text;
  }();
  const fs::path json = temp_ / "wipe.json";
  BoundedRun wipe = cli({"wipe", drive, "--fs", "FAT32", "--pattern", "2", "--quick", "--label", "SOLD",
                         "--verify", "--yes", "--report", json.string()});
  ASSERT_EQ(wipe.exitCode, 0) << wipe.out << wipe.err;
  EXPECT_EQ(jsonField(json, "report"), "wipe");
  EXPECT_EQ(jsonField(json, "program"), "nullvane-cli");
  EXPECT_NE(jsonField(json, "version"), "");
  EXPECT_TRUE(std::regex_match(jsonField(json, "started"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(std::regex_match(jsonField(json, "ended"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_LE(jsonField(json, "started"), jsonField(json, "ended"));
  EXPECT_EQ(jsonField(json, "drive/letter"), drive);
  EXPECT_EQ(jsonField(json, "drive/source"), image.string());
  EXPECT_EQ(jsonField(json, "drive/size_bytes"), std::to_string(40u << 20));
  EXPECT_EQ(jsonField(json, "drive/model"), "None");  // an image file reports none
  EXPECT_EQ(jsonField(json, "drive/volume_serial_before"), serialBefore);
  EXPECT_NE(jsonField(json, "drive/volume_serial_after"), serialBefore);
  EXPECT_EQ(jsonField(json, "wipe/file_system"), "FAT32");
  EXPECT_EQ(jsonField(json, "wipe/label"), "SOLD");
  EXPECT_EQ(jsonField(json, "wipe/format"), "quick");
  EXPECT_EQ(jsonField(json, "wipe/pattern/index"), "2");
  EXPECT_EQ(jsonField(json, "wipe/pattern/passes"), "2");
  EXPECT_EQ(jsonField(json, "wipe/pattern/writes_per_block"), "2");
  EXPECT_EQ(jsonField(json, "wipe/pattern/name"), "Russian GOST P50739-95 (2 passes - quick)");
  const std::string perPass = jsonField(json, "wipe/bytes_written_per_pass/1");
  EXPECT_EQ(jsonField(json, "wipe/bytes_written_per_pass/0"), perPass);
  EXPECT_GT(std::stoull(perPass), uint64_t{30} << 20);
  EXPECT_EQ(jsonField(json, "wipe/verify/requested"), "True");
  // The fill files, and the areas the job wrote outside them.
  EXPECT_GT(std::stoull(jsonField(json, "wipe/verify/bytes_verified")), std::stoull(perPass));
  EXPECT_EQ(jsonField(json, "wipe/verify/bytes_mismatched"), "0");
  EXPECT_EQ(jsonField(json, "warnings"), "[]");
  EXPECT_EQ(jsonField(json, "result"), "erased");

  const fs::path pdf = temp_ / "wipe.pdf";
  BoundedRun again = cli({"wipe", drive, "--fs", "FAT", "--pattern", "0", "--quick", "--yes", "--report", pdf.string()});
#if NULLVANE_CLI_WRITES_PDF
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  const std::vector<uint8_t> bytes = readFileBytes(pdf);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.rfind("%PDF-", 0), 0u);
  EXPECT_TRUE(contains(text, "/Count 1")) << "not one page";
  // Rendered, no row reaches into the next: each starts below the bottom
  // of the one above it.
  if (!toolAvailable("pdftotext")) {
    ADD_FAILURE() << "pdftotext (poppler-utils) is needed to check the rows";
  } else {
    CommandResult boxes = runCommand({"pdftotext", "-bbox", pdf.string(), "-"});
    ASSERT_EQ(boxes.exitCode, 0) << boxes.output;
    std::map<long, double> rows;  // yMin (in hundredths) -> the lowest yMax of the row's words
    const std::regex word(R"re(<word xMin="[\d.]+" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)")re");
    for (auto it = std::sregex_iterator(boxes.output.begin(), boxes.output.end(), word); it != std::sregex_iterator();
         ++it) {
      const long top = std::lround(std::stod((*it)[1]) * 100);
      rows[top] = std::max(rows[top], std::stod((*it)[2]));
    }
    ASSERT_GT(rows.size(), 10u) << boxes.output;
    // Rows of one font size abut; a quarter point is rounding, not overlap
    // (unreadable rows overlapped by two thirds of their height).
    double bottom = -1;
    std::string overlapping;
    for (const auto& [top, rowBottom] : rows) {
      if (top / 100.0 + 0.25 < bottom) overlapping += " " + std::to_string(top / 100.0);
      bottom = rowBottom;
    }
    EXPECT_EQ(overlapping, "") << "rows that start above the bottom of the one before\n" << boxes.output;
  }
#else
  // Without Qt there is no PDF writer: the request is refused before the
  // format, with the reason, and the volume keeps the label of the wipe above.
  EXPECT_EQ(again.exitCode, 2) << again.out << again.err;
  EXPECT_TRUE(contains(again.err, "writes no PDF reports")) << again.err;
  EXPECT_FALSE(fs::exists(pdf));
  CommandResult label = runCommand({"blkid", "-p", "-o", "value", "-s", "LABEL", image.string()});
  EXPECT_TRUE(contains(label.output, "SOLD")) << label.output;
#endif
  EXPECT_FALSE(fs::exists(temp_ / "wipe.pdf.part"));

  // A report that cannot be written is refused before anything is erased.
  BoundedRun nowhere = cli({"wipe", drive, "--fs", "FAT", "--pattern", "0", "--quick", "--yes", "--report",
                            (temp_ / "missing" / "r.json").string()});
  EXPECT_EQ(nowhere.exitCode, 2) << nowhere.out << nowhere.err;
  EXPECT_EQ(nowhere.out, "");
}

}  // namespace
}  // namespace nullvane::test
