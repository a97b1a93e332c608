// Job control without a window: the claim and the format run on a thread of
// their own and reach the window side only through hand-overs to the
// caller's thread; a refused claim or a Stop before the format leaves the
// drive unformatted; the close guard answers by the stage. The format
// library and the volume queries are scripted: nothing here touches a disk.

#include <QCoreApplication>
#include <QMetaObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/unit/format/scripted_fmifs.h"
#include "ui/job/job_controller.h"

namespace nullvane {
namespace {

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "job_controller_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// A window side that lives on the thread that made it. Its members count
// every call from another thread (a fault); hand-overs are Qt's blocking
// ones, as the main window's are.
class ThreadWindow final : public QObject, public WipeWindowSide {
 public:
  void runOnUiThread(const std::function<void()>& fn) override {
    if (std::this_thread::get_id() == ui_) {
      fn();
      return;
    }
    handOvers.fetch_add(1);
    // Handed over through a queue of our own that ThreadSanitizer sees
    // (Qt, not instrumented, orders its own queue with futexes it cannot see).
    std::unique_lock<std::mutex> hold(mutex_);
    bool done = false;
    pending_.push_back({&fn, &done});
    hold.unlock();
    QMetaObject::invokeMethod(this, &ThreadWindow::serve, Qt::QueuedConnection);
    hold.lock();
    served_.wait(hold, [&] { return done; });
  }
  bool stopRequestedAnyThread() const override { return false; }
  void AddTaskLog(const std::string& text, int) override {
    touched();
    log.push_back(text);
  }
  void setProgressMin(int32_t) override { touched(); }
  void setProgressMax(int32_t) override { touched(); }
  void setProgressPosition(int32_t value) override {
    touched();
    position = value;
  }
  int32_t progressMin() const override { return touched(), 0; }
  int32_t progressMax() const override { return touched(), 100; }
  int32_t progressPosition() const override { return touched(), position; }
  bool WipeRunning() const override { return touched(), false; }
  void setWipeRunning(bool) override { touched(); }
  bool StopRequested() const override { return touched(), false; }
  void setButtonVisible(ToolButton, bool) override { touched(); }
  void setButtonEnabled(ToolButton, bool) override { touched(); }
  TssStopWatch& stopWatch() override { return touched(), watch_; }
  void setWipeStatus(const WipeStatus& status) override {
    touched();
    statuses.push_back(status);
  }

  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  std::vector<std::string> log;
  std::vector<WipeStatus> statuses;
  int32_t position = 0;
  std::atomic<int> handOvers{0};
  mutable std::atomic<int> offThread{0};

 private:
  void touched() const {
    if (std::this_thread::get_id() != ui_) offThread.fetch_add(1);
  }
  // The window's thread: runs what waits to be handed over.
  void serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!pending_.empty()) {
      const Pending next = pending_.front();
      pending_.pop_front();
      hold.unlock();
      (*next.fn)();
      hold.lock();
      *next.done = true;
      served_.notify_all();
    }
  }
  struct Pending {
    const std::function<void()>* fn;
    bool* done;
  };
  std::thread::id ui_ = std::this_thread::get_id();
  TssStopWatch watch_;
  std::mutex mutex_;
  std::condition_variable served_;
  std::deque<Pending> pending_;
};

class ClaimingAccess final : public VolumeAccess {
 public:
  DriveType driveType(const std::string&) override { return DriveType::Removable; }
  std::unique_ptr<VolumeFiles> openFiles(const std::string&, std::string* error) override {
    if (error) *error = "no files here";
    return nullptr;
  }
  std::unique_ptr<Claim> claimDrive(const std::string& root, const std::optional<TargetIdentity>&,
                                    std::string* error) override {
    claimThread = std::this_thread::get_id();
    if (onClaim) onClaim();
    if (refuse) {
      *error = "Drive In Use: " + root;
      return nullptr;
    }
    return std::make_unique<Claim>();
  }
  bool refuse = false;
  std::function<void()> onClaim;  // on the claim's thread, as a wait for a password would be
  std::thread::id claimThread;
};

class JobControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    test::script() = test::FmifsScript{};
    volumes.before['E'] = {VolumeInformation{"OLD STICK", 0x1234, "FAT32"}, 8'000'000'000, 7'000'000'000};
    volumes.after['E'] = {VolumeInformation{"BLANK DISK", 0x5678, "NTFS"}, 8'000'000'000, 7'900'000'000};
    control.setServices(&access, nullptr);
    control.setFormatEvents(
        [this](int32_t percent, bool&) {
          eventThreads.push_back(std::this_thread::get_id());
          window.setProgressPosition(percent);
        },
        [this](const std::string& text, bool&) {
          eventThreads.push_back(std::this_thread::get_id());
          window.AddTaskLog(text, 0);
        });
    QObject::connect(&control, &JobController::prepared, &control, [this](FormatEnd end) {
      prepared = end;
      mustWaitWhenPrepared = control.closeMustWait(false);
      control.abandon();  // no wipe: these tests end at the format
    });
    QObject::connect(&control, &JobController::finished, &control, [this](bool jobRan) { wiped = jobRan; });
    request.drive = 'E';
    request.fileSystem = ffNTFS;
    request.volumeLabel = "Blank Disk";
  }

  // Starts the request, checks what holds while it runs, waits for its end.
  void run() {
    ASSERT_TRUE(control.prepare(request));
    EXPECT_EQ(control.stage(), JobController::Stage::Preparing);
    EXPECT_FALSE(control.prepare(request)) << "a second wipe began beside the first";
    EXPECT_TRUE(control.closeMustWait(false));
    EXPECT_EQ(control.drive(), 'E');
    ASSERT_TRUE(control.waitForFinished(60000));
    EXPECT_EQ(control.stage(), JobController::Stage::Idle);
    EXPECT_FALSE(control.closeMustWait(false));
    EXPECT_EQ(control.drive(), 0);
    EXPECT_TRUE(mustWaitWhenPrepared);
    EXPECT_NE(access.claimThread, std::this_thread::get_id()) << "the claim ran on the caller's thread";
    EXPECT_EQ(window.offThread.load(), 0) << "the window side was touched off its thread";
    for (const auto& id : eventThreads) EXPECT_EQ(id, std::this_thread::get_id());
  }

  ThreadWindow window;
  test::ScriptedLinker linker;
  FmifsLoader loader{linker, kFmifsLibraryName};
  test::ScriptedVolumes volumes;
  TFmtChkDsk formatter{loader, volumes};
  ClaimingAccess access;
  JobController control{window, formatter};
  WipeRequest request;
  std::optional<FormatEnd> prepared;
  std::optional<bool> wiped;
  bool mustWaitWhenPrepared = false;
  std::vector<std::thread::id> eventThreads;
};

TEST_F(JobControllerTest, TheFormatRunsOffTheCallersThreadAndSpeaksThroughHandOvers) {
  test::script().steps = {test::ScriptStep::progress(40), test::ScriptStep::output("Structures created"),
                          test::ScriptStep::progress(100), test::ScriptStep::done(true)};
  run();
  EXPECT_EQ(prepared, FormatEnd::Formatted);
  EXPECT_EQ(wiped, false);
  EXPECT_EQ(test::script().calls.size(), 1u);
  EXPECT_FALSE(eventThreads.empty());
  EXPECT_GT(window.handOvers.load(), 0);
  EXPECT_TRUE(window.logged("Structures created")) << ::testing::PrintToString(window.log);
  EXPECT_EQ(window.position, 100);
  ASSERT_FALSE(window.statuses.empty());
  EXPECT_EQ(window.statuses.front().phase, WipePhase::Formatting);
}

TEST_F(JobControllerTest, ARefusedClaimIsSaidAndNothingIsFormatted) {
  access.refuse = true;
  run();
  EXPECT_EQ(prepared, FormatEnd::Failed);
  EXPECT_EQ(wiped, false);
  EXPECT_TRUE(window.logged("Error: Drive In Use: E:\\")) << ::testing::PrintToString(window.log);
  EXPECT_TRUE(test::script().calls.empty()) << "the drive was formatted without a claim";
}

TEST_F(JobControllerTest, AStopWhileTheClaimWaitsKeepsTheFormatFromBeginning) {
  access.onClaim = [this] { control.stop(); };
  run();
  EXPECT_EQ(prepared, FormatEnd::Failed);
  EXPECT_TRUE(window.logged("Stopped before the format began: the drive was not changed"))
      << ::testing::PrintToString(window.log);
  EXPECT_TRUE(test::script().calls.empty()) << "the drive was formatted after Stop";
  EXPECT_TRUE(control.stopRequested());
  // The next wipe starts without the last one's Stop.
  access.onClaim = {};
  test::script().steps = {test::ScriptStep::done(true)};
  prepared.reset();
  run();
  EXPECT_EQ(prepared, FormatEnd::Formatted);
  EXPECT_FALSE(control.stopRequested());
}

TEST_F(JobControllerTest, TheEndOfTheProgramOutranksAClose) {
  control.askEnd(JobController::EndAsked::Quit);
  control.askEnd(JobController::EndAsked::Close);
  EXPECT_EQ(control.takeEndAsked(), JobController::EndAsked::Quit);
  EXPECT_EQ(control.takeEndAsked(), JobController::EndAsked::None);
  control.askEnd(JobController::EndAsked::Close);
  EXPECT_EQ(control.takeEndAsked(), JobController::EndAsked::Close);
}

}  // namespace
}  // namespace nullvane
