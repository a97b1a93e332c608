#include "platform/core/mountinfo.h"

#include <gtest/gtest.h>

namespace nullvane {
namespace {

// In rows with valid set to false only the first three members matter, because the loop stops
// there.
struct LineCase {
  const char* what;
  const char* line;
  bool valid;
  unsigned major, minor;
  const char* root;
  const char* mountPoint;
  const char* fsType;
  const char* source;
  // True when ro is a complete option on either side of the separator: a mount with rw on a
  // superblock with ro is read-only, while errors=remount-ro alone does not count.
  bool readOnly;
};

// The number of optional fields varies, so the type and source are found by the lone dash and not
// by a fixed position. Escapes are octal: \040 is 32, a blank, and \134 is 92, a backslash. The
// empty source row has two blanks in a row, which must give an empty field instead of being
// merged.
const LineCase kLines[] = {
    {"root ext4", "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", true, 254, 0, "/", "/", "ext4", "/dev/vda",
     false},
    {"optional fields", "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue",
     true, 98, 0, "/mnt1", "/mnt/parent", "ext3", "/dev/root", false},
    {"escaped blanks", "40 28 7:0 / /media/my\\040stick\\011x rw - vfat /dev/loop0 rw", true, 7, 0, "/",
     "/media/my stick\tx", "vfat", "/dev/loop0", false},
    {"escaped backslash", "41 28 0:40 / /a\\134b rw - tmpfs tmpfs rw", true, 0, 40, "/", "/a\\b", "tmpfs", "tmpfs",
     false},
    {"fuseblk ntfs-3g", "50 28 7:3 / /tmp/x/mnt rw,relatime - fuseblk /dev/loop3 rw,user_id=0,group_id=0", true, 7, 3,
     "/", "/tmp/x/mnt", "fuseblk", "/dev/loop3", false},
    {"read-only mount", "51 28 8:1 / /ro ro,relatime - ext4 /dev/sda1 rw", true, 8, 1, "/", "/ro", "ext4", "/dev/sda1",
     true},
    {"read-only super", "52 28 8:2 / /ro2 rw - ext4 /dev/sda2 ro,errors=remount-ro", true, 8, 2, "/", "/ro2", "ext4",
     "/dev/sda2", true},
    {"'ro' only as part of a word", "53 28 8:3 / /x rw,rootcontext - ext4 /dev/sda3 errors=remount-ro", true, 8, 3, "/",
     "/x", "ext4", "/dev/sda3", false},
    {"empty source", "54 28 0:50 / /e rw - tmpfs  rw", true, 0, 50, "/", "/e", "tmpfs", "", false},
    {"bind of a subdirectory", "55 28 254:0 /var/lib/x /srv rw - ext4 /dev/vda rw", true, 254, 0, "/var/lib/x", "/srv",
     "ext4", "/dev/vda", false},
    {"CR LF ending", "56 28 0:5 / /p rw - proc proc rw\r\n", true, 0, 5, "/", "/p", "proc", "proc", false},
    {"no separator", "28 1 254:0 / / rw,relatime ext4 /dev/vda rw", false, 0, 0, "", "", "", "", false},
    {"too few fields", "28 1 254:0 / /", false, 0, 0, "", "", "", "", false},
    {"separator without type", "28 1 254:0 / / rw - ", false, 0, 0, "", "", "", "", false},
    {"bad device numbers", "28 1 254-0 / / rw - ext4 /dev/vda rw", false, 0, 0, "", "", "", "", false},
    {"non-numeric id", "x 1 254:0 / / rw - ext4 /dev/vda rw", false, 0, 0, "", "", "", "", false},
    {"empty line", "", false, 0, 0, "", "", "", "", false},
    {"garbage", "\x01\x02 binary rubbish \xff", false, 0, 0, "", "", "", "", false},
};

TEST(MountInfoLine, TableOfLines) {
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.what);
    const auto entry = parseMountInfoLine(c.line);
    ASSERT_EQ(entry.has_value(), c.valid);
    // A refused line has no entry, and reading through the empty optional would be undefined.
    if (!c.valid) continue;
    EXPECT_EQ(entry->major, c.major);
    EXPECT_EQ(entry->minor, c.minor);
    EXPECT_EQ(entry->root, c.root);
    EXPECT_EQ(entry->mountPoint, c.mountPoint);
    EXPECT_EQ(entry->fsType, c.fsType);
    EXPECT_EQ(entry->source, c.source);
    EXPECT_EQ(entry->readOnly(), c.readOnly);
  }
}

TEST(MountInfoLine, UnescapesTheFourEscapesTheKernelWritesAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\040b", "a b"},
      {"tab\\011new\\012line", "tab\tnew\nline"},
      {"back\\134slash", "back\\slash"},
      {"\\134040", "\\040"},  // an escaped backslash before digits stays a backslash and digits
      {"end\\040", "end "},
      // The kernel escapes no other character, so these are a name's own text.
      {"a\\101", "a\\101"},
      {"a\\000b", "a\\000b"},
      {"a\\377", "a\\377"},
      {"a\\04", "a\\04"},
      {"a\\999", "a\\999"},
      {"end\\", "end\\"},
  };
  for (const auto& [field, text] : cases) EXPECT_EQ(unescapeMountField(field), text) << field;
}

TEST(MountInfoText, SkipsBrokenLinesAndFindsTheTopMount) {
  const std::string text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "this line is broken\n"
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "60 28 0:60 / /data rw - tmpfs tmpfs rw,size=4096k\n"
      "61 60 8:17 / /data rw - vfat /dev/sdb1 rw\n";
  const auto mounts = parseMountInfo(text);
  // Five lines went in and the broken one is left out without spoiling its neighbours.
  ASSERT_EQ(mounts.size(), 4u);
  // Mounts 60 and 61 both sit at /data, so returning the first match would wrongly give the tmpfs.
  const MountEntry* data = topMountAt(mounts, "/data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->fsType, "vfat");  // mounted over the tmpfs, so it is what one sees
  EXPECT_EQ(topMountAt(mounts, "/nowhere"), nullptr);
  ASSERT_NE(topMountAt(mounts, "/"), nullptr);
  EXPECT_EQ(topMountAt(mounts, "/")->source, "/dev/vda");
}

TEST(MountInfoText, UnreadableTableIsAnErrorNotACrash) {
  std::string error;
  // The empty optional sets a failed read apart from a table without mounts, and the error has to
  // name the path.
  EXPECT_FALSE(readMountInfo("/nonexistent/mountinfo", &error).has_value());
  EXPECT_NE(error.find("/nonexistent/mountinfo"), std::string::npos) << error;
}

TEST(MountInfoText, ReadsThisProcessTable) {
  std::string error;
  const auto mounts = readMountInfo("/proc/self/mountinfo", &error);
  ASSERT_TRUE(mounts.has_value()) << error;
  // This is the live table of whatever machine runs the test, so only a root mount is expected of
  // it.
  EXPECT_NE(topMountAt(*mounts, "/"), nullptr);
}

}  // namespace
}  // namespace nullvane
