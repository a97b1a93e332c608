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

// The last cluster a user may ask for on the volume `disk` was last bound
// to: TotalClusters (the number of the volume's last cluster), held to the
// signed 32-bit range the navigation counts in. nullopt when the volume
// counts no clusters (no drive, no medium, no geometry): then no number is
// out of range and the read says what is wrong instead.
std::optional<int64_t> lastCluster(const TRawDiskAccessComponent& disk);

// "cluster 200000 is out of range: drive E: has clusters 0 to 129022", the
// requested cluster as the user wrote it.
std::string outOfRangeText(std::string_view requested, char letter, int64_t last);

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
  // Why the number asked for is not the cluster shown, as a sentence; an
  // empty text once a cluster has been read again.
  virtual void showNotice(const std::string& text) = 0;

 private:
  friend void readAndShowCluster(ClusterControls&, TRawDiskAccessComponent&, char);
  // The cluster last read, and of which drive: where a number out of range
  // returns to.
  int32_t readNumber_ = 0;
  char readLetter_ = 0;
};

// Read and show the current cluster of drive `letter` (DCClusterChange). A
// number outside 0 to lastCluster() is not read and does not wrap to the
// other end: the controls go back to the cluster read before (cluster 0 on a
// drive just bound) and the notice says which clusters the drive has.
void readAndShowCluster(ClusterControls& controls, TRawDiskAccessComponent& disk, char letter);

// A request the clamping rule held back (previous at cluster 0, next at the
// last, a number set straight into the spin control): when it lies outside
// the clusters `disk` counted at its last binding, the notice says so. The
// cluster shown is what the rule left.
void sayHeldBack(ClusterControls& controls, const TRawDiskAccessComponent& disk, int64_t requested);

// Navigation requests; the clamping rule and DCClusterChange do the rest.
void requestPreviousCluster(ClusterControls& controls);
void requestNextCluster(ClusterControls& controls);

enum class GoToResult {
  NotANumber,  // nothing requested, nothing said
  OutOfRange,  // nothing requested; the notice says which clusters there are
  Requested,
};
// The go-to text, checked as the 64-bit number typed against the clusters
// drive `letter` has now, before any clamping or cut to 32 bits: 200000 on a
// drive of 129023 clusters, -1 and 4294967296 are out of range, not moved
// onto a cluster the user did not ask for.
GoToResult requestGoToText(ClusterControls& controls, TRawDiskAccessComponent& disk, char letter,
                           std::string_view text);

}  // namespace nullvane::viewer
