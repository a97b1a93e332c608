#include "platform/fmifs/format_volume.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/core/device_broker.h"
#include "platform/core/pinned_target.h"
#include "platform/core/unique_fd.h"
#include "platform/fmifs/file_systems.h"
#include "platform/fmifs/shadow_image.h"
#include "platform/fmifs/tool_lines.h"
#include "platform/fmifs/tool_process.h"
#include "platform/system/system_snapshot.h"
#include "platform/system/volume_probe.h"
#include "platform/fmifs/zero_fill.h"
#include "platform/core/errno_text.h"

namespace nullvane::fmifs {

namespace {

uint8_t ignoreCallback(uint32_t, uint32_t, void*) { return 1; }

// Sends the callbacks, and makes sure exactly one FMIFS_DONE goes out.
class Reporter {
 public:
  explicit Reporter(FmifsCallback callback) : callback_(callback ? callback : &ignoreCallback) {}
  ~Reporter() {
    if (!doneSent_) done(false);
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  bool progress(int percent) {
    uint32_t value = static_cast<uint32_t>(percent);
    return callback_(FMIFS_PROGRESS, 0, &value) != 0;
  }
  bool line(const std::string& text) {
    FmifsTextOutput output{1, text.c_str()};
    return callback_(FMIFS_OUTPUT, 0, &output) != 0;
  }
  bool phase(FmifsPhase value) {
    uint32_t data = value;
    return callback_(FMIFS_PHASE, 0, &data) != 0;
  }
  void insufficientRights() { callback_(FMIFS_INSUFFICIENT_RIGHTS, 0, nullptr); }
  void structureCreated() { callback_(FMIFS_DONE_WITH_STRUCTURE, 0, nullptr); }
  void structureFailed() { callback_(FMIFS_STRUCTURE_FAILED, 0, nullptr); }
  void done(bool success) {
    if (doneSent_) return;
    doneSent_ = true;
    uint8_t flag = success ? 1 : 0;
    callback_(FMIFS_DONE, 0, &flag);
  }
  // A failure: its line, then the end.
  void fail(const std::string& text) {
    line(text);
    done(false);
  }
  void failWith(const TargetProblem& problem) {
    if (problem.kind == ProblemKind::NoRights) {
      line(problem.message);
      insufficientRights();
      done(false);
      return;
    }
    fail(problem.message);
  }

 private:
  FmifsCallback callback_;
  bool doneSent_ = false;
};

std::string shown(const char* text) { return printableLabel(text ? text : ""); }

std::string missingTool(std::string_view program, std::string_view package) {
  return std::string(program) + " is not installed; install the Debian package " + std::string(package);
}

// What a write error most likely means, in the user's terms.
std::string likelyCause(int error, bool blockDevice) {
  if (blockDevice) {
    if (error == ENOSPC || error == ENXIO || error == ENODEV || error == EIO) return " (the device may have been removed)";
    return {};
  }
  if (error == ENOSPC || error == EDQUOT) return " (the disk that holds the image file is full)";
  if (error == EIO) return " (the disk that holds the image file reported an error)";
  return {};
}

std::string withRootSlash(const std::string& root) { return root.size() == 2 ? root + "\\" : root; }

// Where a partition begins on its disk, in its own sectors (0 for a whole
// disk), as the kernel reports it in 512-byte units.
uint64_t partitionStart(dev_t device, uint32_t sectorSize) {
  std::ifstream in("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/start");
  uint64_t start = 0;
  if (!(in >> start) || sectorSize < 512) return 0;
  return start * 512 / sectorSize;
}

TargetIdentity identityOf(const VolumeTarget& target) {
  TargetIdentity identity;
  identity.kind = target.blockDevice ? TargetIdentity::Kind::Block : TargetIdentity::Kind::File;
  identity.device = static_cast<uint64_t>(target.device);
  identity.inode = target.blockDevice ? 0 : static_cast<uint64_t>(target.inode);
  identity.sizeBytes = target.sizeBytes;
  return identity;
}

// What the checks every entry point makes have found: the volume's name
// ("E:\"), its tool and program, the drive, what its source is now, and the
// mount table those were judged against.
struct CheckedTarget {
  std::string name;
  const FileSystemTool* tool = nullptr;
  std::string program;
  DriveInfo drive;
  // The descriptor FormatEx opened the drive's source with, when its caller
  // held none; target.path leads to it (or to the caller's) from then on.
  UniqueFd ownDescriptor;
  VolumeTarget target;
  std::vector<MountEntry> mounts;
};

// What differs between the format and the check in those checks: the tool
// program, the words, and checks of their own at three points. Each hook
// reports its own refusal and answers false then.
struct TargetChecks {
  bool formatting = true;
  // After the root and the file system, before anything is looked up.
  std::function<bool(const FileSystemTool&, const std::string& name)> arguments;
  // Once the drive is known, before its source is opened.
  std::function<bool(const DriveInfo&, const std::string& name)> drive;
  // Once the source is open, before the mount table is read.
  std::function<bool(const DriveInfo&, const VolumeTarget&, const std::string& name)> target;
};

// The root, the file system, the tool program, the drive, what its source
// names now and whether the library would refuse it: the checks before
// anything is written, in the order that makes the cheapest refusal first.
std::optional<CheckedTarget> checkTarget(const char* rootArg, const char* fileSystem, const TargetChecks& checks,
                                         Reporter& report, const FmifsEnvironment& env) {
  const std::string root = rootArg ? rootArg : "";
  if (!isDriveRoot(root)) {
    report.fail(shown(rootArg).insert(0, 1, '"') + "\" is not a drive root such as E:\\");
    return std::nullopt;
  }
  CheckedTarget checked;
  checked.name = withRootSlash(root);
  checked.tool = fileSystemTool(fileSystem ? fileSystem : "");
  if (!checked.tool) {
    report.fail("The file system \"" + shown(fileSystem) + "\" cannot be " +
                (checks.formatting ? "created" : "checked") + "; NTFS, FAT and FAT32 can");
    return std::nullopt;
  }
  if (checks.arguments && !checks.arguments(*checked.tool, checked.name)) return std::nullopt;
  const std::string_view program = checks.formatting ? checked.tool->mkfsProgram() : checked.tool->checkProgram();
  checked.program = findTool(std::string(program), env.toolDirs);
  if (checked.program.empty()) {
    report.fail(missingTool(program, checked.tool->package()));
    return std::nullopt;
  }
  // From here on the volume is known by one descriptor: the caller's, or
  // one opened on the drive's source at once.
  std::string volumePath;
  if (env.target) {
    if (env.target->descriptor < 0 || env.target->identity.kind == TargetIdentity::Kind::None) {
      report.fail("No device or image was given for " + checked.name);
      return std::nullopt;
    }
    checked.drive.letter = root[0];
    checked.drive.source = env.target->identity.path;
    volumePath = descriptorPath(env.target->descriptor);
  } else {
    auto drive = env.findDrive ? env.findDrive(checked.name) : std::nullopt;
    if (!drive) {
      report.fail("There is no drive " + root.substr(0, 2));
      return std::nullopt;
    }
    checked.drive = std::move(*drive);
    if (checks.drive && !checks.drive(checked.drive, checked.name)) return std::nullopt;
    volumePath = checked.drive.source;
    // Where it cannot be opened, inspectTarget says why in its own words.
    // A check hands the volume's name to its tool, which runs in a process
    // of its own, so only a format holds a descriptor.
    if (checks.formatting && !volumePath.empty() && volumePath[0] == '/') {
      checked.ownDescriptor.reset(openVolumeDevice(volumePath, O_RDONLY | O_NONBLOCK | O_NOCTTY));
      if (checked.ownDescriptor) volumePath = descriptorPath(checked.ownDescriptor.get());
    }
  }
  TargetProblem problem;
  auto target = inspectTarget(volumePath, checked.name, &problem);
  if (!target) {
    report.failWith(problem);
    return std::nullopt;
  }
  checked.target = std::move(*target);
  if (env.target) {
    const TargetIdentity& confirmed = env.target->identity;
    if (!confirmed.sameObject(identityOf(checked.target)) || confirmed.sizeBytes != checked.target.sizeBytes) {
      report.fail(changedAfterConfirmationText(root[0]));
      return std::nullopt;
    }
  }
  if (checks.target && !checks.target(checked.drive, checked.target, checked.name)) return std::nullopt;
  std::string why;
  auto table = readMountTable(&why);
  if (!table) {
    report.fail(why);
    return std::nullopt;
  }
  checked.mounts = std::move(*table);
  if (auto refusal = refusalReason(checked.target, checked.name, checked.mounts)) {
    report.failWith(*refusal);
    return std::nullopt;
  }
  return checked;
}

// The checks with one look at the system: the drive lookup and the refusal
// tests see the same devices. What the volume is once opened is checked
// afresh (ExclusiveVolume).
std::optional<CheckedTarget> checkTargetOnce(const char* rootArg, const char* fileSystem, const TargetChecks& checks,
                                             Reporter& report, const FmifsEnvironment& env) {
  SnapshotScope look;
  return checkTarget(rootArg, fileSystem, checks, report, env);
}

// What was opened must still be what was attached, whatever the path did
// since it was looked at.
bool stillWhatWasAttached(const DriveInfo& drive, const VolumeTarget& target) {
  return !drive.image || attachedIs(drive.attachedAs, identityOf(target));
}

// Ends a format once the volume is ours: the failure's own line first, then
// the remount, then the end.
class FormatEnd {
 public:
  FormatEnd(Reporter& report, ExclusiveVolume& volume) : report_(report), volume_(volume) {}
  void operator()(bool success, const std::string& failure, bool structureFailed = false) {
    if (!success && !failure.empty()) report_.line(failure);
    if (structureFailed) report_.structureFailed();
    for (const auto& message : volume_.restoreMounts()) report_.line(message);
    if (success) report_.structureCreated();
    report_.done(success);
  }

 private:
  Reporter& report_;
  ExclusiveVolume& volume_;
};

// The zeros of a full format; false when it ended the format.
bool writeZeros(ExclusiveVolume& volume, const VolumeTarget& target, const std::string& name, Reporter& report,
                FormatEnd& endWith) {
  report.phase(FMIFS_PHASE_ZEROING);
  report.line("Writing zeros over " + name);
  ZeroFillResult zero = zeroFill(volume.fd(), target.sizeBytes, [&](int p) { return report.progress(p); });
  if (zero.stopped) {
    endWith(false, "The format of " + name + " was stopped while writing zeros; the volume holds no file system now");
    return false;
  }
  if (!zero.completed) {
    endWith(false, "Writing zeros to " + name + " failed at byte " + std::to_string(zero.errorOffset) + ": " +
                       errnoText(zero.error) + likelyCause(zero.error, target.blockDevice));
    return false;
  }
  return true;
}

// Runs the tool; false when that ended the format. Lines about the shadow
// image are the tool's view of a file we made, not of the user's volume.
bool runMkfs(const CheckedTarget& checked, const std::vector<std::string>& args, const ShadowImage* shadow,
             Reporter& report, FormatEnd& endWith) {
  const std::string mkfs(checked.tool->mkfsProgram());
  report.phase(FMIFS_PHASE_STRUCTURE);
  bool stopped = false;
  ToolRun run = runTool(checked.program, args, [&](const ToolEvent& e) {
    // mkntfs remarks that the shadow image is a file, not a device, which is
    // true of the shadow image and false of the volume the user formats.
    if (shadow && e.kind != ToolEvent::Kind::Percent &&
        (e.text.find(shadow->path()) != std::string::npos || e.text == "mkntfs forced anyway.")) {
      return true;
    }
    if (e.kind == ToolEvent::Kind::Line) {
      const auto plain = plainToolLine(e.text);
      const bool goOn = !plain || report.line(*plain);
      if (!goOn) stopped = true;
      return goOn;
    }
    bool goOn = report.progress(e.percent);
    if (!goOn) stopped = true;
    return goOn;
  });
  if (!run.started) {
    endWith(false, mkfs + " could not be started: " + run.startError);
    return false;
  }
  if (stopped) {
    endWith(false, "The format of " + checked.name + " was stopped while " + mkfs +
                       " was running; the volume may hold no usable file system");
    return false;
  }
  if (run.exitStatus != 0) {
    endWith(false, mkfs + " failed with exit status " + std::to_string(run.exitStatus), true);
    return false;
  }
  return true;
}

// The shadow image's written extents onto the device; false when that ended
// the format.
bool copyShadow(ShadowImage& shadow, ExclusiveVolume& volume, const CheckedTarget& checked, Reporter& report,
                FormatEnd& endWith) {
  std::string why;
  const ExtentCopyResult copied = shadow.copyWrittenExtents(volume.fd());
  if (!copied.completed) {
    endWith(false,
            "Writing the new file system onto " + checked.name + " failed" +
                (copied.error ? " at byte " + std::to_string(copied.errorOffset) + ": " + errnoText(copied.error) +
                                    likelyCause(copied.error, checked.target.blockDevice)
                              : std::string()),
            true);
    return false;
  }
  if (!volume.closeDevice(&why)) {
    endWith(false, why, true);
    return false;
  }
  // The desktop learns of the new file system; a volume that was mounted
  // is rescanned when it is mounted again.
  if (DeviceBroker* broker = deviceBroker(); broker && checked.target.throughBroker && !volume.wasMounted()) {
    // Refused, the desktop keeps showing the old contents for a while; what
    // was written is written, and the job reads the device itself.
    if (BrokerFailure refused; !broker->rescan(deviceNodeOf(checked.target.path), &refused)) {
      report.line(refused.message + "; the new file system stands, though the system may show the old contents "
                                    "until the drive is attached again");
    }
  }
  return true;
}

// Reads the new file system back: the type, version and label asked for,
// and for FAT a cluster count that other systems read as that version too.
// Empty when it is right; else the failure.
std::string verifyNewFileSystem(const CheckedTarget& checked, const MkfsTarget& mkfsTarget, const std::string& label,
                                uint32_t clusterSize) {
  const std::string& name = checked.name;
  const FileSystemTool& tool = *checked.tool;
  std::string why;
  ProbeResult probe;
  if (probeVolume(checked.target.path, &probe, &why) == ProbeStatus::Failed) {
    return "The new file system on " + name + " could not be read back: " + why;
  }
  const std::string expectedVersion = tool.expectedVersion(mkfsTarget, clusterSize);
  const std::string expectedLabel = tool.probedLabel(label);
  if (probe.type != tool.probeType() || (!expectedVersion.empty() && probe.version != expectedVersion) ||
      (!expectedLabel.empty() && probe.label != expectedLabel)) {
    return "The new file system on " + name + " is not the one asked for (found " +
           (probe.type.empty() ? std::string("nothing") : probe.type + " " + probe.version) +
           (probe.label.empty() ? "" : " labelled " + printableLabel(probe.label)) + ")";
  }
  if (probe.type != "vfat") return {};
  // What other systems will make of it is decided by the cluster count,
  // not by the layout blkid looks at.
  auto geometry = readFatGeometry(checked.target.path, &why);
  if (!geometry) return "The new file system on " + name + " could not be read back: " + why;
  if (geometry->version() != probe.version) {
    return "The new file system on " + name + " has a " + probe.version + " layout but only " +
           std::to_string(geometry->clusters) + " clusters, so other systems would read it as " + geometry->version();
  }
  return {};
}

// The format's own checks within checkTarget: the media code and the label
// (kept in `label` for the tool) before anything is looked up; the system
// volume and an image path that names something else once the drive is
// known; and that the source opened is still the one attached.
TargetChecks formatChecks(uint32_t media, const char* labelArg, std::optional<std::string>& label, Reporter& report) {
  TargetChecks checks;
  checks.arguments = [media, labelArg, &label, &report](const FileSystemTool& tool, const std::string& name) {
    if (media != kFmifsMediaFixed && media != kFmifsMediaFloppy) {
      report.fail("Unknown media code " + std::to_string(media) + " for " + name);
      return false;
    }
    std::string why;
    label = tool.toolLabel(labelArg ? labelArg : "", &why);
    if (!label) report.fail(why);
    return label.has_value();
  };
  checks.drive = [&report](const DriveInfo& drive, const std::string& name) {
    if (drive.systemVolume) {
      report.fail(systemVolumeRefusal(name));
      return false;
    }
    if (!drive.image) return true;
    const std::string mismatch = sourceMismatch(drive.source, drive.attachedAs);
    if (!mismatch.empty()) report.fail(mismatch);
    return mismatch.empty();
  };
  checks.target = [&report](const DriveInfo& drive, const VolumeTarget& target, const std::string& name) {
    if (stillWhatWasAttached(drive, target)) return true;
    report.fail(drive.source + " is no longer what was attached as " + name + "; nothing was written");
    return false;
  };
  return checks;
}

void runFormat(const char* rootArg, uint32_t media, const char* fileSystem, const char* labelArg, int32_t quick,
               uint32_t clusterSize, Reporter& report, const FmifsEnvironment& env) {
  std::string why;
  std::optional<std::string> label;
  const TargetChecks checks = formatChecks(media, labelArg, label, report);
  const auto checked = checkTargetOnce(rootArg, fileSystem, checks, report, env);
  if (!checked) return;
  const std::string& name = checked->name;
  const VolumeTarget& target = checked->target;
  const FileSystemTool& tool = *checked->tool;
  if (auto notWritable = checkWritable(target, name)) {
    report.failWith(*notWritable);
    return;
  }
  MkfsTarget mkfsTarget{target.path, target.sizeBytes, target.sectorSize, media == kFmifsMediaFloppy,
                        !target.blockDevice};
  auto args = tool.mkfsArgs(mkfsTarget, *label, clusterSize, &why);
  if (!args) {
    report.fail(why);
    return;
  }

  // Nothing has been changed up to here; from now on every way out passes
  // the volume's mounts back through `volume`.
  TargetProblem problem;
  auto volume = ExclusiveVolume::acquire(target, name, findTool("ntfs-3g", env.toolDirs), &problem);
  if (!volume) {
    report.failWith(problem);
    return;
  }
  for (const MountEntry& m : volume->unmounted()) report.line(name + " was unmounted from " + m.mountPoint);
  FormatEnd endWith(report, *volume);
  if (quick == 0 && !writeZeros(*volume, target, name, report, endWith)) return;
  // The tool writes into a private shadow image of the volume, whose
  // written extents go onto the volume through our descriptor once the
  // tool has succeeded: a tool given the volume's name would open whatever
  // that name leads to by then.
  auto shadow = ShadowImage::create(target.sizeBytes, &why);
  if (!shadow) {
    endWith(false, why);
    return;
  }
  MkfsTarget shadowTarget = mkfsTarget;
  shadowTarget.path = shadow->path();
  shadowTarget.imageFile = true;
  if (target.blockDevice) shadowTarget.hiddenSectors = partitionStart(target.device, target.sectorSize);
  args = tool.mkfsArgs(shadowTarget, *label, clusterSize, &why);
  if (!args) {
    endWith(false, why);
    return;
  }
  if (!runMkfs(*checked, *args, shadow.get(), report, endWith)) return;
  if (!copyShadow(*shadow, *volume, *checked, report, endWith)) return;
  const std::string wrong = verifyNewFileSystem(*checked, mkfsTarget, *label, clusterSize);
  endWith(wrong.empty(), wrong, !wrong.empty());
}

}  // namespace

bool isDriveRoot(const std::string& root) {
  if (root.size() != 2 && root.size() != 3) return false;
  if (root[0] < 'A' || root[0] > 'Z' || root[1] != ':') return false;
  return root.size() == 2 || root[2] == '\\';
}

void formatVolume(const char* root, uint32_t media, const char* fileSystem, const char* label, int32_t quick,
                  uint32_t clusterSize, FmifsCallback callback, const FmifsEnvironment& env) {
  Reporter report(callback);
  try {
    runFormat(root, media, fileSystem, label, quick, clusterSize, report, env);
  } catch (const std::exception& e) {
    report.fail(std::string("The format ended on an unexpected error: ") + e.what());
  } catch (...) {
    report.fail("The format ended on an unexpected error");
  }
}

void checkVolume(const char* rootArg, const char* fileSystem, bool repair, FmifsCallback callback,
                 const FmifsEnvironment& env) {
  Reporter report(callback);
  try {
    TargetChecks checks;
    checks.formatting = false;
    const auto checked = checkTargetOnce(rootArg, fileSystem, checks, report, env);
    if (!checked) return;
    const std::string& name = checked->name;
    const VolumeTarget& target = checked->target;
    if (target.blockDevice && !mountsOfDevice(checked->mounts, target.device).empty()) {
      report.fail(name + " is mounted; it can only be checked while it is not");
      return;
    }
    if (repair) {
      if (auto notWritable = checkWritable(target, name)) {
        report.failWith(*notWritable);
        return;
      }
    }
    ToolRun run = runTool(checked->program, checked->tool->checkArgs(target.path, repair), [&](const ToolEvent& e) {
      return e.kind == ToolEvent::Kind::Percent ? report.progress(e.percent) : report.line(e.text);
    });
    if (!run.started) {
      report.fail(std::string(checked->tool->checkProgram()) + " could not be started: " + run.startError);
      return;
    }
    report.done(run.exitStatus == 0 && !run.stopped);
  } catch (const std::exception& e) {
    report.fail(std::string("The check ended on an unexpected error: ") + e.what());
  } catch (...) {
    report.fail("The check ended on an unexpected error");
  }
}

std::optional<TargetProblem> testDriveInUse(const DriveInfo& drive, const std::string& name,
                                            const std::vector<std::string>& toolDirs, std::string* remountNote) {
  TargetProblem problem;
  auto target = inspectTarget(drive.source, name, &problem);
  if (!target) return problem;
  // A volume the library would refuse is "in use" too, and its reason is the
  // better explanation than whatever the exclusive open would run into.
  std::string why;
  auto table = readMountTable(&why);
  if (!table) return TargetProblem{ProblemKind::Failed, why};
  if (auto refusal = refusalReason(*target, name, *table)) return refusal;
  return testExclusive(*target, name, findTool("ntfs-3g", toolDirs), remountNote);
}

}  // namespace nullvane::fmifs
