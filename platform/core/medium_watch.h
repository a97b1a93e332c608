#pragma once
// What a volume's medium was when the volume was opened, taken from the
// descriptor the volume is written through, so that before a job calls
// anything erased it can tell that its writes still land where they were
// meant to. An image file that was deleted, renamed away or replaced, cut
// short or grown, a device that got smaller or was swapped, a loop device
// whose image file went, or a boot sector that no longer reads back as the
// volume wrote it: each means the job's writes may have gone nowhere, or the
// file system it leaves is not whole.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/pinned_target.h"

namespace nullvane {

// A sector that must read back, from the medium and not from a cache, as
// `bytes`; `name` says which it is ("the boot sector").
struct ExpectedSector {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  std::string name;
};

class MediumWatch {
 public:
  // Watches nothing: changes() is always empty.
  MediumWatch() = default;
  // `fd` is the descriptor the volume reads and writes, `path` what it was
  // opened by: the name the user picked, or the held descriptor's path,
  // which stands for the name it was opened on.
  MediumWatch(int fd, const std::string& path);

  bool watching() const { return fd_ >= 0; }
  // The bytes at `offset` as the medium holds them now; empty when they
  // cannot be read whole.
  std::vector<uint8_t> readSector(uint64_t offset, size_t length) const;
  // Empty when the medium is still the one seen at the start and every
  // sector in `sectors` reads back as expected; else what changed, in words
  // for the user ("the image file /x/a.img was cut from 16777216 to 8388608
  // bytes").
  std::string changes(const std::vector<ExpectedSector>& sectors) const;

 private:
  std::string identityChange() const;

  int fd_ = -1;  // not owned: the volume's own
  TargetIdentity start_;     // what fd_ held at the start, under the name the user knows
  std::string loopBacking_;  // a loop device's image file, as the kernel names it
};

}  // namespace nullvane
