#pragma once
// How the drive table keeps attached images and remembered letters in the
// hive: one record per letter, the path and drive type under Images, what the
// path was when attached under Identities, a volume's remembered letter under
// Letters. Read and written only by the drive table.

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/registry.h"
#include "platform/system/drives.h"

namespace nullvane::drive_records {

inline constexpr const char* kImagesKey = "Software\\Nullvane\\Drives\\Images";
inline constexpr const char* kLettersKey = "Software\\Nullvane\\Drives\\Letters";
// "E" = "f 2049:1234567": what the image drive E's path was when attached.
inline constexpr const char* kIdentitiesKey = "Software\\Nullvane\\Drives\\Identities";
// "E" = "1767430000": when the volume remembered under Letters was last seen
// or let go, in seconds since the epoch; the oldest gives way first.
inline constexpr const char* kLastUsedKey = "Software\\Nullvane\\Drives\\LastUsed";

struct ImageRecord {
  char letter = 0;
  ImageKind kind = ImageKind::Fixed;
  std::string path;
  SourceIdentity identity;
};

SourceIdentity identityOf(const struct stat& st);
std::string identityText(const SourceIdentity& id);
SourceIdentity parseIdentity(const std::string& text);
const char* kindName(ImageKind kind);
// Stored as "E" = "removable|/home/me/stick.img".
std::optional<ImageRecord> parseImageRecord(const std::string& name, const RegistryValue& value);
std::vector<ImageRecord> readImageRecords(Registry& hive);
std::map<char, std::string> readRememberedLetters(Registry& hive);
std::map<char, int64_t> readLastUsed(Registry& hive);

}  // namespace nullvane::drive_records
