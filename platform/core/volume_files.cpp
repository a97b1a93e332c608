#include "platform/core/volume_files.h"

#include <cerrno>

namespace nullvane {

const char* failureReasonText(FailureReason reason) {
  switch (reason) {
    case FailureReason::None: return "no error";
    case FailureReason::VolumeFull: return "the drive is full";
    case FailureReason::HostFull: return "the disk that holds the drive's image file is full";
    case FailureReason::ReadOnly: return "the drive is read-only";
    case FailureReason::IoError: return "the device reported an input/output error";
    case FailureReason::InUse: return "the drive is in use by another program";
    case FailureReason::NoRights: return "insufficient rights to write to the drive";
    case FailureReason::Vanished: return "the drive is no longer there";
    case FailureReason::Other: return "an unexpected error";
  }
  return "an unexpected error";
}

FailureReason failureReasonOfErrno(int error) {
  switch (error) {
    case 0: return FailureReason::None;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FailureReason::VolumeFull;
    case EROFS: return FailureReason::ReadOnly;
    case EIO: return FailureReason::IoError;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN: return FailureReason::InUse;
    case EACCES:
    case EPERM: return FailureReason::NoRights;
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case ENOMEDIUM:
    case ESHUTDOWN: return FailureReason::Vanished;
    default: return FailureReason::Other;
  }
}

}  // namespace nullvane
