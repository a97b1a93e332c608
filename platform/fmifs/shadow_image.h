#pragma once
// Formatting a device that only udisks2 may open for us. mkfs.fat and mkntfs
// open their target by name, which a user cannot do for a device, so they
// write into a sparse file of the device's exact size instead, in a folder
// only this user can enter; the extents they wrote are then copied onto the
// device through the descriptor udisks2 handed over. What they did not write
// stays as it was on the device, as it would have with the tool on the
// device itself.

#include <cstdint>
#include <memory>
#include <string>

namespace nullvane::fmifs {

struct ExtentCopyResult {
  bool completed = false;   // every written extent copied and flushed
  int error = 0;            // errno of the failure, 0 when none
  uint64_t errorOffset = 0; // where it failed
  uint64_t bytesCopied = 0;
};

class ShadowImage {
 public:
  // A sparse file of `sizeBytes` under $TMPDIR (else /tmp); nullptr with
  // `error` set when there is no room for one.
  static std::unique_ptr<ShadowImage> create(uint64_t sizeBytes, std::string* error);
  ~ShadowImage();  // removes the file and its folder
  ShadowImage(const ShadowImage&) = delete;
  ShadowImage& operator=(const ShadowImage&) = delete;

  const std::string& path() const { return path_; }
  // Copies each extent that holds data (SEEK_DATA/SEEK_HOLE) to the same
  // offset of `deviceFd`, then flushes the device.
  ExtentCopyResult copyWrittenExtents(int deviceFd) const;

 private:
  ShadowImage(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  std::string folder_;
  std::string path_;
};

}  // namespace nullvane::fmifs
