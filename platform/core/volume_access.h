#pragma once
// How the wipe engine and the format service reach the volume behind a root
// ("E:\"). The system implementation consults the drive table; tests use doubles.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/drive_types.h"
#include "platform/core/volume_files.h"

namespace nullvane {

class VolumeAccess {
 public:
  virtual ~VolumeAccess() = default;
  VolumeAccess() = default;
  VolumeAccess(const VolumeAccess&) = delete;
  VolumeAccess& operator=(const VolumeAccess&) = delete;

  virtual DriveType driveType(const std::string& root) = 0;
  // The file services of the volume, open for one job (offline backends keep
  // their allocation state in memory until flushed); nullptr with `error` set
  // when the volume cannot be opened.
  virtual std::unique_ptr<VolumeFiles> openFiles(const std::string& root, std::string* error) = 0;
};

}  // namespace nullvane
