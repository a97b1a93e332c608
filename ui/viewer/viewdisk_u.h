#pragma once
// TfrmViewDisk, "View Disk Data": one cluster of the bound drive at a time
// as a hex dump, with previous/next buttons, a cluster number, "Go to
// Cluster" and a scroll bar across the volume. It only ever reads.
//
// The main window binds it to its selected drive (bindDrive) whether it is
// shown or not; a different drive runs the volume refresh, which fills the
// main window's information rows and shows cluster 0.

#include <QDialog>
#include <memory>
#include <string>

#include "viewer/core/cluster_navigation.h"
#include "viewer/core/drive_info_rows.h"
#include "viewer/core/raw_disk_access.h"
#include "viewer/core/raw_volume_source.h"

class QFrame;
class QLabel;
class QPushButton;
class QScrollBar;

namespace nullvane {

class DriveSelector;
namespace ui {
class ClusterSpinEdit;
class HexView;
}  // namespace ui

class TfrmViewDisk : public QDialog, private viewer::ClusterControls {
  Q_OBJECT

 public:
  // Reads the volumes `source` names (the main routine hands in this
  // machine's drive table, tests their own images); `source` outlives the
  // window.
  TfrmViewDisk(DriveInfoRows& rows, RawVolumeSource& source, QWidget* parent = nullptr);
  ~TfrmViewDisk() override;

  // True: the volume refresh does nothing (the letter is still taken).
  bool SuppressDriveChange = false;
  // Hands the main window's selected drive to DCDrive.
  void bindDrive(char letter);
  // The bound drive's volume has changed (a format, a wipe): refresh it as
  // if it had just been bound.
  void rereadDrive();
  // The bound drive letter in upper case; 0 while none is bound.
  char boundDrive() const;

  // The window's members, public so the main window and the tests reach the
  // controls by their names.
  std::unique_ptr<TRawDiskAccessComponent> RawDiskAccessComponent;
  ui::ClusterSpinEdit* DCCluster = nullptr;
  QScrollBar* DCScroll = nullptr;
  ui::HexView* DCClusterContents = nullptr;
  QFrame* ReadFailedPanel = nullptr;
  QPushButton* BitBtn1 = nullptr;  // next
  QPushButton* BitBtn2 = nullptr;  // previous
  QPushButton* btnClose = nullptr;
  DriveSelector* DCDrive = nullptr;
  QPushButton* btnGo = nullptr;
  // "Drive E: (STICK), clusters 0 to 131071 of 512 bytes".
  QLabel* labGeometry = nullptr;
  // Under the hex view, shown only while it has something to say (the view
  // gives up its last rows meanwhile): "Cluster 200000 is out of range:
  // drive E: has clusters 0 to 129022."
  QLabel* labNotice = nullptr;

  // Handlers.
  void FormCreate();
  void FormActivate();
  // Escape (virtual key 27) runs btnCloseClick; true when the key was taken.
  bool FormKeyDown(int key);
  void DCClusterChange();
  void DCScrollChange();
  void DCDriveChange();
  void BitBtn1Click();
  void BitBtn2Click();
  void btnCloseClick();
  void btnGoClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The controls as DCClusterChange and the volume refresh drive them.
  int32_t clusterNumber() const override;
  void requestClusterNumber(int32_t number) override;
  void setClusterMinValue(int32_t value) override;
  void setClusterMaxValue(int32_t value) override;
  void setScrollPosition(int32_t position) override;
  void setScrollMax(int32_t maximum) override;
  void showCluster(std::span<const uint8_t> bytes) override;
  void showReadFailure(const std::string& reason) override;
  void showNotice(const std::string& text) override;

  void nameShownCluster();
  void buildControls();
  std::string geometryText();
  void placeControls();
  // Key preview: the window sees every key before the control with the focus.
  void previewKeysOf(QWidget* widget);
  void onScrollAction(int action);

  DriveInfoRows& rows_;
  QLabel* readFailedLabel_ = nullptr;
};

}  // namespace nullvane
