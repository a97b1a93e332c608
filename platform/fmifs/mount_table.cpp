/*
 * Reads the process's mount table, picks entries out of it by device or parent, and takes mounts
 * away and puts them back. A MountEntry read before the unmount is the only record of how the
 * volume was mounted, so a caller has to keep it until remountEntry has run. remountEntry turns
 * the entry's option text back into mount(2) flags and data, or into -o words for ntfs-3g,
 * depending on whether the old mount was a FUSE one and whether the probed file system type has
 * changed.
 */
#include "platform/fmifs/mount_table.h"

#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "platform/fmifs/tool_process.h"
#include "platform/core/errno_text.h"

namespace nullvane::fmifs {

std::optional<std::vector<MountEntry>> readMountTable(std::string* error) {
  return readMountInfo("/proc/self/mountinfo", error);
}

dev_t deviceOf(const MountEntry& mount) { return makedev(mount.major, mount.minor); }

std::vector<MountEntry> mountsOfDevice(const std::vector<MountEntry>& table, dev_t device) {
  std::vector<MountEntry> found;
  for (const auto& e : table) {
    if (deviceOf(e) == device) found.push_back(e);
  }
  return found;
}

// Finds direct children only: a mount nested two levels down has the child as its parent and isn't
// returned. The mountId test keeps an entry that is its own parent from being listed as its own
// child.
std::vector<MountEntry> mountsBelow(const std::vector<MountEntry>& table, const MountEntry& mount) {
  std::vector<MountEntry> found;
  for (const auto& e : table) {
    if (e.parentId == mount.mountId && e.mountId != mount.mountId) found.push_back(e);
  }
  return found;
}

std::vector<std::string> splitOptions(const std::string& options) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Empty pieces are dropped, so "a,,b" gives a and b, and an empty string gives nothing. The last
  // piece sets pos to size + 1, which ends the loop.
  while (pos <= options.size()) {
    size_t end = options.find(',', pos);
    if (end == std::string::npos) end = options.size();
    if (end > pos) out.push_back(options.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

int unmountEntry(const MountEntry& mount) {
  // UMOUNT_NOFOLLOW refuses to follow a symlink at the mount point. Without MNT_DETACH a volume in
  // use fails with EBUSY instead of lingering until its last user is gone.
  if (umount2(mount.mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0) return 0;
  return errno;
}

namespace {

struct FlagName {
  const char* name;
  unsigned long flag;
};

// Per-mount flags as mountinfo prints them (field 6).
constexpr FlagName kMountFlags[] = {
    {"ro", MS_RDONLY},          {"nosuid", MS_NOSUID},         {"nodev", MS_NODEV},
    {"noexec", MS_NOEXEC},      {"noatime", MS_NOATIME},       {"nodiratime", MS_NODIRATIME},
    {"relatime", MS_RELATIME},  {"strictatime", MS_STRICTATIME},
};
// Flags that mountinfo prints among the file system's options (field 10).
constexpr FlagName kSuperFlags[] = {
    {"sync", MS_SYNCHRONOUS}, {"dirsync", MS_DIRSYNC}, {"mand", MS_MANDLOCK}, {"lazytime", MS_LAZYTIME},
};

// Turns the words found in `table` into flag bits and hands the others to `rest`, or drops them
// when `rest` is null. With kSuperFlags, "rw,sync,uid=1000" returns MS_SYNCHRONOUS and leaves
// "uid=1000" in `rest`.
unsigned long flagsOf(const std::string& options, const FlagName* table, size_t count,
                      std::vector<std::string>* rest) {
  unsigned long flags = 0;
  for (const auto& opt : splitOptions(options)) {
    bool known = false;
    for (size_t i = 0; i < count; ++i) {
      if (opt == table[i].name) {
        flags |= table[i].flag;
        known = true;
      }
    }
    if (!known && rest && opt != "rw" && opt != "ro") rest->push_back(opt);
  }
  return flags;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// The per-mount flags again as option words, for a mounter that takes -o.
std::vector<std::string> flagWords(const MountEntry& mount) {
  std::vector<std::string> words;
  for (const auto& opt : splitOptions(mount.options)) {
    // "rw" has no entry in kMountFlags, so it is kept here; "ro" has one, and without the continue
    // it would be added twice.
    if (opt == "rw" || opt == "ro") {
      words.push_back(opt);
      continue;
    }
    for (const auto& f : kMountFlags) {
      if (opt == f.name) words.push_back(opt);
    }
  }
  return words;
}

bool isFuse(const std::string& fsType) {
  return fsType == "fuseblk" || fsType.rfind("fuseblk.", 0) == 0 || fsType.rfind("fuse.", 0) == 0;
}

// Succeeds only if the program started and exited with 0. Its output lines are joined with "; "
// and used only for the error text.
bool runNtfs3g(const MountEntry& mount, const std::vector<std::string>& words,
               const std::string& ntfs3gPath, std::string* error) {
  if (ntfs3gPath.empty()) {
    if (error) *error = "ntfs-3g is not installed (Debian package ntfs-3g)";
    return false;
  }
  std::vector<std::string> args;
  if (!words.empty()) {
    args.push_back("-o");
    args.push_back(join(words));
  }
  args.push_back(mount.source);
  args.push_back(mount.mountPoint);
  std::string output;
  ToolRun run = runTool(ntfs3gPath, args, [&](const ToolEvent& e) {
    if (e.kind == ToolEvent::Kind::Line) output += (output.empty() ? "" : "; ") + e.text;
    return true;
  });
  if (run.started && run.exitStatus == 0) return true;
  if (error) {
    *error = run.started ? "ntfs-3g failed" + (output.empty() ? std::string() : ": " + output)
                         : "ntfs-3g could not be started: " + run.startError;
  }
  return false;
}

bool mountSyscall(const MountEntry& mount, const std::string& fsType, unsigned long flags,
                  const std::string& data, std::string* error) {
  if (::mount(mount.source.c_str(), mount.mountPoint.c_str(), fsType.c_str(), flags,
              data.empty() ? nullptr : data.c_str()) == 0) {
    return true;
  }
  // Saved at once, because building the message below could overwrite errno.
  int err = errno;
  if (error) {
    *error = err == ENODEV ? "this system cannot mount " + fsType + " file systems"
                           : errnoText(err);
  }
  return false;
}

}  // namespace

bool remountEntry(const MountEntry& mount, const std::string& fsTypeBefore,
                  const std::string& fsTypeNow, const std::string& ntfs3gPath, std::string* error) {
  // Two empty types mean neither probe recognised anything, so they must not count as a match.
  const bool same = fsTypeBefore == fsTypeNow && !fsTypeNow.empty();
  if (same) {
    if (isFuse(mount.fsType)) {
      if (fsTypeNow == "ntfs") {
        // FUSE's own options (user_id, blksize) are not ntfs-3g's; allow_other is both.
        auto words = flagWords(mount);
        for (const auto& opt : splitOptions(mount.superOptions)) {
          if (opt == "allow_other" || opt == "default_permissions") words.push_back(opt);
        }
        return runNtfs3g(mount, words, ntfs3gPath, error);
      }
      if (error) *error = "it was mounted through a FUSE program this library does not know";
      return false;
    }
    std::vector<std::string> data;
    unsigned long flags = flagsOf(mount.options, kMountFlags, std::size(kMountFlags), nullptr);
    flags |= flagsOf(mount.superOptions, kSuperFlags, std::size(kSuperFlags), &data);
    // Mounts with the type from the table, not the probed one, so the same kernel driver serves
    // the volume again.
    return mountSyscall(mount, mount.fsType, flags, join(data), error);
  }
  // A different file system now: its usual mounter, with the per-mount flags only.
  unsigned long flags = flagsOf(mount.options, kMountFlags, std::size(kMountFlags), nullptr);
  // The old superOptions are left out from here on, since they belonged to the previous file
  // system and the new one may reject them. NTFS goes through ntfs-3g here even if the old mount
  // was a kernel one.
  if (fsTypeNow == "ntfs") return runNtfs3g(mount, flagWords(mount), ntfs3gPath, error);
  if (fsTypeNow == "vfat") return mountSyscall(mount, "vfat", flags, {}, error);
  if (error) *error = "the volume holds no file system that can be mounted";
  return false;
}

}  // namespace nullvane::fmifs
