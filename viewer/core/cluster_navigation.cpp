/*
 * Turns navigation requests into cluster numbers, then reads the chosen cluster and shows it. The
 * request functions only compute a number and hand it to the controls; the controls' change event
 * leads back to readAndShowCluster, which can therefore run inside itself. That procedure binds
 * the drive first, since the cluster total it compares with comes from the binding.
 */
#include "viewer/core/cluster_navigation.h"

#include <limits>

#include "viewer/core/raw_disk_access.h"

namespace nullvane::viewer {
namespace {

// Holds at the nearest end of the range, where lowSigned32 wraps around instead.
int32_t saturate32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t spinClamp(int64_t requested, int32_t minValue, int32_t maxValue) {
  if (minValue != maxValue) {
    if (requested < minValue) return minValue;
    if (requested > maxValue) return maxValue;
  }
  return saturate32(requested);
}

std::optional<int64_t> parseGoToText(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Empty text, a lone sign or a bare prefix such as "0x" has no digits and is no number.
  if (i == n) return std::nullopt;

  uint64_t magnitude = 0;
  if (hex) {
    // Up to 64 bits of digits, taken as a two's-complement pattern.
    for (; i < n; ++i) {
      int d = hexDigit(text[i]);
      // Tested before the shift: the top four bits must still be free, so leading zeros cost
      // nothing but a 17th significant digit is refused.
      if (d < 0 || magnitude > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
      magnitude = (magnitude << 4) | static_cast<uint64_t>(d);
    }
    // Negating in unsigned arithmetic is defined for every pattern, 2^63 included.
    return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
  }
  // The negative side reaches one further, so -9223372036854775808 is accepted and its positive
  // counterpart is not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Asks whether magnitude * 10 + d would pass the limit without computing it, as the product
    // itself could overflow.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
}

int32_t lowSigned32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu));
}

void readAndShowCluster(ClusterControls& controls, TRawDiskAccessComponent& disk, char letter) {
  disk.setLogicalDrive(letter);
  // Each request below may run this procedure again through the change
  // event; this run then goes on with the number as it stands afterwards.
  if (controls.clusterNumber() < 0) controls.requestClusterNumber(saturate32(disk.TotalClusters() - 1));
  if (disk.TotalClusters() < controls.clusterNumber()) controls.requestClusterNumber(0);
  // The scroll bar may clamp this position and request it back as the cluster number, so the
  // number is read again below.
  controls.setScrollPosition(controls.clusterNumber());

  // Taken only after all the requests, and set on the disk again, because a nested run binds the
  // drive anew and moves its cluster number.
  const int32_t number = controls.clusterNumber();
  // A refused number would leave the component on the cluster it had, and
  // its bytes must never be shown under another number.
  const bool accepted = disk.setClusterNumber(number);
  disk.setClusterCount(1);
  if (accepted) disk.ReadDrive();
  if (accepted && disk.StatusCode() == TRawDiskAccessComponent::StatusOk) {
    controls.showCluster(disk.DiskBufferStream());
  } else if (accepted) {
    controls.showReadFailure(disk.StatusText());
  } else {
    controls.showReadFailure(disk.Bound() ? "Cluster " + std::to_string(number) + " lies outside the volume."
                                          : disk.StatusText());
  }
}

void requestPreviousCluster(ClusterControls& controls) {
  // Widened to 64 bits so that stepping below the lowest 32-bit number wraps to the highest
  // instead of overflowing a signed int.
  controls.requestClusterNumber(lowSigned32(int64_t{controls.clusterNumber()} - 1));
}

void requestNextCluster(ClusterControls& controls) {
  controls.requestClusterNumber(lowSigned32(int64_t{controls.clusterNumber()} + 1));
}

bool requestGoToText(ClusterControls& controls, std::string_view text) {
  auto value = parseGoToText(text);
  if (!value) return false;
  // Only the low 32 bits count: "$100000005" asks for cluster 5 and "$FFFFFFFF" for -1, which then
  // meets the clamping rule.
  controls.requestClusterNumber(lowSigned32(*value));
  return true;
}

}  // namespace nullvane::viewer
