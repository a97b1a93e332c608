#pragma once
// How the viewer moves between clusters: the spin control's clamping rule,
// the go-to text, and the read-and-show procedure (DCClusterChange) written
// once against the two controls it drives, so the window's widgets and a
// window-free model (the CLI, the tests) behave alike.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nullvane {
class TRawDiskAccessComponent;
}

namespace nullvane::viewer {

// The spin control's rule: with differing bounds a request is clamped into
// them; with equal bounds every number stands, negative ones included.
int32_t spinClamp(int64_t requested, int32_t minValue, int32_t maxValue);

// The go-to text as a signed 64-bit integer: leading blanks, an optional
// sign, then decimal digits, or hexadecimal digits after "$", "x" or "0x"
// (either case). Nothing may follow the digits. nullopt when the text is not
// such a number or does not fit 64 bits.
std::optional<int64_t> parseGoToText(std::string_view text);

// The low 32 bits read as a signed number.
int32_t lowSigned32(int64_t value);

// The two controls DCClusterChange drives, and the hex view it fills.
class ClusterControls {
 public:
  virtual ~ClusterControls() = default;
  ClusterControls() = default;
  ClusterControls(const ClusterControls&) = delete;
  ClusterControls& operator=(const ClusterControls&) = delete;

  virtual int32_t clusterNumber() const = 0;
  // Through the clamping rule; the change event (which runs DCClusterChange
  // again) only when the number shown changes.
  virtual void requestClusterNumber(int32_t number) = 0;
  virtual void setClusterMinValue(int32_t value) = 0;
  virtual void setClusterMaxValue(int32_t value) = 0;
  // The scroll bar clamps into its range; when that moves it, its change
  // event requests the new position as the cluster number.
  virtual void setScrollPosition(int32_t position) = 0;
  virtual void setScrollMax(int32_t maximum) = 0;
  virtual void showCluster(std::span<const uint8_t> bytes) = 0;
  virtual void showReadFailure(const std::string& reason) = 0;
};

// Read and show the current cluster of drive `letter` (DCClusterChange).
void readAndShowCluster(ClusterControls& controls, TRawDiskAccessComponent& disk, char letter);

// Navigation requests; the clamping rule and DCClusterChange do the rest.
void requestPreviousCluster(ClusterControls& controls);
void requestNextCluster(ClusterControls& controls);
// False (nothing requested) when the text is not a number.
bool requestGoToText(ClusterControls& controls, std::string_view text);

}  // namespace nullvane::viewer
