#pragma once
// What happened to a few files while a test ran, from inotify: which were
// opened, and whether any was opened for writing, written or had its
// attributes changed. inotify sees every open of the file's inode, whoever
// opens it and through whatever path, device nodes included.

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nullvane::test {

class FileWatch {
 public:
  static constexpr uint32_t kWriteEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

  // The events that show `file` was changed, or opened to be. A loop device
  // node is the exception: setting up any loop device on this machine opens
  // for writing whichever node LOOP_CTL_GET_FREE named, and a set-up that
  // loses the race to another closes that node again without writing, so
  // there only a write (or new attributes) says the node was changed; the
  // bytes are compared besides.
  static uint32_t writeEventsOf(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::is_block_file(file, ec) ? (IN_MODIFY | IN_ATTRIB) : kWriteEvents;
  }

  explicit FileWatch(const std::vector<std::filesystem::path>& files) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& file : files) {
      const int wd = fd_ < 0 ? -1 : inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | kWriteEvents);
      if (wd < 0) {
        ok_ = false;
      } else {
        names_[wd] = file.string();
      }
    }
  }
  ~FileWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool ok() const { return ok_ && fd_ >= 0; }

  // Everything seen since the last call, or-ed per file.
  std::map<std::string, uint32_t> events() {
    std::map<std::string, uint32_t> seen;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        if (event.mask & IN_Q_OVERFLOW) overflowed_ = true;
        if (auto it = names_.find(event.wd); it != names_.end()) seen[it->second] |= event.mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
    }
    return seen;
  }
  bool overflowed() const { return overflowed_; }

  static std::string describe(uint32_t mask) {
    std::string text;
    if (mask & IN_OPEN) text += " opened";
    if (mask & IN_CLOSE_NOWRITE) text += " closed-after-reading";
    if (mask & IN_MODIFY) text += " WRITTEN";
    if (mask & IN_CLOSE_WRITE) text += " CLOSED-AFTER-OPENING-FOR-WRITING";
    if (mask & IN_ATTRIB) text += " ATTRIBUTES-CHANGED";
    return text.empty() ? " nothing" : text;
  }

 private:
  int fd_;
  bool ok_ = true;
  bool overflowed_ = false;
  std::map<int, std::string> names_;
};

}  // namespace nullvane::test
