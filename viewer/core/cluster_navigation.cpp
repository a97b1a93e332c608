/*
 * Moves the viewer between clusters and keeps the number, scroll bar, hex view and notice in step.
 * Buttons and go-to text only request a number; the control's change event then runs
 * readAndShowCluster, which binds the drive, checks the range, reads and shows. That procedure can
 * re-enter itself through the controls, so the order of its steps matters. The cluster and drive
 * it last tried to read are kept in ClusterControls, as the place to return to from a number out
 * of range.
 */
#include "viewer/core/cluster_navigation.h"

#include <algorithm>
#include <limits>

#include "platform/core/ascii_case.h"
#include "viewer/core/raw_disk_access.h"

namespace nullvane::viewer {
namespace {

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

// Equal bounds, such as 0 and 0, switch the clamping off, so a request of -5 stands; only the cut
// to the 32-bit range remains.
int32_t spinClamp(int64_t requested, int32_t minValue, int32_t maxValue) {
  if (minValue != maxValue) {
    if (requested < minValue) return minValue;
    if (requested > maxValue) return maxValue;
  }
  return saturate32(requested);
}

// Works in one pass: blanks, sign, prefix, digits. Digits are gathered unsigned and the sign is
// applied at the end by two's complement, so the lowest 64-bit value needs no special case. "x1F"
// gives 31 and "-$10" gives -16.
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
  // Catches empty text, a lone sign and a prefix without digits.
  if (i == n) return std::nullopt;

  uint64_t magnitude = 0;
  if (hex) {
    // Up to 64 bits of digits, taken as a two's-complement pattern.
    for (; i < n; ++i) {
      int d = hexDigit(text[i]);
      // Tests for room before shifting: once the top four bits are in use, another digit would
      // push them out. Sixteen F digits still pass and read as -1.
      if (d < 0 || magnitude > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
      magnitude = (magnitude << 4) | static_cast<uint64_t>(d);
    }
    return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
  }
  // A negative number may reach 2^63, one more than a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rearranged from magnitude * 10 + d > limit, so that the test itself cannot overflow.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
}

// 4294967296 becomes 0 and 4294967295 becomes -1, which is why a range check has to be made on the
// 64-bit value beforehand.
int32_t lowSigned32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu));
}

std::optional<int64_t> lastCluster(const TRawDiskAccessComponent& disk) {
  if (!disk.Bound() || disk.ClusterSize() == 0 || disk.TotalClusters() <= 0) return std::nullopt;
  return std::min<int64_t>(disk.TotalClusters(), std::numeric_limits<int32_t>::max());
}

std::string outOfRangeText(std::string_view requested, char letter, int64_t last) {
  return "cluster " + std::string(requested) + " is out of range: drive " + std::string(1, asciiUpper(letter)) +
         ": has clusters 0 to " + std::to_string(last);
}

namespace {

// outOfRangeText starts in lower case and has no full stop; this turns it into the text of a
// notice.
std::string sentence(std::string text) {
  if (!text.empty()) text[0] = asciiUpper(text[0]);
  return text + ".";
}

}  // namespace

// Binds the drive first, since the range check uses the cluster count of the volume bound at that
// moment.
void readAndShowCluster(ClusterControls& controls, TRawDiskAccessComponent& disk, char letter) {
  disk.setLogicalDrive(letter);
  const int32_t requested = controls.clusterNumber();
  if (const auto last = lastCluster(disk); last && (requested < 0 || requested > *last)) {
    // Going back reads that cluster through the change event, which clears
    // the notice; the notice then says why the number asked for is not shown.
    const bool sameDrive = controls.readLetter_ == disk.LogicalDrive();
    // Lies within 0 to last by construction, so the nested run started by the change event does
    // not come back to this branch if the control takes the number as given.
    const int32_t back =
        sameDrive && controls.readNumber_ >= 0 && controls.readNumber_ <= *last ? controls.readNumber_ : 0;
    controls.requestClusterNumber(back);
    controls.showNotice(sentence(outOfRangeText(std::to_string(requested), disk.LogicalDrive(), *last)));
    return;
  }
  controls.setScrollPosition(requested);
  // Moving the bar may have run this procedure again with its position; the
  // number as it stands now is the one read.
  const int32_t number = controls.clusterNumber();
  // Recorded before the read, so a cluster that fails to read is still the one returned to later.
  controls.readNumber_ = number;
  controls.readLetter_ = disk.LogicalDrive();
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
  controls.showNotice({});
}

// Does not bind the drive again, and a request inside the range leaves any notice as it is.
void sayHeldBack(ClusterControls& controls, const TRawDiskAccessComponent& disk, int64_t requested) {
  const auto last = lastCluster(disk);
  if (!last || (requested >= 0 && requested <= *last)) return;
  controls.showNotice(sentence(outOfRangeText(std::to_string(requested), disk.LogicalDrive(), *last)));
}

// The step is taken in 64 bits, so that the lowest 32-bit number wraps instead of overflowing a
// signed type.
void requestPreviousCluster(ClusterControls& controls) {
  controls.requestClusterNumber(lowSigned32(int64_t{controls.clusterNumber()} - 1));
}

void requestNextCluster(ClusterControls& controls) {
  controls.requestClusterNumber(lowSigned32(int64_t{controls.clusterNumber()} + 1));
}

GoToResult requestGoToText(ClusterControls& controls, TRawDiskAccessComponent& disk, char letter,
                           std::string_view text) {
  const auto value = parseGoToText(text);
  if (!value) return GoToResult::NotANumber;
  disk.setLogicalDrive(letter);
  if (const auto last = lastCluster(disk); last && (*value < 0 || *value > *last)) {
    // Quotes the number as typed, so "$30D40" is not turned into decimal in the notice.
    const size_t first = text.find_first_not_of(' ');  // a number follows: never npos
    controls.showNotice(sentence(outOfRangeText(text.substr(first), disk.LogicalDrive(), *last)));
    return GoToResult::OutOfRange;
  }
  // Cleared before the request: asking for the number already shown fires no change event, so an
  // old notice would stay, while clearing afterwards could wipe one the request had just raised.
  controls.showNotice({});
  // With a known last cluster the value already fits 32 bits here; only on a volume that counts no
  // clusters can the cut change it.
  controls.requestClusterNumber(lowSigned32(*value));
  return GoToResult::Requested;
}

}  // namespace nullvane::viewer
