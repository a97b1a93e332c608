/*
 * Turns the hive's one-letter values into typed records and image identities back into text.
 * Malformed values are skipped or give a default identity, so one bad entry does not stop the rest
 * from loading. Image paths and identities sit under separate keys and are joined here by
 * normalized drive letter.
 */
#include "platform/system/drive_records.h"

#include <algorithm>
#include <cstdio>

#include "platform/system/drive_letters.h"

namespace nullvane::drive_records {

SourceIdentity identityOf(const struct stat& st) {
  SourceIdentity id;
  // A block device is known by the number it stands for, st_rdev, so another node for the same
  // device matches. Files and directories need both file system and inode, as inode numbers repeat
  // across file systems.
  if (S_ISBLK(st.st_mode)) {
    id.kind = SourceIdentity::Kind::Block;
    id.device = static_cast<uint64_t>(st.st_rdev);
  } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    id.kind = S_ISREG(st.st_mode) ? SourceIdentity::Kind::File : SourceIdentity::Kind::Directory;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
  }
  return id;
}

std::string identityText(const SourceIdentity& id) {
  return std::string(1, static_cast<char>(id.kind)) + " " + std::to_string(id.device) + ":" + std::to_string(id.inode);
}

SourceIdentity parseIdentity(const std::string& text) {
  SourceIdentity id;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char kind = 0;
  if (std::sscanf(text.c_str(), "%c %llu:%llu", &kind, &device, &inode) != 3) return id;
  // Must precede the cast below. A new kind needs its letter here too, or its stored text reads
  // back as a default identity.
  if (kind != 'b' && kind != 'f' && kind != 'd') return id;
  id.kind = static_cast<SourceIdentity::Kind>(kind);
  id.device = device;
  id.inode = inode;
  return id;
}

// These words are stored in the hive, and parseImageRecord must accept each of them.
const char* kindName(ImageKind kind) {
  switch (kind) {
    case ImageKind::Fixed: return "fixed";
    case ImageKind::Removable: return "removable";
    case ImageKind::Floppy: return "floppy";
    case ImageKind::Flash: return "flash";
  }
  return "fixed";
}

std::optional<ImageRecord> parseImageRecord(const std::string& name, const RegistryValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (name.size() != 1 || !text) return std::nullopt;
  ImageRecord record;
  record.letter = normalizeDriveLetter(name[0]);
  // Only the first bar separates, so "fixed|/a|b.img" yields the path "/a|b.img".
  const size_t bar = text->find('|');
  if (!record.letter || bar == std::string::npos) return std::nullopt;
  const std::string kind = text->substr(0, bar);
  if (kind == "fixed") {
    record.kind = ImageKind::Fixed;
  } else if (kind == "removable") {
    record.kind = ImageKind::Removable;
  } else if (kind == "floppy") {
    record.kind = ImageKind::Floppy;
  } else if (kind == "flash") {
    record.kind = ImageKind::Flash;
  } else {
    return std::nullopt;
  }
  record.path = text->substr(bar + 1);
  if (record.path.empty() || record.path[0] != '/') return std::nullopt;
  return record;
}

std::vector<ImageRecord> readImageRecords(Registry& hive) {
  std::map<char, SourceIdentity> identities;
  for (const auto& [name, value] : hive.values(kIdentitiesKey)) {
    const auto* text = std::get_if<std::string>(&value);
    if (name.size() != 1 || !text) continue;
    if (const char letter = normalizeDriveLetter(name[0])) identities[letter] = parseIdentity(*text);
  }
  std::vector<ImageRecord> records;
  for (const auto& [name, value] : hive.values(kImagesKey)) {
    auto record = parseImageRecord(name, value);
    if (!record) continue;
    // Names "e" and "E" both normalize to E; the first valid record wins, keeping one image per
    // letter.
    const bool duplicate = std::any_of(records.begin(), records.end(),
                                       [&](const ImageRecord& r) { return r.letter == record->letter; });
    if (duplicate) continue;
    // An image with no stored identity keeps the default one and is still listed.
    if (auto it = identities.find(record->letter); it != identities.end()) record->identity = it->second;
    records.push_back(std::move(*record));
  }
  return records;
}

std::map<char, std::string> readRememberedLetters(Registry& hive) {
  std::map<char, std::string> remembered;
  for (const auto& [name, value] : hive.values(kLettersKey)) {
    const auto* key = std::get_if<std::string>(&value);
    if (name.size() != 1 || !key || key->empty()) continue;
    // Unlike images, a later value for the same letter replaces the earlier one.
    if (const char letter = normalizeDriveLetter(name[0])) remembered[letter] = *key;
  }
  return remembered;
}

}  // namespace nullvane::drive_records
