#pragma once
// How the wipe engine and the format service reach the volume behind a root
// ("E:\"). The system implementation consults the drive table; tests use doubles.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/drive_types.h"
#include "platform/core/pinned_target.h"
#include "platform/core/volume_files.h"

namespace nullvane {

class VolumeAccess {
 public:
  virtual ~VolumeAccess() = default;
  VolumeAccess() = default;
  VolumeAccess(const VolumeAccess&) = delete;
  VolumeAccess& operator=(const VolumeAccess&) = delete;

  virtual DriveType driveType(const std::string& root) = 0;
  // Whether the drive rotates and takes discards; nothing known unless the
  // implementation can tell.
  virtual MediumFacts mediumFacts(const std::string& root) {
    (void)root;
    return {};
  }
  // The file services of the volume, open for one job (offline backends keep
  // their allocation state in memory until flushed); nullptr with `error` set
  // when the volume cannot be opened.
  virtual std::unique_ptr<VolumeFiles> openFiles(const std::string& root, std::string* error) = 0;

  // A job's claim on the volume, held from before its format's in-use check
  // until its fill files are gone: while the returned object lives no other
  // job, in this process or another, gets one for the same volume. nullptr
  // with `error` ("Drive In Use: E:\") when another job holds it. Doubles
  // that serve one job at a time have nothing to guard.
  //
  // The claim holds the job's one descriptor of the volume's device or
  // image (target()), opened when the claim is made; with `confirmed` it is
  // refused ("Drive G: changed after you confirmed it; nothing was
  // written.") when that descriptor is not what the user confirmed.
  class Claim {
   public:
    virtual ~Claim() = default;
    // nullptr for doubles that hold nothing.
    virtual const PinnedTarget* target() const { return nullptr; }
  };
  virtual std::unique_ptr<Claim> claimDrive(const std::string& root, const std::optional<TargetIdentity>& confirmed,
                                            std::string* error) {
    (void)root;
    (void)confirmed;
    (void)error;
    return std::make_unique<Claim>();
  }

  // What the drive at `root` is right now (device or image, size, serial),
  // taken when the user is asked to confirm it; nullopt when that cannot be
  // told (doubles, a vanished drive).
  virtual std::optional<TargetIdentity> confirmTarget(const std::string& root) {
    (void)root;
    return std::nullopt;
  }

  // The file services of a claimed volume, reached through the claim's
  // descriptor; refused when that descriptor is not `confirmed`. Doubles
  // without descriptors open by root.
  virtual std::unique_ptr<VolumeFiles> openClaimedFiles(const std::string& root, const Claim& claim,
                                                        const std::optional<TargetIdentity>& confirmed,
                                                        std::string* error) {
    (void)claim;
    (void)confirmed;
    return openFiles(root, error);
  }
};

}  // namespace nullvane
