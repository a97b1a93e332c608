#include "format/fmtchkdsk.h"

#include <cstring>

#include "format/fmifs_loader.h"
#include "format/format_volumes.h"
#include "platform/core/ascii_case.h"
#include "platform/fmifs/file_systems.h"
#include "platform/fmifs/fmifs.h"

namespace nullvane {

std::string volumeLabelProblem(TFormatFileSys fileSystem, const std::string& label) {
  const char* name = fileSystem == ffNTFS ? "NTFS" : fileSystem == ffFAT ? "FAT" : fileSystem == ffFAT32 ? "FAT32" : nullptr;
  const fmifs::FileSystemTool* tool = name != nullptr ? fmifs::fileSystemTool(name) : nullptr;
  if (tool == nullptr) return {};
  std::string why;
  // Told as the user typed it; the format's upper case changes neither its
  // length nor which characters it holds.
  return tool->toolLabel(label, &why) ? std::string() : why;
}

namespace {

// The library's callback carries no context, so it finds the running
// instance here. Set by every FormatDisk that gets past its argument checks;
// only an instance that goes away clears it, so a late callback never
// reaches a destroyed object.
TFmtChkDsk* ActiveFormatter = nullptr;

// One format per process: the callback has a single way back to an instance.
bool FormatRunning = false;

class RunningFormat {
 public:
  RunningFormat() { FormatRunning = true; }
  ~RunningFormat() { FormatRunning = false; }
  RunningFormat(const RunningFormat&) = delete;
  RunningFormat& operator=(const RunningFormat&) = delete;
};

// Drops every character up to and including the blank (controls too) from
// both ends, so a tool's padding and line endings never reach the task log.
std::string trimControls(const char* text) {
  if (!text) return {};
  std::string s(text);
  size_t first = 0;
  while (first < s.size() && static_cast<unsigned char>(s[first]) <= 0x20) ++first;
  size_t last = s.size();
  while (last > first && static_cast<unsigned char>(s[last - 1]) <= 0x20) --last;
  return s.substr(first, last - first);
}

bool allowedClusterSize(int32_t size) {
  switch (size) {
    case 512: case 1024: case 2048: case 4096: case 8192: case 16384: case 32768: case 65536:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* fullFormatReasonKey(FullFormatReason reason) {
  switch (reason) {
    case FullFormatReason::FileSystemChanges: return "file_system_changes";
    case FullFormatReason::NoFileSystem: return "no_file_system";
    case FullFormatReason::None: break;
  }
  return "";
}

TFmtChkDsk::TFmtChkDsk() : TFmtChkDsk(processFmifsLoader(), systemFormatVolumes()) {}

TFmtChkDsk::TFmtChkDsk(FmifsLoader& library, FormatVolumes& volumes) : library_(library), volumes_(volumes) {}

TFmtChkDsk::~TFmtChkDsk() {
  if (ActiveFormatter == this) ActiveFormatter = nullptr;
}

bool TFmtChkDsk::LoadFmifs() { return library_.load() && library_.formatEx() && library_.chkdsk(); }

bool TFmtChkDsk::DoProgress(int32_t Percent) {
  bool Cancel = false;
  if (onProgressEvent) onProgressEvent(Percent, Cancel);
  return Cancel;
}

bool TFmtChkDsk::DoInfo(const std::string& Info) {
  bool Cancel = false;
  if (onInfoEvent) onInfoEvent(Info, Cancel);
  return Cancel;
}

void TFmtChkDsk::DoPhase(FormatPhase Phase) {
  if (onPhaseEvent) onPhaseEvent(Phase);
}

uint8_t TFmtChkDsk::FormatCallback(uint32_t Command, uint32_t /*SubAction*/, void* ActionInfo) {
  TFmtChkDsk* self = ActiveFormatter;
  if (!self) return 1;

  bool havePercent = false;
  int32_t percent = 0;
  bool haveMessage = false;
  std::string message;
  switch (Command) {
    case 0:
      if (ActionInfo) {
        std::memcpy(&percent, ActionInfo, sizeof percent);
        havePercent = true;
      }
      break;
    case 1:
      message = "Format Disk: Structure Created OK";
      haveMessage = true;
      break;
    case 6:
      message = "Format Disk: Insufficient Rights";
      haveMessage = true;
      break;
    case 9:
      message = "Format Disk: Quick Format Not Allowed";
      haveMessage = true;
      break;
    case 11: {
      uint8_t flag = 0;
      if (ActionInfo) std::memcpy(&flag, ActionInfo, sizeof flag);
      self->FFormatDone = flag != 0;
      message = flag != 0 ? "Format Disk: Finished OK" : "Format Disk: Unable to Finish";
      haveMessage = true;
      break;
    }
    case 14:
      if (ActionInfo) {
        const auto* output = static_cast<const FmifsTextOutput*>(ActionInfo);
        message = trimControls(output->Output);
        haveMessage = !message.empty();
      }
      break;
    case 15:
      break;
    case FMIFS_PHASE: {
      uint32_t phase = 0;
      if (ActionInfo) std::memcpy(&phase, ActionInfo, sizeof phase);
      if (self->handlerError_) return 0;
      // A phase this service does not know says nothing to its callers.
      if (phase != FMIFS_PHASE_ZEROING && phase != FMIFS_PHASE_STRUCTURE) return 1;
      try {
        self->DoPhase(phase == FMIFS_PHASE_ZEROING ? FormatPhase::Zeroing : FormatPhase::Structure);
        return 1;
      } catch (...) {
        self->handlerError_ = std::current_exception();
        return 0;
      }
    }
    case 16:
      message = "Format Disk: Structure Failed?";
      haveMessage = true;
      break;
    default:
      message = "Format Disk Callback: " + std::to_string(Command);
      haveMessage = true;
      break;
  }
  if (!havePercent && !haveMessage) return 1;
  // After a handler has thrown, no more events: the library is only asked to stop.
  if (self->handlerError_) return 0;
  try {
    const bool cancel = havePercent ? self->DoProgress(percent) : self->DoInfo(message);
    return cancel ? 0 : 1;
  } catch (...) {
    self->handlerError_ = std::current_exception();
    return 0;
  }
}

bool TFmtChkDsk::CheckVolume(const std::string& Root, bool CheckInUse, std::string& FileSysName) {
  if (Root.size() < 2 || Root[1] != ':') throw FmtChkException("Invalid Drive Specification: " + Root);
  auto info = volumes_.volumeInformation(Root);
  if (!info) throw FmtChkException("Drive Not Found: " + Root);
  FileSysName = info->fileSystemName;
  DoInfo(Root + " Volume Label: " + info->label + ", File System: " + FileSysName);
  if (CheckInUse) {
    if (std::string why = volumes_.unformattableReason(Root[0]); !why.empty()) throw FmtChkException(why);
    std::string note;
    FormatVolumes::Refusal refusal = FormatVolumes::Refusal::InUse;
    const bool exclusive = volumes_.openExclusive(Root[0], &note, &refusal);
    // A read-only volume is said as what it is, not as "in use": the note
    // names the cause. No rights keep the format's own words, with the cause
    // in the line before them.
    if (!exclusive && refusal == FormatVolumes::Refusal::ReadOnly && !note.empty()) throw FmtChkException(note);
    if (!note.empty()) DoInfo(note);
    const bool noRights = refusal == FormatVolumes::Refusal::NoRights;
    if (!exclusive) throw FmtChkException((noRights ? "Insufficient Rights: " : "Drive In Use: ") + Root);
  }
  return true;
}

bool TFmtChkDsk::FormatDisk(const std::string& RootArg, TFormatMedia Media, TFormatFileSys FileSys,
                            const std::string& LabelArg, bool Quick, int32_t ClusterSize,
                            const PinnedTarget* Target) {
  fullFormatReason_ = FullFormatReason::None;
  if (!LoadFmifs()) return false;
  const std::string Root = asciiUpper(RootArg);
  const std::string Label = asciiUpper(LabelArg);

  uint32_t mediaCode = 0;
  switch (Media) {
    case fmHardDisk: mediaCode = kFmifsMediaFixed; break;
    case fmFloppy: mediaCode = kFmifsMediaFloppy; break;
    default: return false;
  }
  const char* fileSystemName = nullptr;
  switch (FileSys) {
    case ffNTFS: fileSystemName = "NTFS"; break;
    case ffFAT: fileSystemName = "FAT"; break;
    case ffFAT32: fileSystemName = "FAT32"; break;
    default: return false;
  }
  const uint32_t clusterSize = allowedClusterSize(ClusterSize) ? static_cast<uint32_t>(ClusterSize) : 0;

  // A handler that pumps window messages could start a second format from
  // inside the first; it would share the callback and the volume.
  if (FormatRunning) {
    DoInfo(Root + " Another Format Is Still Running");
    return false;
  }
  RunningFormat running;
  if (Target && !library_.formatExTarget()) {
    DoInfo(Root + " The format library cannot format a drive through its descriptor; nothing was written");
    return false;
  }
  const FormatVolumes::PinnedScope pinned(volumes_, Target);

  FFormatDone = false;
  std::string FileSysName;
  {
    // The checks before the format look at the system once; the format
    // library looks for itself.
    const auto look = volumes_.lookOnce();
    const int64_t totalBytes = Root.empty() ? -1 : volumes_.totalBytes(Root[0]);
    if (totalBytes > 100) {
      DoInfo(Root + " Checking Existing Drive Format");
      CheckVolume(Root, true, FileSysName);
      if (FileSysName != fileSystemName && Quick) fullFormatReason_ = FullFormatReason::FileSystemChanges;
    } else {
      if (Root.size() < 2 || Root[1] != ':') throw FmtChkException("Invalid Drive Specification: " + Root);
      DoInfo(Root + " Appears to be Unformatted or No Drive");
      if (Quick) fullFormatReason_ = FullFormatReason::NoFileSystem;
    }
  }
  // Zeroing a whole large drive takes long where a quick format takes
  // seconds: the log says why before it starts.
  if (fullFormatReason_ == FullFormatReason::FileSystemChanges) {
    Quick = false;
    DoInfo(Root + " Full Format Instead of Quick: the file system changes from " +
           (FileSysName.empty() ? std::string("none") : FileSysName) + " to " + fileSystemName);
  } else if (fullFormatReason_ == FullFormatReason::NoFileSystem) {
    Quick = false;
    DoInfo(Root + " Full Format Instead of Quick: the drive holds no file system to keep");
  }

  ActiveFormatter = this;
  DoInfo(Root + " Starting to Format Drive");
  handlerError_ = nullptr;
  if (Target) {
    const TargetIdentity& identity = Target->identity();
    const FmifsTarget target{sizeof(FmifsTarget),
                             Target->fd(),
                             identity.kind == TargetIdentity::Kind::Block ? kFmifsTargetBlock
                             : identity.kind == TargetIdentity::Kind::File ? kFmifsTargetFile
                                                                           : 0u,
                             identity.device,
                             identity.inode,
                             identity.sizeBytes};
    library_.formatExTarget()(Root.c_str(), &target, mediaCode, fileSystemName, Label.c_str(), Quick ? -1 : 0,
                              clusterSize, &TFmtChkDsk::FormatCallback);
  } else {
    library_.formatEx()(Root.c_str(), mediaCode, fileSystemName, Label.c_str(), Quick ? -1 : 0, clusterSize,
                        &TFmtChkDsk::FormatCallback);
  }
  if (handlerError_) {
    std::exception_ptr error = handlerError_;
    handlerError_ = nullptr;
    std::rethrow_exception(error);
  }
  if (!FFormatDone) return false;

  const auto look = volumes_.lookOnce();  // the checks after it, once more
  DoInfo(Root + " Checking New Drive Format");
  std::string NewFileSysName;
  CheckVolume(Root, false, NewFileSysName);
  DoInfo(Root + " New Volume Space: " + std::to_string(volumes_.freeBytesAvailable(Root)));
  return true;
}

}  // namespace nullvane
