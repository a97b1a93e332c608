#include "platform/ntfs/ntfs_log.h"

#include <algorithm>
#include <mutex>

#include "platform/ntfs/ntfs_lib.h"
#include "platform/core/errno_text.h"

namespace nullvane::ntfs {
namespace {

thread_local std::string tLastMessage;

constexpr u32 kKeptLevels = NTFS_LOG_LEVEL_WARNING | NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR |
                            NTFS_LOG_LEVEL_CRITICAL;
constexpr u32 kDroppedLevels = NTFS_LOG_LEVEL_DEBUG | NTFS_LOG_LEVEL_TRACE | NTFS_LOG_LEVEL_QUIET |
                               NTFS_LOG_LEVEL_INFO | NTFS_LOG_LEVEL_VERBOSE | NTFS_LOG_LEVEL_PROGRESS |
                               NTFS_LOG_LEVEL_ENTER | NTFS_LOG_LEVEL_LEAVE;

__attribute__((format(printf, 6, 0))) int keepMessage(const char* /*function*/, const char* /*file*/,
                                                      int /*line*/, u32 level, void* /*data*/,
                                                      const char* format, va_list args) {
  // The library reads errno right after logging; a handler must not change it.
  const int savedErrno = errno;
  if ((level & kKeptLevels) != 0 && format != nullptr) {
    char buffer[512];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n > 0) {
      std::string text(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
      if (level & NTFS_LOG_LEVEL_PERROR) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        text += ": ";
        text += errnoText(savedErrno);
      }
      // Keep one line: the library ends most messages with a newline and
      // sometimes writes two lines for one event.
      for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (!text.empty()) tLastMessage = std::move(text);
    }
  }
  errno = savedErrno;
  return 0;
}

}  // namespace

void installQuietLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    ntfs_log_set_handler(keepMessage);
    ntfs_log_clear_levels(kDroppedLevels);
    ntfs_log_set_levels(kKeptLevels);
    // File names on our side are UTF-8 whatever the process locale is.
    ntfs_set_char_encoding("UTF-8");
  });
}

void clearLibraryMessage() { tLastMessage.clear(); }

std::string lastLibraryMessage() { return tLastMessage; }

}  // namespace nullvane::ntfs
