/*
 * Two tables pin down how a Linux filesystem type, together with its version or UUID, turns into
 * the name and the 32-bit volume serial that Windows would show. Rows run under their own trace
 * and use EXPECT, so one wrong mapping is named without hiding the rest.
 */
#include "platform/system/fs_names.h"

#include <gtest/gtest.h>

namespace nullvane {
namespace {

TEST(FileSystemNames, AsWindowsNamesThem) {
  // Within vfat the version decides: FAT32 keeps its number, while FAT12, FAT16 and an empty
  // version become plain FAT.
  struct Case {
    const char* type;
    const char* version;
    const char* expected;
  } cases[] = {
      {"vfat", "FAT12", "FAT"},   {"vfat", "FAT16", "FAT"},  {"vfat", "FAT32", "FAT32"}, {"vfat", "", "FAT"},
      {"msdos", "FAT16", "FAT"},  {"ntfs", "", "NTFS"},      {"ntfs3", "", "NTFS"},      {"exfat", "1.0", "exFAT"},
      {"udf", "2.01", "UDF"},     {"iso9660", "", "CDFS"},   {"ext4", "1.0", "ext4"},    {"btrfs", "", "btrfs"},
      {"tmpfs", "", "tmpfs"},     {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.version);
    EXPECT_EQ(windowsFileSystemName(c.type, c.version), c.expected);
  }
}

TEST(FileSystemNames, SerialFromUuid) {
  // Zero means no serial could be formed. An ext4 UUID gives its first eight hex digits, an NTFS
  // one its last eight.
  struct Case {
    const char* type;
    const char* uuid;
    uint32_t expected;
  } cases[] = {
      {"vfat", "C6CA-8A8F", 0xC6CA8A8Fu},
      {"vfat", "c6ca-8a8f", 0xC6CA8A8Fu},
      {"exfat", "1234-ABCD", 0x1234ABCDu},
      {"ntfs", "496F0C5E0F59C777", 0x0F59C777u},  // low half, as Windows shows it
      {"ntfs", "0F59C777", 0x0F59C777u},
      {"ext4", "5f3c1a2b-0000-4c4c-8888-123456789abc", 0x5F3C1A2Bu},
      {"vfat", "", 0},
      {"vfat", "C6CA-8A8", 0},        // too short
      {"vfat", "XYZW-1234", 0},       // not hex
      {"ntfs", "496F0C5E0F59C777FF", 0},  // longer than 64 bits
      {"ext4", "abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.uuid);
    EXPECT_EQ(volumeSerialFromUuid(c.type, c.uuid), c.expected);
  }
}

}  // namespace
}  // namespace nullvane
