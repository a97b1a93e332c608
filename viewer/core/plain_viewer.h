#pragma once
// The viewer without a window: the spin control and the scroll bar as plain
// numbers that follow the same rules as the window's widgets. The CLI's
// "view" command and the navigation tests use it.

#include <cstdint>
#include <string>
#include <vector>

#include "viewer/core/cluster_navigation.h"
#include "viewer/core/drive_info_rows.h"
#include "viewer/core/raw_disk_access.h"

namespace nullvane::viewer {

class PlainClusterViewer final : public ClusterControls {
 public:
  PlainClusterViewer(RawVolumeSource& source, DriveInfoRows& rows);

  // The drive-selector rule: a refresh only for a first or a different letter
  // (either case; anything but A..Z is ignored). SuppressDriveChange still
  // takes the letter but skips the refresh.
  void bindDrive(char letter);
  bool SuppressDriveChange = false;
  char boundLetter() const { return letter_; }  // lower case, 0 when none

  void previous() { requestPreviousCluster(*this); }
  void next() { requestNextCluster(*this); }
  // True when the number was requested: a text that is no number, or a
  // number out of range, requests nothing (the notice says why for the latter).
  bool goTo(std::string_view text) { return requestGoToText(*this, disk_, letter_, text) == GoToResult::Requested; }
  // A move of the scroll bar by the user (arrow, page, thumb, Home/End).
  void scrollTo(int32_t position) { setScrollPosition(position); }
  void scrollBy(int32_t delta) { setScrollPosition(static_cast<int32_t>(int64_t{scrollPosition_} + delta)); }

  int32_t clusterNumber() const override { return value_; }
  int32_t minValue() const { return min_; }
  int32_t maxValue() const { return max_; }
  int32_t scrollPosition() const { return scrollPosition_; }
  int32_t scrollMax() const { return scrollMax_; }

  // What the hex view holds: the bytes of the last good read, or nothing.
  const std::vector<uint8_t>& contents() const { return contents_; }
  bool lastReadFailed() const { return failed_; }
  const std::string& failureReason() const { return reason_; }
  // Why the number asked for is not shown ("Cluster 1000 is out of range:
  // ..."); empty once a cluster has been read again.
  const std::string& notice() const { return notice_; }
  // Every read DCClusterChange made, in order: the cluster number shown and
  // whether the read succeeded.
  struct ReadRecord {
    int32_t number;
    bool ok;
    bool operator==(const ReadRecord&) const = default;
  };
  const std::vector<ReadRecord>& readLog() const { return readLog_; }
  void clearReadLog() { readLog_.clear(); }

  TRawDiskAccessComponent& disk() { return disk_; }

  void requestClusterNumber(int32_t number) override;
  void setClusterMinValue(int32_t value) override { min_ = value; }
  void setClusterMaxValue(int32_t value) override { max_ = value; }
  void setScrollPosition(int32_t position) override;
  void setScrollMax(int32_t maximum) override;
  void showCluster(std::span<const uint8_t> bytes) override;
  void showReadFailure(const std::string& reason) override;
  void showNotice(const std::string& text) override { notice_ = text; }

 private:
  void clusterChanged() { readAndShowCluster(*this, disk_, letter_); }

  TRawDiskAccessComponent disk_;
  DriveInfoRows& rows_;
  char letter_ = 0;
  int32_t value_ = 0, min_ = 0, max_ = 0;
  int32_t scrollPosition_ = 0, scrollMax_ = 100;
  std::vector<uint8_t> contents_;
  bool failed_ = false;
  std::string reason_;
  std::string notice_;
  std::vector<ReadRecord> readLog_;
};

}  // namespace nullvane::viewer
