// One timed sequential fill through the NTFS backend, for bench/ntfs/run.sh:
//   ntfs_write_bench IMAGE BYTES CHUNK
// opens the volume, writes BYTES zero bytes into one hidden fill file in
// pieces of CHUNK bytes, syncs, closes the file and the volume, and prints
//   seconds=<open to unmount> write=<writes> finish=<sync, close, unmount>
// The clock runs from before the open to after the unmount, as dd's runs from
// its open to the end of its fsync.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ntfs/ntfs_volume.h"
#include "platform/ntfs/ntfs_volume_impl.h"

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IMAGE BYTES CHUNK\n", argv[0]);
    return 2;
  }
  const std::string image = argv[1];
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 0);
  const size_t chunk = std::strtoull(argv[3], nullptr, 0);
  if (bytes == 0 || chunk == 0) {
    std::fprintf(stderr, "BYTES and CHUNK must be positive\n");
    return 2;
  }
  const std::vector<char> zeros(chunk, 0);

  const auto start = std::chrono::steady_clock::now();
  std::string error;
  auto volume = nullvane::openNtfsVolume(image, &error);
  if (!volume) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  volume->createDirectory("$nullvane");
  volume->setAttributes("$nullvane", nullvane::kAttrHidden | nullvane::kAttrArchive);
  auto file = volume->createFile("$nullvane/tmp0001");
  if (!file || !file->setAttributes(nullvane::kAttrHidden | nullvane::kAttrArchive)) {
    std::fprintf(stderr, "%s\n", nullvane::lastNtfsError(*volume).c_str());
    return 1;
  }
  const auto writing = std::chrono::steady_clock::now();
  uint64_t offset = 0;
  while (offset < bytes) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - offset));
    const int64_t written = file->writeAt(offset, zeros.data(), length);
    if (written <= 0) {
      std::fprintf(stderr, "write at %llu: %s\n", static_cast<unsigned long long>(offset),
                   nullvane::lastNtfsError(*volume).c_str());
      return 1;
    }
    offset += static_cast<uint64_t>(written);
  }
  const double writeSeconds = since(writing);
  const auto finishing = std::chrono::steady_clock::now();
  if (!file->sync() || !file->close()) {
    std::fprintf(stderr, "%s\n", nullvane::lastNtfsError(*volume).c_str());
    return 1;
  }
  volume.reset();
  const double finishSeconds = since(finishing);
  std::printf("seconds=%.6f write=%.6f finish=%.6f\n", since(start), writeSeconds, finishSeconds);
  return 0;
}
