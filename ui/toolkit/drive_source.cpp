/*
 * Derives the texts and choices the drive list needs from plain drive entries: which types are
 * listed, how a drive is named, and which drive holds a path. The functions keep no state and do
 * not touch the system.
 */
#include "ui/toolkit/drive_source.h"

#include <cctype>
#include <cstdio>
#include <iterator>

namespace nullvane::ui {
namespace {

// The casts matter: isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string trimBlanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

const char* kindName(const DriveListEntry& drive) {
  // Tested ahead of the type, since a floppy entry can also be of type Removable.
  if (drive.floppy) return "Floppy Disk Drive";
  switch (drive.type) {
    case DriveType::Removable: return "Removable Disk";
    case DriveType::Fixed: return "Local Disk";
    case DriveType::RamDisk: return "RAM Disk";
    case DriveType::Remote: return "Network Drive";
    case DriveType::CdRom: return "CD Drive";
    default: return "Unknown Drive";
  }
}

// The match must end at a path separator: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab". An empty
// mount point holds nothing.
bool pathWithin(const std::string& path, const std::string& mountPoint) {
  if (mountPoint.empty() || path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  if (mountPoint == "/" || path.size() == mountPoint.size()) return true;
  return path[mountPoint.size()] == '/';
}

}  // namespace

bool listedDriveType(DriveType type) {
  return type == DriveType::Unknown || type == DriveType::Removable || type == DriveType::Fixed ||
         type == DriveType::RamDisk;
}

std::string shellDisplayName(const DriveListEntry& drive) {
  std::string name = trimBlanks(drive.label);
  if (name.empty()) name = kindName(drive);
  name += " (";
  name += drive.letter;
  name += ":)";
  return trimBlanks(name);
}

std::string driveIdentity(const DriveListEntry& drive) { return driveIdentityText(drive.source, drive.sizeBytes); }

char driveOfPath(const std::vector<DriveListEntry>& drives, const std::string& path) {
  char best = 0;
  size_t bestLength = 0;
  for (const auto& drive : drives) {
    // With equal lengths the later drive wins.
    if (pathWithin(path, drive.mountPoint) && drive.mountPoint.size() >= bestLength) {
      best = drive.letter;
      bestLength = drive.mountPoint.size();
    }
  }
  return best;
}

}  // namespace nullvane::ui
