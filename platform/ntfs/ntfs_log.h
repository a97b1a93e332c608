#pragma once
// libntfs-3g writes its diagnostics to stderr unless told otherwise. We keep
// them instead: the last warning or error of each thread is remembered so an
// error message of ours can quote the library's reason, and nothing reaches
// the terminal or the task log on its own.

#include <string>

namespace nullvane::ntfs {

// Installs the quiet handler; safe to call any number of times, from any thread.
void installQuietLog();
// Forgets what the library said on this thread so far.
void clearLibraryMessage();
// The library's last warning or error on this thread, one line, or "" if none.
std::string lastLibraryMessage();

}  // namespace nullvane::ntfs
