// libFuzzer over opening and listing a FAT volume, then one small wipe on
// it: whatever the image holds, nothing may crash, hang or write outside the
// volume the boot sector declares.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fat/fat_file_system.h"
#include "platform/fat/fat_layout.h"

namespace {

using namespace nullvane;

// Images larger than this are padded only this far and refused as truncated.
constexpr uint64_t kMaxDevice = 64ull << 20;
// The stretch past the volume's end whose bytes are checked afterwards.
constexpr uint64_t kGuard = 64 << 10;

void walk(fat::FatFileSystem& fs, const std::string& dir, int depth, int* budget) {
  auto entries = fs.list(dir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (--*budget < 0) return;
    const std::string path = dir.empty() ? e.name : dir + "/" + e.name;
    fs.attributes(path);
    if (e.isDirectory() && depth < 4) walk(fs, path, depth + 1, budget);
  }
}

void wipeOnce(const std::shared_ptr<fat::FatFileSystem>& fs) {
  fs->createDirectory("$nullvane");
  fs->setAttributes("$nullvane", kAttrHidden | kAttrArchive);
  if (auto f = fs->createFile(fs, "$nullvane/tmp0001")) {
    std::vector<uint8_t> block(1000, 0x5A);
    for (uint64_t at = 0; at < 20000; at += block.size()) {
      if (f->writeAt(at, block.data(), block.size()) <= 0) break;
    }
    f->truncate(1500);
    f->close();
  }
  fs->deleteFile("$nullvane/tmp0001");
  fs->removeDirectory("$nullvane");
  fs->freeSpace();
  fs->flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t device = std::max<uint64_t>(size, 512);
  fat::FatLayout declared;
  std::string why;
  bool parsed = false;
  if (size >= 512 && fat::parseBootSector(data, size, kMaxDevice, &declared, &why)) {
    parsed = true;
    device = std::max<uint64_t>(size, std::min(kMaxDevice, declared.volumeBytes() + kGuard));
  }
  const int fd = memfd_create("fat-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (ftruncate(fd, static_cast<off_t>(device)) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  {
    std::string error;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto fs = fat::FatFileSystem::open(path, fat::FatOptions{}, &error);
    if (fs) {
      if (error.size()) std::abort();
      int budget = 256;
      walk(*fs, "", 0, &budget);
      wipeOnce(fs);
    } else if (error.empty()) {
      std::abort();  // every refusal says why
    }
  }
  // Nothing past the volume changed, and the device did not grow.
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != device) std::abort();
  if (parsed && declared.volumeBytes() < device) {
    const uint64_t from = declared.volumeBytes();
    const uint64_t to = std::min(device, from + kGuard);
    std::vector<uint8_t> after(to - from);
    if (pread(fd, after.data(), after.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(after.size())) {
      std::abort();
    }
    for (uint64_t i = from; i < to; ++i) {
      const uint8_t expected = i < size ? data[i] : 0;
      if (after[i - from] != expected) std::abort();
    }
  }
  close(fd);
  return 0;
}
