#include "platform/fmifs/format_volume.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

#include "platform/core/device_broker.h"
#include "platform/fmifs/file_systems.h"
#include "platform/fmifs/shadow_image.h"
#include "platform/fmifs/tool_lines.h"
#include "platform/fmifs/tool_process.h"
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

void runFormat(const char* rootArg, uint32_t media, const char* fileSystem, const char* labelArg, int32_t quick,
               uint32_t clusterSize, Reporter& report, const FmifsEnvironment& env) {
  const std::string root = rootArg ? rootArg : "";
  if (!isDriveRoot(root)) {
    report.fail("\"" + shown(rootArg) + "\" is not a drive root such as E:\\");
    return;
  }
  const std::string name = withRootSlash(root);
  const FileSystemTool* tool = fileSystemTool(fileSystem ? fileSystem : "");
  if (!tool) {
    report.fail("The file system \"" + shown(fileSystem) + "\" cannot be created; NTFS, FAT and FAT32 can");
    return;
  }
  if (media != kFmifsMediaFixed && media != kFmifsMediaFloppy) {
    report.fail("Unknown media code " + std::to_string(media) + " for " + name);
    return;
  }
  std::string why;
  auto label = tool->toolLabel(labelArg ? labelArg : "", &why);
  if (!label) {
    report.fail(why);
    return;
  }
  const std::string program = findTool(std::string(tool->mkfsProgram()), env.toolDirs);
  if (program.empty()) {
    report.fail(missingTool(tool->mkfsProgram(), tool->package()));
    return;
  }
  auto drive = env.findDrive ? env.findDrive(name) : std::nullopt;
  if (!drive) {
    report.fail("There is no drive " + root.substr(0, 2));
    return;
  }
  if (drive->systemVolume) {
    report.fail(systemVolumeRefusal(name));
    return;
  }
  if (drive->image) {
    if (const std::string mismatch = sourceMismatch(drive->source, drive->attachedAs); !mismatch.empty()) {
      report.fail(mismatch);
      return;
    }
  }
  TargetProblem problem;
  auto target = inspectTarget(drive->source, name, &problem);
  if (!target) {
    report.failWith(problem);
    return;
  }
  // What was opened must still be what was attached, whatever the path did
  // since it was looked at.
  if (drive->image && drive->attachedAs.kind != SourceIdentity::Kind::Unknown) {
    const SourceIdentity& was = drive->attachedAs;
    const bool same = target->blockDevice
                          ? was.kind == SourceIdentity::Kind::Block && was.device == static_cast<uint64_t>(target->device)
                          : was.kind == SourceIdentity::Kind::File && was.device == static_cast<uint64_t>(target->device) &&
                                was.inode == static_cast<uint64_t>(target->inode);
    if (!same) {
      report.fail(drive->source + " is no longer what was attached as " + name + "; nothing was written");
      return;
    }
  }
  auto table = readMountTable(&why);
  if (!table) {
    report.fail(why);
    return;
  }
  if (auto refusal = refusalReason(*target, name, *table)) {
    report.failWith(*refusal);
    return;
  }
  if (auto notWritable = checkWritable(*target, name)) {
    report.failWith(*notWritable);
    return;
  }
  MkfsTarget mkfsTarget{target->path, target->sizeBytes, target->sectorSize, media == kFmifsMediaFloppy,
                        !target->blockDevice};
  auto args = tool->mkfsArgs(mkfsTarget, *label, clusterSize, &why);
  if (!args) {
    report.fail(why);
    return;
  }

  // Nothing has been changed up to here; from now on every way out passes
  // the volume's mounts back through `volume`.
  auto volume = ExclusiveVolume::acquire(*target, name, findTool("ntfs-3g", env.toolDirs), &problem);
  if (!volume) {
    report.failWith(problem);
    return;
  }
  // The failure's own line first, then the remount, then the end.
  auto endWith = [&](bool success, const std::string& failure, bool structureFailed = false) {
    if (!success && !failure.empty()) report.line(failure);
    if (structureFailed) report.structureFailed();
    for (const auto& message : volume->restoreMounts()) report.line(message);
    if (success) report.structureCreated();
    report.done(success);
  };

  if (quick == 0) {
    report.line("Writing zeros over " + name);
    ZeroFillResult zero = zeroFill(volume->fd(), target->sizeBytes, [&](int p) { return report.progress(p); });
    if (zero.stopped) {
      endWith(false, "The format of " + name + " was stopped while writing zeros; the volume holds no file system now");
      return;
    }
    if (!zero.completed) {
      endWith(false, "Writing zeros to " + name + " failed at byte " + std::to_string(zero.errorOffset) + ": " +
                         errnoText(zero.error) + likelyCause(zero.error, target->blockDevice));
      return;
    }
  }
  // A device that only udisks2 opens for us: the tool writes into a private
  // shadow image of the device, whose written extents go onto the device
  // through our descriptor once the tool has succeeded.
  std::unique_ptr<ShadowImage> shadow;
  if (target->throughBroker) {
    shadow = ShadowImage::create(target->sizeBytes, &why);
    if (!shadow) {
      endWith(false, why);
      return;
    }
    MkfsTarget shadowTarget = mkfsTarget;
    shadowTarget.path = shadow->path();
    shadowTarget.imageFile = true;
    shadowTarget.hiddenSectors = partitionStart(target->device, target->sectorSize);
    args = tool->mkfsArgs(shadowTarget, *label, clusterSize, &why);
    if (!args) {
      endWith(false, why);
      return;
    }
  } else if (!volume->closeDevice(&why)) {
    endWith(false, why);
    return;
  }

  bool stopped = false;
  ToolRun run = runTool(program, *args, [&](const ToolEvent& e) {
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
    endWith(false, std::string(tool->mkfsProgram()) + " could not be started: " + run.startError);
    return;
  }
  if (stopped) {
    endWith(false, "The format of " + name + " was stopped while " + std::string(tool->mkfsProgram()) +
                       " was running; the volume may hold no usable file system");
    return;
  }
  if (run.exitStatus != 0) {
    endWith(false, std::string(tool->mkfsProgram()) + " failed with exit status " + std::to_string(run.exitStatus),
            true);
    return;
  }
  if (shadow) {
    const ExtentCopyResult copied = shadow->copyWrittenExtents(volume->fd());
    if (!copied.completed) {
      endWith(false,
              "Writing the new file system onto " + name + " failed" +
                  (copied.error ? " at byte " + std::to_string(copied.errorOffset) + ": " + errnoText(copied.error) +
                                      likelyCause(copied.error, true)
                                : std::string()),
              true);
      return;
    }
    if (!volume->closeDevice(&why)) {
      endWith(false, why, true);
      return;
    }
    // The desktop learns of the new file system; a volume that was mounted
    // is rescanned when it is mounted again.
    if (DeviceBroker* broker = deviceBroker(); broker && !volume->wasMounted()) {
      BrokerFailure ignored;
      broker->rescan(target->path, &ignored);
    }
  }
  ProbeResult probe;
  const ProbeStatus probed = probeVolume(target->path, &probe, &why);
  const std::string expectedVersion = tool->expectedVersion(mkfsTarget, clusterSize);
  const std::string expectedLabel = tool->probedLabel(*label);
  if (probed == ProbeStatus::Failed) {
    endWith(false, "The new file system on " + name + " could not be read back: " + why, true);
    return;
  }
  if (probe.type != tool->probeType() || (!expectedVersion.empty() && probe.version != expectedVersion) ||
      (!expectedLabel.empty() && probe.label != expectedLabel)) {
    endWith(false,
            "The new file system on " + name + " is not the one asked for (found " +
                (probe.type.empty() ? std::string("nothing") : probe.type + " " + probe.version) +
                (probe.label.empty() ? "" : " labelled " + printableLabel(probe.label)) + ")",
            true);
    return;
  }
  if (probe.type == "vfat") {
    // What other systems will make of it is decided by the cluster count,
    // not by the layout blkid looks at.
    auto geometry = readFatGeometry(target->path, &why);
    if (!geometry) {
      endWith(false, "The new file system on " + name + " could not be read back: " + why, true);
      return;
    }
    if (geometry->version() != probe.version) {
      endWith(false,
              "The new file system on " + name + " has a " + probe.version + " layout but only " +
                  std::to_string(geometry->clusters) + " clusters, so other systems would read it as " +
                  geometry->version(),
              true);
      return;
    }
  }
  endWith(true, {});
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
    const std::string root = rootArg ? rootArg : "";
    if (!isDriveRoot(root)) {
      report.fail("\"" + shown(rootArg) + "\" is not a drive root such as E:\\");
      return;
    }
    const std::string name = withRootSlash(root);
    const FileSystemTool* tool = fileSystemTool(fileSystem ? fileSystem : "");
    if (!tool) {
      report.fail("The file system \"" + shown(fileSystem) + "\" cannot be checked; NTFS, FAT and FAT32 can");
      return;
    }
    const std::string program = findTool(std::string(tool->checkProgram()), env.toolDirs);
    if (program.empty()) {
      report.fail(missingTool(tool->checkProgram(), tool->package()));
      return;
    }
    auto drive = env.findDrive ? env.findDrive(name) : std::nullopt;
    if (!drive) {
      report.fail("There is no drive " + root.substr(0, 2));
      return;
    }
    TargetProblem problem;
    auto target = inspectTarget(drive->source, name, &problem);
    if (!target) {
      report.failWith(problem);
      return;
    }
    std::string why;
    auto table = readMountTable(&why);
    if (!table) {
      report.fail(why);
      return;
    }
    if (auto refusal = refusalReason(*target, name, *table)) {
      report.failWith(*refusal);
      return;
    }
    if (target->blockDevice && !mountsOfDevice(*table, target->device).empty()) {
      report.fail(name + " is mounted; it can only be checked while it is not");
      return;
    }
    if (repair) {
      if (auto notWritable = checkWritable(*target, name)) {
        report.failWith(*notWritable);
        return;
      }
    }
    ToolRun run = runTool(program, tool->checkArgs(target->path, repair), [&](const ToolEvent& e) {
      return e.kind == ToolEvent::Kind::Percent ? report.progress(e.percent) : report.line(e.text);
    });
    if (!run.started) {
      report.fail(std::string(tool->checkProgram()) + " could not be started: " + run.startError);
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
