#pragma once
// TFmtChkDsk: formats one volume through the format library, checks it before
// and after, and turns the library's callbacks into progress and text events.
// No Qt here: the events are plain callables the window binds to its handlers.

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/core/pinned_target.h"

namespace nullvane {

// (Percent, Cancel): Cancel is false on entry; a handler sets it to ask the library to stop.
using TProgressEvent = std::function<void(int32_t Percent, bool& Cancel)>;
// (Info, Cancel)
using TInfoEvent = std::function<void(const std::string& Info, bool& Cancel)>;

// What the format does from the moment it is reported: writes zeros over
// the whole volume (a full format), or makes the file system.
enum class FormatPhase { Zeroing, Structure };
using TPhaseEvent = std::function<void(FormatPhase Phase)>;

class FmtChkException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TFormatMedia : int { fmHardDisk = 0, fmFloppy = 1 };
enum TFormatFileSys : int { ffNTFS = 0, ffFAT = 1, ffFAT32 = 2 };

// Why a quick format asked for runs as a full one, which first writes zeros
// over the whole volume: a quick format only keeps a file system of the
// same kind, and finds none to keep on an unformatted drive.
enum class FullFormatReason { None, FileSystemChanges, NoFileSystem };
// "file_system_changes", "no_file_system"; empty for None. Reports carry it.
const char* fullFormatReasonKey(FullFormatReason reason);

class FmifsLoader;
class FormatVolumes;

// Why `label` cannot be the label of a new volume of this file system (too
// long: FAT 11 characters, NTFS 32; characters it cannot hold), in the
// words the format itself would use; empty when it can. Asked before
// anything is confirmed, so no one is told after two confirmations.
std::string volumeLabelProblem(TFormatFileSys fileSystem, const std::string& label);

class TFmtChkDsk {
 public:
  // The process's format library and the system's drive table.
  TFmtChkDsk();
  // A given library loader and volume queries (tests script both).
  TFmtChkDsk(FmifsLoader& library, FormatVolumes& volumes);
  ~TFmtChkDsk();
  TFmtChkDsk(const TFmtChkDsk&) = delete;
  TFmtChkDsk& operator=(const TFmtChkDsk&) = delete;

  TProgressEvent onProgressEvent;
  TInfoEvent onInfoEvent;
  TPhaseEvent onPhaseEvent;

  // Returns true when the library reported success and the new volume could
  // be queried; throws FmtChkException for a bad root or an unusable volume.
  // With `Target` (a job's held descriptor), the checks before and after
  // and the format itself reach the volume through it alone.
  bool FormatDisk(const std::string& Root, TFormatMedia Media, TFormatFileSys FileSys,
                  const std::string& Label, bool Quick, int32_t ClusterSize,
                  const PinnedTarget* Target = nullptr);
  // What the last FormatDisk made of a quick format it was asked for:
  // None when it kept it (or a full one was asked), otherwise why it ran a
  // full one. Known before the library is called, and logged then.
  FullFormatReason fullFormatReason() const { return fullFormatReason_; }

 private:
  bool LoadFmifs();
  bool CheckVolume(const std::string& Root, bool CheckInUse, std::string& FileSysName);
  bool DoProgress(int32_t Percent);
  bool DoInfo(const std::string& Info);
  void DoPhase(FormatPhase Phase);
  // Handed to "FormatEx"; finds the instance through ActiveFormatter.
  static uint8_t FormatCallback(uint32_t Command, uint32_t SubAction, void* ActionInfo);

  bool FFormatDone = false;
  FullFormatReason fullFormatReason_ = FullFormatReason::None;
  FmifsLoader& library_;
  FormatVolumes& volumes_;
  // An exception from an event handler, raised inside the library's
  // callback: the library is asked to stop and it is thrown again once the
  // library has returned, so the library can finish cleanly first.
  std::exception_ptr handlerError_;
};

}  // namespace nullvane
