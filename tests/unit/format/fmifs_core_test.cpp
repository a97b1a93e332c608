// The format library's parts that need no device: the tool-output decoder,
// the per-file-system label rules and tool arguments, the mount-table
// queries, running a tool, and the refusals FormatEx makes before it opens
// anything.

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fmifs/file_systems.h"
#include "platform/fmifs/format_volume.h"
#include "platform/fmifs/mount_table.h"
#include "platform/fmifs/tool_lines.h"
#include "platform/fmifs/tool_process.h"
#include "tests/support/test_support.h"

namespace nullvane::fmifs {
namespace {

// Feeds all chunks to one decoder, so text held back from one read is completed by the next, and
// finish delivers a last line without a newline. Each event becomes one string, "P42" or "Ltext",
// which lets a single comparison check kind, content and order together.
std::vector<std::string> decode(const std::vector<std::string>& chunks) {
  OutputDecoder decoder;
  std::vector<ToolEvent> events;
  for (const auto& c : chunks) decoder.feed(c, events);
  decoder.finish(events);
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e.kind == ToolEvent::Kind::Percent ? "P" + std::to_string(e.percent) : "L" + e.text);
  }
  return out;
}

struct DecodeCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};
// Makes a failing case print its short name instead of a dump of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }


class OutputDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(OutputDecoderTest, LinesAndPercentages) { EXPECT_EQ(decode(GetParam().chunks), GetParam().expected); }

// Four backspaces take back "  0%" and the next figure is written in its place, so the finished
// line shows the last figure alone. In the split sample 42% is printed twice but reported once.
// "Disk use 100% checked" shows that a percent sign by itself does not make a progress event. Tabs
// and escape characters turn into spaces.
INSTANTIATE_TEST_SUITE_P(
    Samples, OutputDecoderTest,
    ::testing::Values(
        DecodeCase{"plain_lines",
                   {"mkfs.fat 4.2 (2021-01-31)\nmkfs.fat: Warning: lowercase labels\n"},
                   {"Lmkfs.fat 4.2 (2021-01-31)", "Lmkfs.fat: Warning: lowercase labels"}},
        DecodeCase{"crlf_and_blank_lines", {"one\r\n\r\n  \ntwo\rthree"}, {"Lone", "Ltwo", "Lthree"}},
        // mkntfs, when it zeroes the device itself, rewrites its percentage in place.
        DecodeCase{"mkntfs_zeroing",
                   {"Initializing device with zeroes:   0%\b\b\b\b  1%\b\b\b\b 50%\b\b\b\b100% - Done.\n"},
                   {"P0", "P1", "P50", "P100", "LInitializing device with zeroes: 100% - Done."}},
        DecodeCase{"percentages_split_across_reads",
                   {"Initializing device with zeroes:   0", "%\b\b", "\b\b 4", "2%\b\b\b\b 4", "2%\b\b\b\b 43% - Done.\n"},
                   {"P0", "P42", "P43", "LInitializing device with zeroes:  43% - Done."}},
        DecodeCase{"percent_in_ordinary_text", {"Disk use 100% checked\n"}, {"LDisk use 100% checked"}},
        DecodeCase{"control_characters_inside", {"a\tb\x1b[0mc\n"}, {"La b [0mc"}},
        DecodeCase{"no_final_newline", {"last words"}, {"Llast words"}}),
    [](const auto& param) { return std::string(param.param.name); });

// Output without a newline must not pile up in memory without limit. 10000 characters come out as
// 4096, 4096 and 1808.
TEST(OutputDecoderTest, AnEndlessLineIsCutIntoPieces) {
  auto events = decode({std::string(10000, 'x')});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].size(), 4097u);  // "L" and 4096 characters
}

struct LabelCase {
  const char* fs;
  std::string label;
  bool accepted;
  std::string toolLabel;   // when accepted
  std::string whyContains;  // when refused
};

// Labels may hold line breaks or bytes that are not ASCII, so they pass through printableLabel
// before reaching the test log.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.fs << " \"" << printableLabel(c.label) << "\""; }

class LabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTest, WhatEachFileSystemTakes) {
  const auto& c = GetParam();
  const FileSystemTool* tool = fileSystemTool(c.fs);
  ASSERT_NE(tool, nullptr);
  std::string why;
  auto label = tool->toolLabel(c.label, &why);
  // Stops on a mismatch, because the branch below reads the label and an empty optional has none.
  ASSERT_EQ(label.has_value(), c.accepted) << why;
  if (c.accepted) {
    EXPECT_EQ(*label, c.toolLabel);
  } else {
    EXPECT_NE(why.find(c.whyContains), std::string::npos) << why;
    // The refused label may itself contain a newline, and the reason must not carry it along.
    EXPECT_EQ(why.find('\n'), std::string::npos) << "a message is one line";
  }
}

// FAT labels are turned to upper case, end at 11 characters and exclude a set of punctuation; NTFS
// keeps the case and takes 32. The limits are tested at 11/12 and 32/33. Quotes, backticks and
// dollar signs come through unchanged wherever the file system permits them, as they are plain
// text here and not shell input.
INSTANTIATE_TEST_SUITE_P(
    Labels, LabelTest,
    ::testing::Values(LabelCase{"FAT", "BLANK DISK", true, "BLANK DISK", ""},
                      LabelCase{"FAT32", "blank disk", true, "BLANK DISK", ""},
                      LabelCase{"FAT", "", true, "", ""},
                      LabelCase{"FAT", "ABCDEFGHIJK", true, "ABCDEFGHIJK", ""},
                      LabelCase{"FAT", "ABCDEFGHIJKL", false, "", "at most 11 characters"},
                      LabelCase{"FAT", "$(REBOOT)", true, "$(REBOOT)", ""},
                      LabelCase{"FAT", "IT'S `X` &", true, "IT'S `X` &", ""},
                      LabelCase{"FAT", "A\"B", false, "", "FAT volume labels cannot hold"},
                      LabelCase{"FAT", "A;B", false, "", "contains ';'"},
                      LabelCase{"FAT", "A|B", false, "", "contains '|'"},
                      LabelCase{"FAT", "A*B", false, "", "contains '*'"},
                      LabelCase{"FAT32", "A\nB", false, "", "control characters"},
                      LabelCase{"FAT", "DISQU\xc3\x89", false, "", "other than ASCII"},
                      LabelCase{"NTFS", "Blank Disk", true, "Blank Disk", ""},
                      LabelCase{"NTFS", "`rm -rf ~`; echo \"$HOME\" | a", true, "`rm -rf ~`; echo \"$HOME\" | a", ""},
                      LabelCase{"NTFS", std::string(32, 'N'), true, std::string(32, 'N'), ""},
                      LabelCase{"NTFS", std::string(33, 'N'), false, "", "at most 32 characters"},
                      LabelCase{"NTFS", "A\rB", false, "", "control characters"},
                      LabelCase{"NTFS", "caf\xc3\xa9", false, "", "other than ASCII"}));

TEST(FileSystemToolTest, OnlyTheThreeServiceNamesExist) {
  EXPECT_NE(fileSystemTool("NTFS"), nullptr);
  EXPECT_NE(fileSystemTool("FAT"), nullptr);
  EXPECT_NE(fileSystemTool("FAT32"), nullptr);
  // The lookup is exact: lower case and "FAT16" find nothing, although FAT16 is a type that "FAT"
  // can produce.
  for (const char* other : {"ntfs", "fat", "FAT16", "exFAT", "ext4", ""}) EXPECT_EQ(fileSystemTool(other), nullptr) << other;
  EXPECT_EQ(fileSystemTool("FAT")->package(), "dosfstools");
  EXPECT_EQ(fileSystemTool("NTFS")->package(), "ntfs-3g");
  EXPECT_EQ(fileSystemTool("NTFS")->checkProgram(), "ntfsfix");
  EXPECT_EQ(fileSystemTool("FAT32")->checkProgram(), "fsck.fat");
}

struct ArgsCase {
  const char* name;
  const char* fs;
  MkfsTarget target;
  std::string label;
  uint32_t cluster;
  std::vector<std::string> expected;  // empty: refused
  std::string version;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }


class MkfsArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(MkfsArgsTest, ArgumentVector) {
  const auto& c = GetParam();
  const FileSystemTool* tool = fileSystemTool(c.fs);
  std::string why;
  auto args = tool->mkfsArgs(c.target, c.label, c.cluster, &why);
  // An empty expected vector stands for a refusal. The reason then has to name either the cluster
  // size or a volume too small for FAT32.
  if (c.expected.empty()) {
    EXPECT_FALSE(args.has_value());
    EXPECT_TRUE(why.find("cluster size") != std::string::npos || why.find("too small for FAT32") != std::string::npos)
        << why;
    return;
  }
  ASSERT_TRUE(args.has_value()) << why;
  // The whole vector is compared, so the order of the arguments counts too; the device or image
  // path comes last.
  EXPECT_EQ(*args, c.expected);
  EXPECT_EQ(tool->expectedVersion(c.target, c.cluster), c.version);
}

// Being 64 bits wide, it keeps products such as 1024 * MiB from being computed in a narrower type.
constexpr uint64_t MiB = 1024 * 1024;

// The fourth target field forces FAT12 whatever the size; the fifth, set in one NTFS case, adds
// the explicit sector size and geometry arguments. An empty label drops the label option
// altogether. For FAT the cluster size is passed in sectors, so 4096 becomes 8 with 512-byte
// sectors and 1 with 4096-byte ones. 256 MiB in 4096-byte clusters makes at most 65536, and the
// tables push that below the 65525 FAT32 needs. mkntfs takes the cluster size in bytes.
INSTANTIATE_TEST_SUITE_P(
    Tools, MkfsArgsTest,
    ::testing::Values(
        ArgsCase{"floppy", "FAT", {"/img/a.img", 1474560, 512, true}, "BLANK DISK", 0,
                 {"-F", "12", "-n", "BLANK DISK", "/img/a.img"}, "FAT12"},
        ArgsCase{"floppy_media_on_a_big_volume", "FAT", {"/img/a.img", 64 * MiB, 512, true}, "", 0,
                 {"-F", "12", "/img/a.img"}, "FAT12"},
        ArgsCase{"fat16", "FAT", {"/dev/loop3", 64 * MiB, 512, false}, "BLANK DISK", 0,
                 {"-F", "16", "-n", "BLANK DISK", "/dev/loop3"}, "FAT16"},
        ArgsCase{"too_small_for_fat16", "FAT", {"/img/s", 8 * MiB, 512, false}, "", 0,
                 {"-F", "12", "/img/s"}, "FAT12"},
        ArgsCase{"just_big_enough_for_fat16", "FAT", {"/img/s", 4085 * 2048 + 128 * 1024, 512, false}, "", 0,
                 {"-F", "16", "/img/s"}, "FAT16"},
        ArgsCase{"fat16_with_cluster", "FAT", {"/img/s", 64 * MiB, 512, false}, "", 4096,
                 {"-F", "16", "-S", "512", "-s", "8", "/img/s"}, "FAT16"},
        ArgsCase{"small_clusters_keep_fat16", "FAT", {"/img/s", 4 * MiB, 512, false}, "", 512,
                 {"-F", "16", "-S", "512", "-s", "1", "/img/s"}, "FAT16"},
        ArgsCase{"fat32_too_small", "FAT32", {"/img/b", 32 * MiB, 512, false}, "", 0, {}, ""},
        ArgsCase{"fat32_clusters_too_big", "FAT32", {"/img/b", 256 * MiB, 512, false}, "", 4096, {}, ""},
        ArgsCase{"fat32_smallest", "FAT32", {"/img/b", 33 * MiB, 512, false}, "", 0, {"-F", "32", "/img/b"}, "FAT32"},
        ArgsCase{"fat32", "FAT32", {"/img/b", 256 * MiB, 512, false}, "BLANK DISK", 0,
                 {"-F", "32", "-n", "BLANK DISK", "/img/b"}, "FAT32"},
        ArgsCase{"fat32_4k_sectors", "FAT32", {"/dev/sdx1", 1024 * MiB, 4096, false}, "", 4096,
                 {"-F", "32", "-S", "4096", "-s", "1", "/dev/sdx1"}, "FAT32"},
        ArgsCase{"fat_cluster_below_sector", "FAT32", {"/dev/sdx1", 256 * MiB, 4096, false}, "", 512, {}, ""},
        ArgsCase{"ntfs_device", "NTFS", {"/dev/loop3", 256 * MiB, 512, false}, "BLANK DISK", 0,
                 {"-Q", "-F", "-L", "BLANK DISK", "/dev/loop3"}, ""},
        ArgsCase{"ntfs_image_no_label_cluster", "NTFS", {"/img/n", 256 * MiB, 512, false, true}, "", 8192,
                 {"-Q", "-F", "-s", "512", "-p", "0", "-H", "0", "-S", "0", "-c", "8192", "/img/n"}, ""},
        ArgsCase{"ntfs_cluster_not_power_of_two", "NTFS", {"/img/n", 256 * MiB, 512, false}, "", 3000, {}, ""}),
    [](const auto& param) { return std::string(param.param.name); });

// The estimate takes the reserved sectors and both tables off the total. For 33 MiB that is 67584
// - 32 - 2 * 520 = 66512 clusters of one sector.
TEST(Fat32EstimateTest, MatchesWhatMkfsFatMakes) {
  // Cluster counts mkfs.fat 4.2 gave these sizes (boot sectors read back).
  EXPECT_EQ(fat32ClusterEstimate({"/x", 33 * MiB, 512, false}, 0), 66512u);
  EXPECT_EQ(fat32ClusterEstimate({"/x", 64 * MiB, 512, false}, 0), 129022u);
  // 65525 is the smallest count that makes a volume FAT32, so 32 MiB falls short and 33 MiB is
  // enough.
  EXPECT_LT(fat32ClusterEstimate({"/x", 32 * MiB, 512, false}, 0), 65525u);
  // 1 MiB is 16 clusters of 64 KiB. The reserved sectors and tables cut into one of them, and the
  // partial cluster does not count.
  EXPECT_EQ(fat32ClusterEstimate({"/x", 1 * MiB, 512, false}, 65536), 15u);
  // 8192 bytes are 16 sectors, fewer than the reserved area takes. The unsigned subtraction must
  // not wrap round to a huge count.
  EXPECT_EQ(fat32ClusterEstimate({"/x", 8192, 512, false}, 0), 0u) << "not even room for the FATs";
}

// A boot sector of the given geometry.
void bootSector(uint8_t (&b)[512], uint32_t total, uint8_t perCluster, uint16_t reserved, uint16_t rootEntries,
                uint16_t fat16Size, uint32_t fat32Size) {
  // b is a reference to the array, not a pointer, so sizeof gives the full 512 bytes.
  std::memset(b, 0, sizeof b);
  b[11] = 0x00;
  b[12] = 0x02;  // 512 bytes per sector
  b[13] = perCluster;
  b[14] = static_cast<uint8_t>(reserved);
  b[15] = static_cast<uint8_t>(reserved >> 8);
  b[16] = 2;
  b[17] = static_cast<uint8_t>(rootEntries);
  b[18] = static_cast<uint8_t>(rootEntries >> 8);
  b[22] = static_cast<uint8_t>(fat16Size);
  b[23] = static_cast<uint8_t>(fat16Size >> 8);
  // The total goes to the 32-bit field at 32 for small volumes too, and the 16-bit count at 19
  // stays zero. The FAT32 table size lands at 36, and callers building FAT12/16 pass 0 for it.
  for (int i = 0; i < 4; ++i) {
    b[32 + i] = static_cast<uint8_t>(total >> (8 * i));
    b[36 + i] = static_cast<uint8_t>(fat32Size >> (8 * i));
  }
  b[510] = 0x55;
  b[511] = 0xAA;
}

TEST(FatGeometryTest, TheClusterCountDecidesTheType) {
  uint8_t b[512];
  // 32 MiB with a FAT32 layout and one sector per cluster: too few clusters.
  bootSector(b, 65536, 1, 32, 0, 0, 504);
  auto g = fatGeometry(b);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->fat32Layout);
  // 65536 - 32 - 1008 = 64496 clusters, below 65525. The fields are laid out as FAT32 and yet the
  // count makes it FAT16, so layout and version have to be reported separately.
  EXPECT_EQ(g->clusters, 65536u - 32 - 2 * 504);
  EXPECT_EQ(g->version(), "FAT16");
  // 64 MiB FAT16 with 2 KiB clusters.
  bootSector(b, 131072, 4, 4, 512, 128, 0);
  g = fatGeometry(b);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->fat32Layout);
  // The data area is 131072 - 4 - 256 - 32 = 130780 sectors, or 32695 clusters of four, well
  // inside the FAT16 range.
  EXPECT_EQ(g->version(), "FAT16");
  // A floppy.
  bootSector(b, 2880, 1, 1, 224, 9, 0);
  // 224 root entries fill 14 sectors, so 2880 - 1 - 18 - 14 = 2847 clusters remain, fewer than the
  // 4085 where FAT16 begins.
  EXPECT_EQ(fatGeometry(b)->version(), "FAT12");
  // No signature, or nonsense fields: no FAT.
  b[510] = 0;
  EXPECT_FALSE(fatGeometry(b).has_value());
  bootSector(b, 2880, 3, 1, 224, 9, 0);
  // Three sectors per cluster is not a power of two. bootSector has written the signature again,
  // so this field is the one left to refuse.
  EXPECT_FALSE(fatGeometry(b).has_value());
}

TEST(FatBitsTest, TheFat16BoundaryFollowsTheClusterSize) {
  MkfsTarget t{"/x", 0, 512, false};
  // One byte below 8497152, which is 4085 clusters of 2048 bytes plus 128 KiB. The next step adds
  // that byte and the answer changes.
  t.sizeBytes = 4085 * 2048 + 128 * 1024 - 1;
  EXPECT_EQ(fatBitsFor(t, 0), 12);
  t.sizeBytes += 1;
  EXPECT_EQ(fatBitsFor(t, 0), 16);
  // 4314112 bytes are just enough for 4085 clusters of 1024 bytes plus the 128 KiB. The same size
  // counted in 2048-byte clusters gives about half as many, so the answer is FAT12.
  t.sizeBytes = 4085ull * 1024 + 128 * 1024;
  EXPECT_EQ(fatBitsFor(t, 1024), 16);
  EXPECT_EQ(fatBitsFor(t, 2048), 12);
}

TEST(MountTableTest, MountsOfADeviceAndWhatIsMountedInsideThem) {
  // In this format a space inside a path is written as \040 and must be decoded before paths are
  // compared. The first two numbers are the mount's own id and its parent's: 47 sits on 46, which
  // is /dev/loop0.
  const std::string text =
      "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "46 22 7:0 / /tmp/my\\040disk rw,relatime - fuseblk /dev/loop0 rw,user_id=0,group_id=0,allow_other\n"
      "47 46 0:50 / /tmp/my\\040disk/inner rw - tmpfs tmpfs rw\n"
      "48 22 7:1 / /mnt/b ro,nosuid - vfat /dev/loop1 ro,fmask=0022\n";
  auto table = parseMountInfo(text);
  ASSERT_EQ(table.size(), 4u);
  auto loop0 = mountsOfDevice(table, makedev(7, 0));
  ASSERT_EQ(loop0.size(), 1u);
  EXPECT_EQ(loop0[0].mountPoint, "/tmp/my disk");
  auto inner = mountsBelow(table, loop0[0]);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].mountPoint, "/tmp/my disk/inner");
  // The second loop device has nothing mounted inside it, and mounts elsewhere must not be
  // counted.
  EXPECT_TRUE(mountsBelow(table, mountsOfDevice(table, makedev(7, 1))[0]).empty());
  EXPECT_TRUE(mountsOfDevice(table, makedev(7, 2)).empty());
  // The empty piece between two commas is dropped.
  EXPECT_EQ(splitOptions("rw,,user_id=0,allow_other"), (std::vector<std::string>{"rw", "user_id=0", "allow_other"}));
}

TEST(RunToolTest, EventsExitStatusAndAStop) {
  std::vector<std::string> seen;
  // The doubled percent signs and backslashes are for printf itself, which turns them into a plain
  // % and real backspaces. The tool thereby rewrites its progress in place the way mkntfs does.
  ToolRun printed = runTool("/usr/bin/printf", {"zeroes:   0%%\\b\\b\\b\\b 99%% - Done.\\nsecond\\n"},
                            [&](const ToolEvent& e) {
                              // Percentages and lines go into one list, which shows that progress
                              // arrives ahead of the line it belongs to.
                              seen.push_back(e.kind == ToolEvent::Kind::Percent ? std::to_string(e.percent) : e.text);
                              return true;
                            });
  ASSERT_TRUE(printed.started) << printed.startError;
  EXPECT_EQ(printed.exitStatus, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "99", "zeroes:  99% - Done.", "second"}));

  // A tool that runs and fails counts as started; its failure shows in the exit status alone.
  ToolRun failed = runTool("/bin/false", {}, [](const ToolEvent&) { return true; });
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(failed.exitStatus, 1);

  int lines = 0;
  // The tool never ends by itself, so this returns only if a false from the callback really stops
  // it. That happens on the third line.
  ToolRun stopped = runTool("/usr/bin/yes", {"stop me"}, [&](const ToolEvent&) { return ++lines < 3; });
  EXPECT_TRUE(stopped.stopped);
  // A tool ended by a signal is reported the way a shell does it: 128 plus the signal number.
  EXPECT_EQ(stopped.exitStatus, 128 + SIGTERM);

  // A program that cannot be started is told apart from one that fails: started is false and
  // startError says why.
  ToolRun missing = runTool("/nonexistent/mkfs.fat", {}, [](const ToolEvent&) { return true; });
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.startError.empty());
}

TEST(RunToolTest, TheToolSeesOnlyLcAllCAndAFixedPath) {
  // Both variables are set in the test's own environment, so they would show up in the output
  // below if the tool inherited it.
  nullvane::test::ScopedEnv lang("LANG", "de_DE.UTF-8");
  nullvane::test::ScopedEnv path("PATH", "/tmp/evil");
  std::vector<std::string> lines;
  runTool("/usr/bin/env", {}, [&](const ToolEvent& e) {
    lines.push_back(e.text);
    return true;
  });
  // env prints in no promised order, so the lines are sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  // LC_ALL=C keeps the tools' messages untranslated, which matters because plainToolLine
  // recognises them by their English wording.
  EXPECT_EQ(lines, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
}

TEST(FindToolTest, LooksOnlyInTheGivenDirectoriesAndNeverAtAPath) {
  nullvane::test::TempDir dir;
  // The directory is empty, so a shell found elsewhere on the machine must not be returned.
  EXPECT_EQ(findTool("sh", {dir.path().string()}), "");
  // A name with a slash finds nothing even where the file exists; otherwise it could lead out of
  // the given directories.
  EXPECT_EQ(findTool("/bin/sh", {"/bin", "/usr/bin"}), "");
  EXPECT_EQ(findTool("../bin/sh", {"/usr/bin"}), "");
  // The directories are tried in turn, so a miss in the first one does not end the search.
  EXPECT_NE(findTool("sh", {dir.path().string(), "/bin", "/usr/bin"}), "");
}

// The callbacks FormatEx sent, as text.
std::vector<std::string>& sent() {
  static std::vector<std::string> s;
  return s;
}

uint8_t record(uint32_t command, uint32_t, void* data) {
  std::string entry = std::to_string(command);
  // An entry is the command number, followed by the text for an output message or by ":ok" or
  // ":failed" for the completion. The data pointer is checked first, so a callback without data is
  // logged as a bare number.
  if (command == FMIFS_OUTPUT && data) entry += ":" + std::string(static_cast<FmifsTextOutput*>(data)->Output);
  if (command == FMIFS_DONE && data) entry += *static_cast<uint8_t*>(data) ? ":ok" : ":failed";
  sent().push_back(entry);
  return 1;
}

struct RefusalCase {
  const char* name;
  const char* root;
  uint32_t media;
  const char* fs;
  const char* label;
  bool toolsInstalled;
  std::optional<DriveInfo> drive;
  std::vector<std::string> expected;
  bool looksUpDrive;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


DriveInfo driveAt(std::string source, bool system = false) {
  DriveInfo d;
  d.letter = 'E';
  d.source = std::move(source);
  d.systemVolume = system;
  return d;
}

class FormatRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FormatRefusalTest, EndsWithOneFailedCompletionAndTouchesNothing) {
  const auto& c = GetParam();
  // Cases that get past the tool lookup need the real programs, since a missing tool would be
  // refused before the drive is looked at.
  if (c.toolsInstalled) {
    NULLVANE_REQUIRE_TOOL("mkfs.fat");
    NULLVANE_REQUIRE_TOOL("mkntfs");
  }
  nullvane::test::TempDir empty;
  sent().clear();
  int lookups = 0;
  FmifsEnvironment env;
  // An empty directory makes the tools look missing even on a machine that has them installed.
  env.toolDirs = c.toolsInstalled ? systemToolDirs() : std::vector<std::string>{empty.path().string()};
  const std::optional<DriveInfo> drive = c.drive;
  env.findDrive = [&](const std::string&) {
    // Counting the lookups shows how far the call got: a refusal for the root, file system, media,
    // label or tool must come before anyone asks for the drive.
    ++lookups;
    return drive;
  };
  formatVolume(c.root, c.media, c.fs, c.label, 0, 0, &record, env);
  // The lists must match exactly, so a second completion, or a message after it, would fail the
  // case.
  EXPECT_EQ(sent(), c.expected);
  EXPECT_EQ(lookups, c.looksUpDrive ? 1 : 0);
}

// 14 introduces the message and 11 the completion. A null root is reported like an empty one. "Q:"
// without a backslash passes as a root, since the answer is that no such drive exists. The newline
// in a refused label appears as a question mark, which keeps the message on one line. A relative
// source such as disk.img counts as nothing behind the drive.
INSTANTIATE_TEST_SUITE_P(
    Refusals, FormatRefusalTest,
    ::testing::Values(
        RefusalCase{"empty_root", "", 12, "FAT", "L", true, std::nullopt,
                    {"14:\"\" is not a drive root such as E:\\", "11:failed"}, false},
        RefusalCase{"null_root", nullptr, 12, "FAT", "L", true, std::nullopt,
                    {"14:\"\" is not a drive root such as E:\\", "11:failed"}, false},
        RefusalCase{"lower_case_root", "e:\\", 12, "FAT", "L", true, std::nullopt,
                    {"14:\"e:\\\" is not a drive root such as E:\\", "11:failed"}, false},
        RefusalCase{"path_below_root", "E:\\DIR", 12, "FAT", "L", true, std::nullopt,
                    {"14:\"E:\\DIR\" is not a drive root such as E:\\", "11:failed"}, false},
        RefusalCase{"digit_root", "1:\\", 12, "FAT", "L", true, std::nullopt,
                    {"14:\"1:\\\" is not a drive root such as E:\\", "11:failed"}, false},
        RefusalCase{"unknown_file_system", "E:\\", 12, "ext4", "L", true, std::nullopt,
                    {"14:The file system \"ext4\" cannot be created; NTFS, FAT and FAT32 can", "11:failed"}, false},
        RefusalCase{"unknown_media", "E:\\", 3, "FAT", "L", true, std::nullopt,
                    {"14:Unknown media code 3 for E:\\", "11:failed"}, false},
        RefusalCase{"forbidden_label", "E:\\", 12, "FAT", "A\"B", true, std::nullopt,
                    {"14:The volume label \"A\"B\" contains '\"'; FAT volume labels cannot hold any of *?.,;:/\\|+=<>[]\"",
                     "11:failed"},
                    false},
        RefusalCase{"newline_label", "E:\\", 12, "NTFS", "A\nB", true, std::nullopt,
                    {"14:The volume label \"A?B\" contains control characters, which a volume label cannot hold",
                     "11:failed"},
                    false},
        RefusalCase{"missing_mkfs_fat", "E:\\", 12, "FAT32", "L", false, std::nullopt,
                    {"14:mkfs.fat is not installed; install the Debian package dosfstools", "11:failed"}, false},
        RefusalCase{"missing_mkntfs", "E:\\", 12, "NTFS", "L", false, std::nullopt,
                    {"14:mkntfs is not installed; install the Debian package ntfs-3g", "11:failed"}, false},
        RefusalCase{"no_drive", "Q:", 12, "NTFS", "L", true, std::nullopt,
                    {"14:There is no drive Q:", "11:failed"}, true},
        RefusalCase{"system_volume", "C:\\", 12, "NTFS", "L", true, driveAt("/dev/vda", true),
                    {"14:C:\\ holds the running system and cannot be formatted", "11:failed"}, true},
        RefusalCase{"relative_source", "E:\\", 12, "NTFS", "L", true, driveAt("disk.img"),
                    {"14:E:\\ has no device or image file behind it", "11:failed"}, true}),
    [](const auto& param) { return std::string(param.param.name); });

// The temporary directory is a full path, so it gets past the check that stops "disk.img" above
// and is refused later, when the file's type is examined.
TEST(FormatRefusalTest, ADirectoryIsNoVolume) {
  NULLVANE_REQUIRE_TOOL("mkntfs");
  nullvane::test::TempDir dir;
  sent().clear();
  FmifsEnvironment env;
  env.toolDirs = systemToolDirs();
  env.findDrive = [&](const std::string&) { return std::optional<DriveInfo>(driveAt(dir.path().string())); };
  formatVolume("E:\\", 12, "NTFS", "L", 0, 0, &record, env);
  // Stops here on a wrong count, because the next lines index both entries.
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_NE(sent()[0].find("is neither a block device nor an image file"), std::string::npos) << sent()[0];
  EXPECT_EQ(sent()[1], "11:failed");
}

}  // namespace
}  // namespace nullvane::fmifs

// What the tools print and what the user reads of it (nullopt: nothing).
TEST(ToolLines, TheToolsChatterBecomesPlainWordsOrNothing) {
  // An absent value means that the line is not shown at all, which differs from showing an empty
  // one. The "mkfs.fat:" prefix does not decide it: the lowercase warning is dropped, while
  // "unable to open" is kept word for word. Text that matches no known chatter has to pass
  // unchanged, or a failure would be lost.
  const struct {
    const char* printed;
    std::optional<std::string> shown;
  } cases[] = {
      {"stick.img is not a block device.", std::nullopt},
      {"mkntfs forced anyway.", std::nullopt},
      {"The sector size was not specified for stick.img and it could not be obtained automatically.  It has "
       "been set to 512 bytes.",
       std::nullopt},
      {"To boot from a device, Windows needs the 'partition start sector', the 'sectors per track' and the "
       "'number of heads' to be set.",
       std::nullopt},
      {"Windows will not be able to boot from this device.", std::nullopt},
      {"Cluster size has been automatically set to 4096 bytes.", "Cluster size: 4096 bytes"},
      {"Creating NTFS volume structures.", "Writing the NTFS file system"},
      {"mkntfs completed successfully. Have a nice day.", "The NTFS file system is written"},
      {"mkfs.fat 4.2 (2021-01-31)", std::nullopt},
      {"mkfs.fat: Warning: lowercase labels might not work properly on some systems", std::nullopt},
      {"WARNING: Number of clusters for 32 bit FAT is less then suggested minimum.",
       "The volume is small for FAT32: some systems may not read it"},
      {"  ", std::nullopt},
      // A failure keeps the tool's words: they are what there is to know.
      {"Error opening partition device: Permission denied", "Error opening partition device: Permission denied"},
      {"mkfs.fat: unable to open /dev/sdz: No such file or directory",
       "mkfs.fat: unable to open /dev/sdz: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(nullvane::fmifs::plainToolLine(c.printed), c.shown) << c.printed;
}
