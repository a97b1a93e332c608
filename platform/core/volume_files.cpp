/*
 * Turns errno values into reasons a user can be told, and splits volume paths. deviceFailure()
 * maps an error through failureReasonOfErrno() and, for an I/O error alone, asks
 * hostOfDeviceIsFull() whether the disk under an image has run out of room. failureReasonText()
 * puts a reason into words. No state is kept between calls.
 */
#include "platform/core/volume_files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

bool splitVolumePath(const std::string& path, std::vector<std::string>* components) {
  components->clear();
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part also means a leading, trailing or doubled slash: "a/" yields "a", then "", and
    // returns false with "a" still in components.
    if (part.empty() || part == "." || part == "..") return false;
    components->push_back(std::move(part));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

VolumeFailure deviceFailure(const std::string& message, int error, const std::string& devicePath) {
  if (message.empty()) return {};
  FailureReason reason = error != 0 ? failureReasonOfErrno(error) : FailureReason::Other;
  // FatDevice turns ENOSPC, EDQUOT and EFBIG of a write into EIO, so a full disk under a plain
  // image file is recognised here too.
  if (reason == FailureReason::IoError && hostOfDeviceIsFull(devicePath)) reason = FailureReason::HostFull;
  return {reason, message};
}

bool hostOfDeviceIsFull(const std::string& devicePath) {
  struct stat st {};
  if (stat(devicePath.c_str(), &st) != 0) return false;
  std::string image;
  constexpr unsigned kLoopMajor = 7;
  if (S_ISREG(st.st_mode)) {
    image = devicePath;
  } else if (S_ISBLK(st.st_mode) && major(st.st_rdev) == kLoopMajor) {
    // sysfs names the file behind a loop device. If that entry cannot be read, image stays empty
    // and the answer is false.
    std::ifstream backing("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev)) + "/loop/backing_file");
    std::getline(backing, image);
  }
  if (image.empty()) return false;
  struct statvfs sv {};
  if (statvfs(image.c_str(), &sv) != 0) return false;
  // Less than a megabyte left to this user: a write of the fill cannot go through.
  const auto blocks = geteuid() == 0 ? sv.f_bfree : sv.f_bavail;
  // f_bfree includes the blocks reserved for root, f_bavail does not; both count units of
  // f_frsize. With 4096-byte units, 255 blocks are 1044480 bytes and count as full, 256 do not.
  return static_cast<unsigned long long>(blocks) * sv.f_frsize < (1ull << 20);
}

}  // namespace nullvane
