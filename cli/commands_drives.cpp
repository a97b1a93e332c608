// drives, attach, detach: the drive table as a terminal sees it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "platform/core/device_broker.h"
#include "platform/system/system_platform.h"
#include "platform/system/system_snapshot.h"
#include "platform/core/ascii_case.h"
#include "platform/core/printable_text.h"
#include "platform/core/errno_text.h"
#include "platform/core/unique_fd.h"
#include "proof/json_text.h"

namespace nullvane::cli {

namespace {

// The same words fill the table's TYPE column and the JSON "type" field, so a change here also
// changes what scripts read. Unknown leaves the switch and shares the final return with a value
// that matches no case.
const char* typeName(DriveType type) {
  switch (type) {
    case DriveType::Removable: return "removable";
    case DriveType::Fixed: return "fixed";
    case DriveType::RamDisk: return "ramdisk";
    case DriveType::Remote: return "remote";
    case DriveType::CdRom: return "cdrom";
    case DriveType::NoRootDir: return "no-root";
    case DriveType::Unknown: break;
  }
  return "unknown";
}

// Picks the largest unit that leaves at least 1, up to TiB: 1023 gives "1023 B", and 1536 is
// divided once and gives "1.5 KiB". A negative count stands for an unknown size and gives "-".
std::string sizeText(int64_t bytes) {
  if (bytes < 0) return "-";
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The bound on `unit` keeps the index inside the five units, so a larger size stays in TiB: 2
  // PiB prints as "2048.0 TiB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Both formats take a double and then a string, so one argument list serves either. Whole bytes
  // get no decimal.
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

// A loop device for the image, set up by udisks2 with the user's own
// descriptor of the file, so the user's rights on the image decide.
std::optional<std::string> setUpLoopDevice(const std::string& image, std::string* error) {
  // Without a broker no loop device can be made here, and the advice depends on the effective
  // user: root is pointed to losetup, anyone else to udisks2.
  DeviceBroker* broker = deviceBroker();
  if (!broker) {
    *error = ::geteuid() == 0 ? "as root, set up the loop device with losetup and attach the device"
                              : "a loop device needs udisks2, and no udisks2 daemon answers on the system bus";
    return std::nullopt;
  }
  // Opened for reading and writing, so an image the user may not write fails here, before the
  // broker is asked. The descriptor stays open through loopSetup and closes when this function
  // returns.
  const UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) {
    *error = "cannot open " + image + ": " + errnoText(errno);
    return std::nullopt;
  }
  BrokerFailure failure;
  auto device = broker->loopSetup(file.get(), false, &failure);
  if (!device) *error = failure.message;
  return device;
}

// True also when there was nothing to release.
bool releaseLoopDevice(const std::string& device, std::string* error) {
  // No broker counts as nothing to release, and so does a failure without a message; only a
  // failure that carries a message gives false. `error` may be null, as it is when commandAttach
  // cleans up after itself.
  DeviceBroker* broker = deviceBroker();
  if (!broker) return true;
  BrokerFailure failure;
  if (broker->releaseLoop(device, &failure) || failure.message.empty()) return true;
  if (error) *error = failure.message;
  return false;
}

// The field names listed here are the ones driveJson writes, so the two have to change together.
constexpr const char* kDrivesHelp =
    "usage: nullvane-cli drives [--json]\n"
    "Lists the drives: letter, type, file system, label, size, free space, where\n"
    "the volume lives (device or image, and its mount point), and its medium:\n"
    "whether it rotates and takes discards.\n"
    "\n"
    "  --json      one JSON object for scripts instead: {\"drives\": [...]}, each drive\n"
    "              with letter, type, file_system, label, size_bytes, free_bytes,\n"
    "              source, image, mount_point, rotational and accepts_discard\n"
    "              (see man nullvane-cli)\n";

// One drive of `drives --json`; an unknown file system or free space is null.
std::string driveJson(const DriveInfo& drive, const std::optional<VolumeInformation>& info,
                      const std::optional<FreeSpace>& space) {
  // Sizes are plain byte counts, unlike the rounded text of the table. The label is null along
  // with the file system when the volume could not be queried, and rotational is null when the
  // medium does not tell, so a script can tell "no" from "not known".
  JsonObject out(4);
  out.field("letter", jsonString(std::string(1, drive.letter)))
      .field("type", jsonString(typeName(queryDriveType(drive))))
      .field("file_system", info ? jsonOptional(info->fileSystemName) : "null")
      .field("label", info ? jsonString(info->label) : "null")
      .field("size_bytes", jsonNumber(drive.sizeBytes))
      .field("free_bytes", space ? jsonNumber(space->availableToCaller) : "null")
      .field("source", jsonOptional(drive.source))
      .field("image", jsonBoolean(drive.image))
      .field("mount_point", jsonOptional(drive.mountPoint))
      .field("rotational", drive.medium.rotational ? jsonBoolean(*drive.medium.rotational) : "null")
      .field("accepts_discard", jsonBoolean(drive.medium.acceptsDiscard));
  return out.text();
}

// The names given for --type are the ones commandAttach compares against; a new kind needs both
// places.
constexpr const char* kAttachHelp =
    "usage: nullvane-cli attach IMAGE [--letter X] [--type fixed|removable|floppy|flash] [--loop]\n"
    "Attaches an image file (or a block device) as a drive and prints its letter.\n"
    "A flash drive is a fixed drive that reports no rotation, as an SSD does.\n"
    "--loop attaches the image to a loop device first (through udisks2, as a\n"
    "user), and the loop device becomes the drive; 'detach' detaches it again.\n"
    "The attachment is remembered until 'detach'.\n";

constexpr const char* kDetachHelp =
    "usage: nullvane-cli detach X|IMAGE\n"
    "Forgets the image drive X (or the drive of the attached image IMAGE). The\n"
    "image file itself is left as it is.\n";

}  // namespace

// Takes one to three characters: "e", "e:" and "e:/" all give 'E', while "EE", "E:x" and "1:" give
// 0. It looks only at the text, so the letter returned need not belong to a drive.
char parseDriveArgument(const std::string& text) {
  if (text.empty() || text.size() > 3) return 0;
  const char c = asciiUpper(text[0]);
  if (c < 'A' || c > 'Z') return 0;
  if (text.size() >= 2 && text[1] != ':') return 0;
  if (text.size() == 3 && text[2] != '\\' && text[2] != '/') return 0;
  return c;
}

namespace {

// Asks sysfs by device number, for example /sys/dev/block/7:0/loop/backing_file. For a device that
// is not a loop device the file does not open, the read leaves the line empty, and empty means "no
// backing file" to the caller.
std::string loopBackingFileOf(dev_t device) {
  std::ifstream in("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                   "/loop/backing_file");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

char resolveDriveArgument(const std::string& text, std::string* error) {
  // The table's first use builds it and the refresh below looks again: one
  // look at the system serves both, unless the caller holds one already.
  std::optional<SnapshotScope> scope;
  if (!SnapshotScope::current()) scope.emplace();
  // The letter reading wins over the path reading: a file named "e" in the current directory is
  // taken as drive E: and has to be given as "./e". A letter without a drive fails at once and is
  // not tried as a path.
  if (const char letter = parseDriveArgument(text)) {
    systemDrives().refresh();
    if (systemDrives().find(letter)) return letter;
    *error = std::string("there is no drive ") + letter + ": (see nullvane-cli drives)";
    return 0;
  }
  struct stat given {};
  // The empty text is tested first, so stat runs only on a real path and errno is read only after
  // stat has failed.
  if (text.empty() || stat(text.c_str(), &given) != 0) {
    *error = "not a drive letter, and " + (text.empty() ? std::string("no path was given") : text + " cannot be found: " + errnoText(errno));
    return 0;
  }
  // stat follows symbolic links, so a link to an image or a device passes; directories and
  // character devices stop here.
  if (!S_ISREG(given.st_mode) && !S_ISBLK(given.st_mode)) {
    *error = text + " is neither a drive letter, an image file nor a block device";
    return 0;
  }
  DriveTable& table = systemDrives();
  table.refresh();
  for (const DriveInfo& drive : table.drives()) {
    // Passes over drives without a source, and image drives for which sourceMismatch reports a
    // difference between the source and what was attached.
    if (drive.source.empty() || (drive.image && !sourceMismatch(drive.source, drive.attachedAs).empty())) continue;
    struct stat st {};
    if (stat(drive.source.c_str(), &st) != 0) continue;
    // Compares identity, not spelling. Block devices match by device number, so a /dev/disk/by-id
    // link finds the drive listed as /dev/sdb; files match by file system and inode, so relative
    // paths and hard links work too.
    bool same = S_ISBLK(given.st_mode) ? S_ISBLK(st.st_mode) && st.st_rdev == given.st_rdev
                                       : S_ISREG(st.st_mode) && st.st_dev == given.st_dev && st.st_ino == given.st_ino;
    // An image is also named by its path when a loop device over it is the drive.
    if (!same && S_ISREG(given.st_mode) && S_ISBLK(st.st_mode)) {
      // Works from image to loop device: with /dev/loop0 as the drive, the path of the image
      // behind it finds that drive. An empty backing path, or one that no longer leads to a file,
      // is no match.
      const std::string backing = loopBackingFileOf(st.st_rdev);
      struct stat image {};
      same = !backing.empty() && stat(backing.c_str(), &image) == 0 && image.st_dev == given.st_dev &&
             image.st_ino == given.st_ino;
    }
    // The first match in the table's order wins.
    if (same) return drive.letter;
  }
  *error = S_ISREG(given.st_mode) ? text + " is not an attached image (see nullvane-cli attach)"
                                  : text + " is not a listed drive (see nullvane-cli drives)";
  return 0;
}

void complain(const std::string& message) { std::fprintf(stderr, "nullvane-cli: %s\n", message.c_str()); }

// An empty result covers both a mistake and an answered --help, so callers return `*exitCode`
// without asking which it was. Help goes to standard output, complaints to standard error.
std::optional<ParsedArguments> readCommandArguments(const std::vector<std::string>& args,
                                                    const std::set<std::string>& withValue,
                                                    const std::set<std::string>& flags, const char* help,
                                                    int* exitCode) {
  std::string error;
  auto parsed = parseArguments(args, withValue, flags, &error);
  if (!parsed) {
    complain(error);
    *exitCode = kExitUsage;
    return std::nullopt;
  }
  // Help is answered before the caller counts its positional arguments, so "attach --help" works
  // without an image.
  if (parsed->help) {
    std::fputs(help, stdout);
    *exitCode = kExitOk;
    return std::nullopt;
  }
  return parsed;
}

int commandDrives(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {}, {"--json"}, kDrivesHelp, &exitCode);
  if (!parsed) return exitCode;
  if (!parsed->positional.empty()) {
    complain("drives takes no arguments but --json");
    return kExitUsage;
  }
  // One look at the system for the whole listing.
  SnapshotScope scope;
  // A list asks for no password; what needs one shows as unknown.
  QuietDeviceAccess quiet;
  // `scope` and `quiet` are declared before this and live to the end of the function, so they also
  // cover the queries made for each drive below.
  DriveTable& table = systemDrives();
  table.refresh();
  // Has to follow the refresh, since it takes the refreshed list, and to precede both outputs,
  // which ask for free space drive by drive.
  readFreeSpaceAhead(table.drives());
  if (parsed->has("--json")) {
    std::vector<std::string> drives;
    for (const DriveInfo& drive : table.drives()) {
      drives.push_back(driveJson(drive, queryVolumeInformation(drive), queryFreeSpace(drive)));
    }
    std::printf("%s\n", JsonObject(0).field("drives", jsonList(drives, 2)).text().c_str());
    return kExitOk;
  }
  // The widths match the row format below: the empty three-character column and its space stand
  // over the letter, colon and two spaces.
  std::printf("%-3s %-10s %-6s %-12s %10s %10s  %s  %s\n", "", "TYPE", "FS", "LABEL", "SIZE", "FREE", "WHERE",
              "MEDIUM");
  for (const DriveInfo& drive : table.drives()) {
    const auto info = queryVolumeInformation(drive);
    const auto space = queryFreeSpace(drive);
    // The marks are added to a copy meant for display; the JSON output keeps source, image and
    // mount point as separate fields.
    std::string where = printableText(drive.source);
    if (drive.image) where += " (image)";
    if (!drive.mountPoint.empty()) where += " on " + drive.mountPoint;
    // An unknown file system or free space prints "-", an unknown label stays blank. The temporary
    // strings behind the c_str() calls live until printf returns.
    std::printf("%c:  %-10s %-6s %-12s %10s %10s  %s  (%s)\n", drive.letter, typeName(queryDriveType(drive)),
                info ? info->fileSystemName.c_str() : "-", info ? printableText(info->label).c_str() : "",
                sizeText(static_cast<int64_t>(drive.sizeBytes)).c_str(),
                space ? sizeText(space->availableToCaller).c_str() : "-", where.c_str(),
                mediumFactsText(drive.medium).c_str());
  }
  return kExitOk;
}

// Bad arguments are all answered with the usage status before anything is set up; failures after
// that return kExitFailed. An image that is already attached ends the command early with its
// letter.
int commandAttach(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {"--letter", "--type"}, {"--loop"}, kAttachHelp, &exitCode);
  if (!parsed) return exitCode;
  if (parsed->positional.size() != 1) {
    complain("attach takes one image path");
    return kExitUsage;
  }
  // 0 means no letter was asked for: any existing letter is then accepted below, and attachImage
  // receives the 0.
  char letter = 0;
  if (auto text = parsed->value("--letter")) {
    letter = parseDriveArgument(*text);
    if (letter == 0) {
      complain("not a drive letter: " + *text);
      return kExitUsage;
    }
  }
  ImageKind kind = ImageKind::Fixed;
  if (auto text = parsed->value("--type")) {
    if (*text == "fixed") {
      kind = ImageKind::Fixed;
    } else if (*text == "removable") {
      kind = ImageKind::Removable;
    } else if (*text == "floppy") {
      kind = ImageKind::Floppy;
    } else if (*text == "flash") {
      kind = ImageKind::Flash;
    } else {
      complain("unknown drive type " + *text + " (fixed, removable, floppy or flash)");
      return kExitUsage;
    }
  }
  // A name that leads nowhere is a bad value, as it is for every command
  // that takes a drive's path.
  struct stat given {};
  if (stat(parsed->positional[0].c_str(), &given) != 0) {
    complain(parsed->positional[0] + " cannot be found: " + errnoText(errno));
    return kExitUsage;
  }
  // Attaching the same image again answers with the letter it already has,
  // so a script can run "attach" without first asking whether it is attached.
  std::error_code ignored;
  // The comparison below is of text, so the path is first made absolute and its links resolved.
  // The error_code overload reports a file system error there instead of throwing.
  const std::string path = std::filesystem::weakly_canonical(parsed->positional[0], ignored).string();
  systemDrives().refresh();
  for (const DriveInfo& drive : systemDrives().drives()) {
    // With the image on F:, both a plain "attach" and "--letter F" answer F:, while "--letter G"
    // goes on to attachImage.
    if (drive.image && drive.source == path && (letter == 0 || letter == drive.letter)) {
      std::printf("%c:\n", drive.letter);
      return kExitOk;
    }
  }
  std::string error;
  std::string source = parsed->positional[0];
  std::string loopDevice;
  if (parsed->has("--loop")) {
    auto device = setUpLoopDevice(path, &error);
    if (!device) {
      complain(error);
      return kExitFailed;
    }
    // A non-empty `loopDevice` also records that this run made the device, which the failure path
    // below relies on.
    source = loopDevice = *device;
  }
  const char attached = systemDrives().attachImage(source, letter, kind, &error);
  if (attached == 0) {
    complain(error);
    // Without this a failed attach would leave the new loop device behind. The attach error is
    // already printed, so a failure to release is not reported.
    if (!loopDevice.empty()) releaseLoopDevice(loopDevice, nullptr);
    return kExitFailed;
  }
  // Scripts take the letter from the last line; what gave way is said on stderr.
  for (const auto& notice : systemDrives().takeNotices()) std::fprintf(stderr, "%s\n", notice.c_str());
  std::printf("%c:\n", attached);
  return kExitOk;
}

int commandDetach(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {}, {}, kDetachHelp, &exitCode);
  if (!parsed) return exitCode;
  if (parsed->positional.size() != 1) {
    complain("detach takes one drive letter or image path");
    return kExitUsage;
  }
  std::string error;
  // Accepts a letter or a path, so an image attached with --loop can be detached by the image's
  // own path.
  const char letter = resolveDriveArgument(parsed->positional[0], &error);
  if (letter == 0) {
    complain(error);
    return kExitUsage;
  }
  std::string source;
  // Copied before detaching, because the entry that holds the source is what detachImage removes.
  if (auto drive = systemDrives().find(letter)) source = drive->source;
  // The drive goes first: if detaching fails, the command stops with the loop device still in
  // place.
  if (!systemDrives().detachImage(letter, &error)) {
    complain(error);
    return kExitFailed;
  }
  // A loop device that 'attach --loop' set up goes with its drive.
  if (!source.empty() && !releaseLoopDevice(source, &error)) {
    // The drive is already detached at this point; the failed status concerns only the loop
    // device.
    complain(error);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace nullvane::cli
