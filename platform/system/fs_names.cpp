#include "platform/system/fs_names.h"

#include <cctype>
#include <string>

namespace nullvane {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex digits of `text` in order, separators dropped; empty when some
// other character shows the text is not a hex number at all.
std::string hexDigitsOnly(std::string_view text, bool allowOtherSeparators) {
  std::string digits;
  for (char c : text) {
    if (hexDigit(c) >= 0) {
      digits.push_back(c);
    } else if (c == '-' || (allowOtherSeparators && (c == ':' || c == '.' || c == ' '))) {
      continue;
    } else {
      return {};
    }
  }
  return digits;
}

uint64_t parseHex(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) value = (value << 4) | static_cast<uint64_t>(hexDigit(c));
  return value;
}

}  // namespace

bool isFatType(std::string_view type) { return type == "vfat" || type == "msdos"; }

bool isNtfsType(std::string_view type) { return type == "ntfs" || type == "ntfs3"; }

std::string windowsFileSystemName(std::string_view type, std::string_view version) {
  if (isFatType(type)) return version == "FAT32" ? "FAT32" : "FAT";
  if (isNtfsType(type)) return "NTFS";
  if (type == "exfat") return "exFAT";
  if (type == "udf") return "UDF";
  if (type == "iso9660") return "CDFS";
  return std::string(type);
}

uint32_t volumeSerialFromUuid(std::string_view type, std::string_view uuid) {
  if (isFatType(type) || type == "exfat") {
    // "XXXX-XXXX": the 32-bit volume ID, high half first.
    std::string digits = hexDigitsOnly(uuid, false);
    if (digits.size() != 8) return 0;
    return static_cast<uint32_t>(parseHex(digits));
  }
  if (isNtfsType(type)) {
    // Sixteen digits of the 64-bit serial; Windows shows its low 32 bits.
    std::string digits = hexDigitsOnly(uuid, false);
    if (digits.empty() || digits.size() > 16) return 0;
    return static_cast<uint32_t>(parseHex(digits) & 0xFFFFFFFFu);
  }
  std::string digits = hexDigitsOnly(uuid, true);
  if (digits.size() < 8) return 0;
  return static_cast<uint32_t>(parseHex(std::string_view(digits).substr(0, 8)));
}

}  // namespace nullvane
