// Proof of erasure, end to end through nullvane-cli on image drives made by
// the test: a wipe with --verify reads its last pass back through each
// backend and says so when the medium returns other bytes or none; audit
// finds leftovers where the test put them, reports none on a wiped volume,
// and writes nothing; --report writes the facts as JSON and as a PDF.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

class VerifyThroughAMediumThatLies : public CliWorld, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyThroughAMediumThatLies, TheWarningNamesTheRangeAndTheExitStatusIsOne) {
  NULLVANE_REQUIRE_FUSE();
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  NULLVANE_REQUIRE_TOOL("ntfscat");
  const VerifyCase& c = GetParam();
  const fs::path backing = temp_ / "disk" / "drive.img";
  fs::create_directories(backing.parent_path());
  std::string error;
  ASSERT_TRUE(makeVolume(backing, c.kind, imageMiB(c.kind), &error)) << error;
  FaultFs layer(backing, temp_ / "mnt");
  ASSERT_TRUE(layer.ok()) << layer.error();
  char letter = 0;
  ASSERT_TRUE(attach(layer.image(), &letter));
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
  EXPECT_EQ(checkJobEnded(lied.lines(), letter), "");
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
  EXPECT_EQ(jsonField(report, "result"), "erased with warnings");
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
  EXPECT_EQ(jsonField(json, "wipe/pattern/name"), "Russian GOST P50739-95 (2 passes - quick)");
  const std::string perPass = jsonField(json, "wipe/bytes_written_per_pass/1");
  EXPECT_EQ(jsonField(json, "wipe/bytes_written_per_pass/0"), perPass);
  EXPECT_GT(std::stoull(perPass), uint64_t{30} << 20);
  EXPECT_EQ(jsonField(json, "wipe/verify/requested"), "True");
  EXPECT_EQ(jsonField(json, "wipe/verify/bytes_verified"), perPass);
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
