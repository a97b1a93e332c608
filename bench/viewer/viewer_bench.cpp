// How long the viewer takes to read and show one cluster (the goal: under
// 5 ms from 512 bytes to 64 KiB), and how a drag of the scroll bar's thumb
// across a 256 MiB volume keeps up (every tracked position is a read and a
// repaint). Images live in a temporary directory and are removed afterwards.
//
//   build/bench/viewer/nullvane_viewer_bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>
#include <QScrollBar>
#include <fstream>
#include <memory>
#include <random>

#include "tests/support/test_support.h"
#include "tests/unit/viewer/viewer_fakes.h"
#include "ui/toolkit/hex_view.h"
#include "ui/toolkit/cluster_spin_edit.h"
#include "viewer/core/plain_viewer.h"
#include "ui/viewer/viewdisk_u.h"
#ifdef NULLVANE_BENCH_DRIVE_TABLE
#include "platform/system/drives.h"
#include "platform/hive/hive.h"
#include "viewer/system/system_volume_source.h"
#endif

using namespace nullvane;

namespace {

constexpr uint64_t kVolumeBytes = 256ull << 20;
constexpr uint64_t kFilledBytes = 16ull << 20;

// An NTFS-shaped image of 256 MiB with clusters of `clusterSize` bytes; the
// first 16 MiB hold random bytes, the rest is sparse.
std::filesystem::path makeVolume(const test::TempDir& dir, uint32_t clusterSize) {
  auto path = dir / ("volume-" + std::to_string(clusterSize) + ".img");
  test::makeSparseFile(path, kVolumeBytes);
  std::vector<uint8_t> bytes(kFilledBytes);
  std::mt19937 random(clusterSize);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> boot = test::stampedNtfsVolume(1, kVolumeBytes / 512, static_cast<uint8_t>(clusterSize / 512));
  std::copy(boot.begin(), boot.end(), bytes.begin());
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

struct Images {
  test::TempDir dir;
  std::map<uint32_t, std::filesystem::path> byClusterSize;
  const std::filesystem::path& get(uint32_t clusterSize) {
    auto it = byClusterSize.find(clusterSize);
    if (it == byClusterSize.end()) it = byClusterSize.emplace(clusterSize, makeVolume(dir, clusterSize)).first;
    return it->second;
  }
};

Images& images() {
  static Images instance;
  return instance;
}

// The component and the navigation without a window: the read itself.
void BM_ReadCluster(benchmark::State& state) {
  const auto clusterSize = static_cast<uint32_t>(state.range(0));
  test::FakeVolumeSource source;
  source.add('D', test::FakeVolume({}, images().get(clusterSize).string(), VolumeInformation{"", 1, "NTFS"}));
  test::RecordingRows rows;
  viewer::PlainClusterViewer viewer(source, rows);
  viewer.bindDrive('D');
  const int32_t clusters = static_cast<int32_t>(kFilledBytes / clusterSize);
  int32_t next = 1;
  for (auto _ : state) {
    viewer.goTo(std::to_string(next));
    benchmark::DoNotOptimize(viewer.contents().data());
    if (viewer.lastReadFailed()) state.SkipWithError("read failed");
    next = next % (clusters - 1) + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * clusterSize);
}
BENCHMARK(BM_ReadCluster)->RangeMultiplier(2)->Range(512, 65536)->Unit(benchmark::kMillisecond);

#ifdef NULLVANE_BENCH_DRIVE_TABLE
// The same over the real drive table: every read binds the letter, probes
// the volume's facts anew, opens the image, reads and closes it.
void BM_ReadClusterDriveTable(benchmark::State& state) {
  const auto clusterSize = static_cast<uint32_t>(state.range(0));
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  HiveRegistry hive((config / "registry.reg").string());
  DriveTable table(hive);
  std::string error;
  const char letter = table.attachImage(images().get(clusterSize).string(), 0, ImageKind::Fixed, &error);
  if (!letter) {
    state.SkipWithError(error.c_str());
    return;
  }
  SystemVolumeSource source(table);
  test::RecordingRows rows;
  viewer::PlainClusterViewer viewer(source, rows);
  viewer.bindDrive(letter);
  const int32_t clusters = static_cast<int32_t>(kFilledBytes / clusterSize);
  int32_t next = 1;
  for (auto _ : state) {
    viewer.goTo(std::to_string(next));
    benchmark::DoNotOptimize(viewer.contents().data());
    if (viewer.lastReadFailed()) state.SkipWithError(viewer.failureReason().c_str());
    next = next % (clusters - 1) + 1;
  }
  table.detachImage(letter, &error);
}
BENCHMARK(BM_ReadClusterDriveTable)->RangeMultiplier(4)->Range(512, 65536)->Unit(benchmark::kMillisecond);
#endif

// The window: a new cluster number read, loaded into the hex view and painted.
void BM_ShowClusterInWindow(benchmark::State& state) {
  const auto clusterSize = static_cast<uint32_t>(state.range(0));
  test::FakeVolumeSource source;
  source.add('D', test::FakeVolume({}, images().get(clusterSize).string(), VolumeInformation{"", 1, "NTFS"}));
  test::RecordingRows rows;
  TfrmViewDisk form(rows, source);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) {
    state.SkipWithError("the window was not exposed");
    return;
  }
  form.FormActivate();
  form.bindDrive('D');
  const int32_t clusters = static_cast<int32_t>(kFilledBytes / clusterSize);
  int32_t next = 1;
  for (auto _ : state) {
    form.DCCluster->setValue(next);
    form.DCClusterContents->viewport()->repaint();
    if (form.DCClusterContents->dataSize() != clusterSize || form.DCClusterContents->paintedRowCount() == 0) {
      state.SkipWithError("nothing shown");
    }
    next = next % (clusters - 1) + 1;
  }
}
BENCHMARK(BM_ShowClusterInWindow)->RangeMultiplier(2)->Range(512, 65536)->Unit(benchmark::kMillisecond);

// Dragging the thumb from one end of a 256 MiB volume to the other: one
// iteration is one tracked position (read, hex view loaded, bar and view painted).
void BM_ThumbDrag256MiB(benchmark::State& state) {
  const auto clusterSize = static_cast<uint32_t>(state.range(0));
  test::FakeVolumeSource source;
  source.add('D', test::FakeVolume({}, images().get(clusterSize).string(), VolumeInformation{"", 1, "NTFS"}));
  test::RecordingRows rows;
  TfrmViewDisk form(rows, source);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) {
    state.SkipWithError("the window was not exposed");
    return;
  }
  form.FormActivate();
  form.bindDrive('D');
  const int maximum = form.DCScroll->maximum();
  // A drag across the bar's 609 pixels tracks at most one position per pixel.
  constexpr int kSteps = 609;
  form.DCScroll->setSliderDown(true);
  int step = 0;
  for (auto _ : state) {
    const int position = static_cast<int>(int64_t{maximum} * (step % kSteps) / (kSteps - 1));
    form.DCScroll->setSliderPosition(position);
    form.DCClusterContents->viewport()->repaint();
    form.DCScroll->repaint();
    if (form.DCCluster->value() != position) state.SkipWithError("the number did not follow the thumb");
    ++step;
  }
  form.DCScroll->setSliderDown(false);
  state.counters["bound"] = maximum;
}
BENCHMARK(BM_ThumbDrag256MiB)->Arg(4096)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
