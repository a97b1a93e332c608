// How late the main window's event loop answers while it runs a fill: a
// timer asks every 10 ms, and each answer's lateness is recorded while the
// job runs. Prints the count, median, 99th percentile and worst, against the
// goal of less than 50 ms at the 99th percentile. The window is offscreen
// unless QT_QPA_PLATFORM says otherwise; the image drive and the hive live
// in a temporary directory that is removed afterwards.
//
//   build/ci/bench/window/nullvane_window_latency_bench [--mib 48] [--pattern 6] [--runs 3]
//
// Exit status: 0 when every run met the goal, 1 when one did not, 2 when
// the fill could not be run. Run it on an idle machine: it measures the
// window, and other work on the machine counts against it.

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/reliability/load/window_fill.h"
#include "tests/support/test_support.h"
#include "ui/toolkit/skin.h"

using namespace nullvane;

namespace {

constexpr int kIntervalMs = 10;
constexpr double kGoalP99Ms = 50.0;

struct Figures {
  std::vector<double> lateMs;  // sorted
  double at(double share) const {
    if (lateMs.empty()) return 0;
    const auto index = static_cast<size_t>(std::ceil(share * static_cast<double>(lateMs.size()))) - 1;
    return lateMs[std::min(index, lateMs.size() - 1)];
  }
};

// One fill of a fresh sparse image of `mib` MiB with `pattern`; false with
// the reason in `error`.
bool measureOneFill(int mib, int pattern, Figures* figures, QString* error) {
  test::TempDir dir;
  const std::string image = (dir.path() / "drive.img").string();
  test::makeSparseFile(image, static_cast<uint64_t>(mib) << 20);
  std::string attachError;
  const char letter = systemDrives().attachImage(image, 0, ImageKind::Fixed, &attachError);
  if (letter == 0) {
    *error = QString::fromStdString(attachError);
    return false;
  }
  systemDrives().refresh();
  bool ok = false;
  {
    test::ProgramWindows ws(systemDrives());
    *error = test::startFill(ws, letter, pattern);
    if (error->isEmpty()) {
      QElapsedTimer clock;
      clock.start();
      qint64 last = clock.nsecsElapsed();
      QTimer probe;
      probe.setTimerType(Qt::PreciseTimer);
      QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (ws.main.WipeRunning())
          figures->lateMs.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - kIntervalMs));
        last = now;
      });
      probe.start(kIntervalMs);
      if (!QTest::qWaitFor([&] { return !ws.main.WipeRunning(); }, 3600 * 1000)) {
        *error = QStringLiteral("the fill did not end within an hour");
      } else if (!ws.main.waitForJobEnd(60000)) {
        *error = QStringLiteral("the job did not end");
      } else {
        ok = true;
      }
      probe.stop();
      std::sort(figures->lateMs.begin(), figures->lateMs.end());
    }
  }
  std::string ignored;
  systemDrives().detachImage(letter, &ignored);
  return ok;
}

int argument(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir configHome;
  if (!configHome.isValid()) return 2;
  qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Nullvane"));
  ui::applySkin(app);
  if (!test::toolAvailable("mkfs.fat")) {
    std::fprintf(stderr, "needs mkfs.fat (dosfstools)\n");
    return 2;
  }
  const int mib = argument(argc, argv, "--mib", 48);
  const int pattern = argument(argc, argv, "--pattern", 6);
  const int runs = argument(argc, argv, "--runs", 3);
  if (mib < 8 || pattern < 0 || pattern > 6 || runs < 1) {
    std::fprintf(stderr, "usage: %s [--mib N (8 or more)] [--pattern 0-6] [--runs N]\n", argv[0]);
    return 2;
  }
  std::printf("window event loop during a FAT fill of %d MiB, pattern %d; probe every %d ms\n", mib, pattern,
              kIntervalMs);
  std::printf("goal: less than %.0f ms late at the 99th percentile\n", kGoalP99Ms);
  bool allMet = true;
  for (int run = 1; run <= runs; ++run) {
    Figures figures;
    QString error;
    if (!measureOneFill(mib, pattern, &figures, &error)) {
      std::fprintf(stderr, "run %d: %s\n", run, qPrintable(error));
      return 2;
    }
    const bool met = !figures.lateMs.empty() && figures.at(0.99) < kGoalP99Ms;
    allMet = allMet && met;
    std::printf("run %d: %zu probes, late by median %.1f ms, 99th percentile %.1f ms, worst %.1f ms%s\n", run,
                figures.lateMs.size(), figures.at(0.5), figures.at(0.99),
                figures.lateMs.empty() ? 0.0 : figures.lateMs.back(),
                figures.lateMs.empty() ? " (no probe came during the fill)" : met ? "" : "  MISSED");
  }
  return allMet ? 0 : 1;
}
