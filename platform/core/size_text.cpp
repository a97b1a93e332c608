#include "platform/core/size_text.h"

#include <cstdio>
#include <iterator>

namespace nullvane {

std::string byteSizeText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // 1023.96 MiB would print as "1024.0 MiB": round first, then pick the unit.
  while (unit + 1 < std::size(kUnits) && value >= 1023.95) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  const double tenths = static_cast<double>(static_cast<uint64_t>(value * 10.0 + 0.5)) / 10.0;
  if (tenths == static_cast<double>(static_cast<uint64_t>(tenths)))
    std::snprintf(text, sizeof text, "%.0f %s", tenths, kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", tenths, kUnits[unit]);
  return text;
}

std::string driveIdentityText(const std::string& source, uint64_t sizeBytes) {
  std::string text = source;
  if (sizeBytes > 0) {
    if (!text.empty()) text += ", ";
    text += byteSizeText(sizeBytes);
  }
  return text;
}

}  // namespace nullvane
