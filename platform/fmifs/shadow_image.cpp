/*
 * Gives a formatting tool a sparse file to write into and then carries the written parts over to a
 * device descriptor. create makes a private folder and an all-hole file of the requested size, the
 * tool fills it by path, and copyWrittenExtents walks the data extents in ascending order. The
 * object owns both folder and file, so it has to outlive the tool run and the copy.
 */
#include "platform/fmifs/shadow_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/errno_text.h"
#include "platform/core/positioned_io.h"
#include "platform/core/unique_fd.h"

namespace nullvane::fmifs {

namespace {

bool writeAll(int fd, const uint8_t* data, size_t length, uint64_t offset, int* error) {
  size_t done = 0;
  // A short write without an error code is reported as EIO, so the caller never sees a failure
  // with error 0.
  if (const int r = pwriteAll(fd, offset, data, length, &done); r != 0 || done < length) {
    *error = r != 0 ? -r : EIO;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ShadowImage> ShadowImage::create(uint64_t sizeBytes, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  std::string folder = base + "/nullvane-format-XXXXXX";
  // mkdtemp makes the folder 0700: nobody else can reach or swap the file.
  if (!::mkdtemp(folder.data())) {
    if (error) *error = "No private folder for the new file system could be made in " + base + ": " + errnoText(errno);
    return nullptr;
  }
  // Built before the file is opened, so that a failed open or ftruncate still removes the folder
  // through the destructor.
  std::unique_ptr<ShadowImage> image(new ShadowImage(folder, folder + "/volume.img"));
  const UniqueFd file(::open(image->path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0 || ::ftruncate(file.get(), static_cast<off_t>(sizeBytes)) != 0) {
    if (error) {
      *error = "No sparse file of " + std::to_string(sizeBytes) + " bytes for the new file system could be made in " +
               base + ": " + errnoText(errno);
    }
    return nullptr;
  }
  return image;
}

ShadowImage::~ShadowImage() {
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
}

ExtentCopyResult ShadowImage::copyWrittenExtents(int deviceFd) const {
  ExtentCopyResult result;
  const UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) {
    result.error = errno;
    return result;
  }
  std::vector<uint8_t> buffer(1 << 20);
  off_t position = 0;
  for (;;) {
    const off_t data = ::lseek(file.get(), position, SEEK_DATA);
    if (data < 0) {
      // ENXIO is the normal end: only a hole, or nothing, is left.
      if (errno == ENXIO) break;  // no data past `position`
      result.error = errno;
      result.errorOffset = static_cast<uint64_t>(position);
      return result;
    }
    // The end of the file counts as a hole, so this also succeeds for an extent that reaches it.
    const off_t hole = ::lseek(file.get(), data, SEEK_HOLE);
    if (hole < 0) {
      result.error = errno;
      result.errorOffset = static_cast<uint64_t>(data);
      return result;
    }
    for (off_t at = data; at < hole;) {
      // An extent of 2.5 MiB is copied in pieces of up to 1 MiB, at least three in all.
      const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
      const ssize_t got = ::pread(file.get(), buffer.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      // Reading 0 bytes inside an extent means the file has shrunk; treating it as an error keeps
      // the loop from spinning on the same offset.
      if (got <= 0) {
        result.error = got < 0 ? errno : EIO;
        result.errorOffset = static_cast<uint64_t>(at);
        return result;
      }
      if (!writeAll(deviceFd, buffer.data(), static_cast<size_t>(got), static_cast<uint64_t>(at), &result.error)) {
        result.errorOffset = static_cast<uint64_t>(at);
        return result;
      }
      at += got;
      result.bytesCopied += static_cast<uint64_t>(got);
    }
    position = hole;
  }
  // Writes may still sit in the cache and fail only now, so `completed` is set after the flush;
  // bytesCopied can be complete while `completed` is false.
  if (::fdatasync(deviceFd) != 0) {
    result.error = errno;
    return result;
  }
  result.completed = true;
  return result;
}

}  // namespace nullvane::fmifs
