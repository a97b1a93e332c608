#pragma once
// The mount table of this process, as the kernel writes it to
// /proc/self/mountinfo. One line per mount:
//
//   36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//   (1)(2) (3)   (4)    (5)         (6)       (7)   (8) (9)    (10)       (11)
//
// mount id, parent id, major:minor, root inside the file system, mount point,
// per-mount options, optional fields ended by "-", type, source, super options.
// Blanks, tabs, newlines and backslashes in paths are written as \040, \011,
// \012 and \134.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nullvane {

struct MountEntry {
  int mountId = 0;
  int parentId = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;        // the directory of the file system that is mounted ("/" for all of it)
  std::string mountPoint;  // unescaped
  std::string options;     // per-mount options ("rw,relatime")
  std::string fsType;      // "ext4", "fuseblk", "tmpfs"
  std::string source;      // "/dev/sda1", "tmpfs"; may be empty
  std::string superOptions;

  // Read-only for writers: either the mount or its file system says "ro".
  bool readOnly() const;
};

// Decodes the octal escapes the kernel writes for awkward characters.
std::string unescapeMountField(std::string_view field);

// nullopt for a line that does not have the shape above.
std::optional<MountEntry> parseMountInfoLine(std::string_view line);

// Every well-formed line of `text`, in order; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Reads and parses the table; nullopt with `error` set when it cannot be read.
std::optional<std::vector<MountEntry>> readMountInfo(const std::string& path, std::string* error);

// The mount that makes `path` visible: the last entry whose mount point is
// exactly `path` (later mounts cover earlier ones). nullptr when none.
const MountEntry* topMountAt(const std::vector<MountEntry>& mounts, const std::string& path);

}  // namespace nullvane
