#include "ui/toolkit/drive_source.h"

#include <cctype>
#include <cstdio>
#include <iterator>

namespace nullvane::ui {
namespace {

std::string trimBlanks(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

const char* driveKindName(DriveType type, bool floppy) {
  if (floppy) return "Floppy Disk Drive";
  switch (type) {
    case DriveType::Removable: return "Removable Disk";
    case DriveType::Fixed: return "Local Disk";
    case DriveType::RamDisk: return "RAM Disk";
    case DriveType::Remote: return "Network Drive";
    case DriveType::CdRom: return "CD Drive";
    default: return "Unknown Drive";
  }
}

namespace {

const char* kindName(const DriveListEntry& drive) { return driveKindName(drive.type, drive.floppy); }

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

std::string driveTypeText(const DriveListEntry& drive) {
  std::string kind;
  if (drive.floppy) {
    kind = "Floppy disk";
  } else {
    switch (drive.type) {
      case DriveType::Removable: kind = "Removable disk"; break;
      case DriveType::Fixed: kind = "Fixed disk"; break;
      case DriveType::RamDisk: kind = "RAM disk"; break;
      default: return drive.image ? "Gone (the attached image is no longer there)" : "Gone";
    }
  }
  if (drive.systemVolume) return kind + ", holds the running system";
  if (drive.image) return kind + ", attached image";
  return kind;
}

std::vector<std::pair<std::string, std::string>> driveFactRows(const DriveListEntry& drive) {
  std::vector<std::pair<std::string, std::string>> rows;
  const bool folder = drive.type == DriveType::RamDisk && drive.image;
  if (!drive.source.empty())
    rows.emplace_back(folder ? "Folder:" : drive.image && drive.source.rfind("/dev/", 0) != 0 ? "Image:" : "Device:",
                      drive.source);
  rows.emplace_back("Size:", drive.sizeBytes > 0 ? byteSizeText(drive.sizeBytes) + " (" +
                                                       std::to_string(drive.sizeBytes) + " bytes)"
                                                 : std::string("unknown"));
  rows.emplace_back("Drive Type:", driveTypeText(drive));
  if (!drive.model.empty()) rows.emplace_back("Model:", drive.model);
  if (!drive.deviceSerial.empty()) rows.emplace_back("Disk Serial Number:", drive.deviceSerial);
  return rows;
}

char driveOfPath(const std::vector<DriveListEntry>& drives, const std::string& path) {
  char best = 0;
  size_t bestLength = 0;
  for (const auto& drive : drives) {
    if (pathWithin(path, drive.mountPoint) && drive.mountPoint.size() >= bestLength) {
      best = drive.letter;
      bestLength = drive.mountPoint.size();
    }
  }
  return best;
}

}  // namespace nullvane::ui
