// Writes one fill file through the FAT driver the way the wipe does (blocks
// of a given size, each written once per pass at the same offset), then
// closes and flushes, and prints the elapsed wall time. compare_with_dd.sh
// runs it side by side with dd on the same image.
//
//   fat_write_bench IMAGE BYTES BLOCK [--passes N] [--direct] [--window BYTES]
//   fat_write_bench --data-offset IMAGE   (byte offset of the data area)
//   fat_write_bench --remove IMAGE        (deletes what a run left, untimed)
//
// A run does what dd does and no more: open, write, flush, close. Its
// whole-process wall time is what compare_with_dd.sh sets against dd's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fat/fat_file_system.h"
#include "platform/fat/fat_volume.h"

namespace {

using namespace nullvane;

int usage() {
  std::fprintf(stderr,
               "usage: fat_write_bench IMAGE BYTES BLOCK [--passes N] [--direct] [--window BYTES]\n"
               "       fat_write_bench --data-offset IMAGE\n");
  return 2;
}

// Where the image's data area starts, for the script that compares with dd.
int printDataOffset(const char* image) {
  std::string error;
  auto fs = fat::FatFileSystem::open(image, fat::FatOptions{}, &error);
  if (!fs) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(fs->layout().dataOffset()));
  return 0;
}

// Takes away what a run left, so the next run starts on the same free space.
int removeFill(const char* image) {
  std::string error;
  auto volume = openFatVolume(image, &error);
  if (!volume) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  volume->deleteFile("$nullvane/tmp0001");
  volume->removeDirectory("$nullvane");
  return volume->flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--data-offset") == 0) return printDataOffset(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--remove") == 0) return removeFill(argv[2]);
  if (argc < 4) return usage();
  const std::string image = argv[1];
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
  const size_t block = std::strtoull(argv[3], nullptr, 10);
  int passes = 1;
  fat::FatOptions options;
  // Streamed unless --direct, so the two can be set side by side on any medium.
  options.directIo = fat::FatDirectIo::Never;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--direct") == 0) {
      options.directIo = fat::FatDirectIo::Always;
    } else if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
      options.writeWindowBytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (bytes == 0 || block == 0 || passes < 1) return usage();

  // Page-aligned, so that with --direct even the caller's own large writes
  // can go to the device without a copy; the last pass writes zeros, as dd.
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  const size_t rounded = (block + 4095) / 4096 * 4096;
  std::vector<std::unique_ptr<uint8_t, Free>> buffers;
  for (int p = 0; p < passes; ++p) {
    buffers.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(4096, rounded)));
    if (!buffers.back()) return 1;
    std::memset(buffers.back().get(), p == passes - 1 ? 0 : 0xFF - p, rounded);
  }

  const auto start = std::chrono::steady_clock::now();
  std::string error;
  auto volume = fat::openFatVolumeWith(image, options, &error);
  if (!volume) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  volume->createDirectory("$nullvane");
  volume->setAttributes("$nullvane", kAttrHidden | kAttrArchive);
  auto file = volume->createFile("$nullvane/tmp0001");
  if (!file) {
    std::fprintf(stderr, "cannot create the fill file: %s\n", fatVolumeLastError(*volume).c_str());
    return 1;
  }
  file->setAttributes(kAttrHidden | kAttrArchive);
  const auto opened = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < bytes; at += block) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block, bytes - at));
    for (const auto& buffer : buffers) {
      const int64_t r = file->writeAt(at, buffer.get(), n);
      if (r != static_cast<int64_t>(n)) {
        std::fprintf(stderr, "write at %llu returned %lld\n", static_cast<unsigned long long>(at),
                     static_cast<long long>(r));
        return 1;
      }
    }
  }
  const auto written = std::chrono::steady_clock::now();
  const bool closed = file->sync() && file->close();
  const auto synced = std::chrono::steady_clock::now();
  const bool flushed = volume->flush();
  volume.reset();
  const auto end = std::chrono::steady_clock::now();
  auto span = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const double seconds = span(start, end);
  if (!closed || !flushed) {
    std::fprintf(stderr, "closing or flushing failed\n");
    return 1;
  }
  std::printf("%.6f s  %.1f MiB/s  (%zu-byte writes, %d pass%s%s): open %.3f, write %.3f, sync and close %.3f, "
              "flush and release %.3f\n",
              seconds, bytes / 1048576.0 / seconds, block, passes, passes == 1 ? "" : "es",
              options.directIo == fat::FatDirectIo::Always ? ", O_DIRECT" : "", span(start, opened), span(opened, written), span(written, synced),
              span(synced, end));
  return 0;
}
