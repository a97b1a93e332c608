#include "platform/fmifs/tool_lines.h"

#include <cctype>

namespace nullvane::fmifs {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "mkfs.fat 4.2 (2021-01-31)": the name, a version and a date in brackets.
bool versionBanner(std::string_view line) {
  for (std::string_view tool : {"mkfs.fat ", "mkdosfs ", "fsck.fat ", "dosfsck "}) {
    if (startsWith(line, tool) && endsWith(line, ")") && contains(line, " (")) {
      const char first = line[tool.size()];
      return std::isdigit(static_cast<unsigned char>(first)) != 0;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> plainToolLine(std::string_view toolLine) {
  const std::string_view line = trimmed(toolLine);
  if (line.empty()) return std::nullopt;

  // mkntfs on an image file, with -F:
  //   stick.img is not a block device.
  //   mkntfs forced anyway.
  // We chose the image; the tool's doubt says nothing to the user.
  if (endsWith(line, " is not a block device.") || line == "mkntfs forced anyway.") return std::nullopt;
  // mkntfs without the geometry of a disk it cannot ask:
  //   The sector size was not specified for stick.img and it could not be
  //   obtained automatically.  It has been set to 512 bytes.
  //   To boot from a device, Windows needs the 'partition start sector', ...
  //   Windows will not be able to boot from this device.
  // A wiped data volume is never booted from.
  if (contains(line, "was not specified for") && contains(line, "It has been set to")) return std::nullopt;
  if (startsWith(line, "To boot from a device, Windows needs") ||
      line == "Windows will not be able to boot from this device.")
    return std::nullopt;
  //   Cluster size has been automatically set to 4096 bytes.
  if (constexpr std::string_view p = "Cluster size has been automatically set to "; startsWith(line, p)) {
    std::string_view size = line.substr(p.size());
    if (endsWith(size, ".")) size.remove_suffix(1);
    return "Cluster size: " + std::string(size);
  }
  //   Creating NTFS volume structures.
  //   mkntfs completed successfully. Have a nice day.
  if (line == "Creating NTFS volume structures.") return std::string("Writing the NTFS file system");
  if (startsWith(line, "mkntfs completed successfully.")) return std::string("The NTFS file system is written");

  // mkfs.fat:
  //   mkfs.fat 4.2 (2021-01-31)
  //   mkfs.fat: Warning: lowercase labels might not work properly on some systems
  //   WARNING: Number of clusters for 32 bit FAT is less then suggested minimum.
  // Labels are upper-cased before they reach the tool.
  if (versionBanner(line)) return std::nullopt;
  if (contains(line, "Warning: lowercase labels might not work")) return std::nullopt;
  if (startsWith(line, "WARNING: Number of clusters for 32 bit FAT is less then suggested minimum"))
    return std::string("The volume is small for FAT32: some systems may not read it");
  return std::string(line);
}

}  // namespace nullvane::fmifs
