#include "ui/job/job_controller.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <exception>
#include <type_traits>

#include "platform/core/device_broker.h"

namespace nullvane {

namespace {

// The window side as the format's thread sees it: each call is handed over
// to the window's thread and waited for, so a line is shown (and the bar
// moves) at once while that thread stays free for the user.
class HandedOverWindow final : public WipeWindowSide {
 public:
  explicit HandedOverWindow(WipeWindowSide& window) : window_(window) {}

  void runOnUiThread(const std::function<void()>& fn) override { window_.runOnUiThread(fn); }
  bool stopRequestedAnyThread() const override { return window_.stopRequestedAnyThread(); }
  void AddTaskLog(const std::string& text, int iconIndex) override {
    on([&] { window_.AddTaskLog(text, iconIndex); });
  }
  void setProgressMin(int32_t value) override { on([&] { window_.setProgressMin(value); }); }
  void setProgressMax(int32_t value) override { on([&] { window_.setProgressMax(value); }); }
  void setProgressPosition(int32_t value) override { on([&] { window_.setProgressPosition(value); }); }
  int32_t progressMin() const override { return read([&] { return window_.progressMin(); }); }
  int32_t progressMax() const override { return read([&] { return window_.progressMax(); }); }
  int32_t progressPosition() const override { return read([&] { return window_.progressPosition(); }); }
  bool WipeRunning() const override { return read([&] { return window_.WipeRunning(); }); }
  void setWipeRunning(bool running) override { on([&] { window_.setWipeRunning(running); }); }
  bool StopRequested() const override { return read([&] { return window_.StopRequested(); }); }
  void setButtonVisible(ToolButton button, bool visible) override {
    on([&] { window_.setButtonVisible(button, visible); });
  }
  void setButtonEnabled(ToolButton button, bool enabled) override {
    on([&] { window_.setButtonEnabled(button, enabled); });
  }
  // Only the window's thread times the job; the format never asks.
  TssStopWatch& stopWatch() override { return window_.stopWatch(); }
  void setWipeStatus(const WipeStatus& status) override { on([&] { window_.setWipeStatus(status); }); }

 private:
  void on(const std::function<void()>& fn) { window_.runOnUiThread(fn); }
  template <typename F>
  std::invoke_result_t<F> read(F f) const {
    std::invoke_result_t<F> value{};
    window_.runOnUiThread([&] { value = f(); });
    return value;
  }
  WipeWindowSide& window_;
};

}  // namespace

JobController::JobController(WipeWindowSide& window, TFmtChkDsk& formatter, QObject* parent)
    : QObject(parent), window_(window), formatter_(formatter) {
  // The format service's events come on the format's thread: each is
  // handed over, and the handler's Cancel is asked for there.
  formatter_.onProgressEvent = [this](int32_t percent, bool& cancel) {
    window_.runOnUiThread([&] {
      cancel = false;
      if (progressEvent_) progressEvent_(percent, cancel);
      // A close, an end or a Stop asked for meanwhile ends the zeroing;
      // nothing is wiped after it.
      cancel = cancel || endRequested_.load() || stopRequested_.load();
    });
  };
  formatter_.onInfoEvent = [this](const std::string& info, bool& cancel) {
    window_.runOnUiThread([&] {
      cancel = false;
      if (infoEvent_) infoEvent_(info, cancel);
    });
  };
}

JobController::~JobController() {
  // The close guard keeps the window (and so this) until the format is
  // over. Should the window go all the same, the format is stopped and its
  // thread's hand-overs are served until it is done; nothing hears of its end.
  disconnect(this, nullptr, nullptr, nullptr);
  if (stage_ == Stage::Preparing) {
    stop();
    endRequested_.store(true);
    while (!formatPosted_.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  if (formatThread_.joinable()) formatThread_.join();
  formatter_.onProgressEvent = {};
  formatter_.onInfoEvent = {};
}

void JobController::setServices(VolumeAccess* volumes, Registry* registry) {
  volumes_ = volumes;
  registry_ = registry;
}

void JobController::setFormatEvents(TProgressEvent progress, TInfoEvent info) {
  progressEvent_ = std::move(progress);
  infoEvent_ = std::move(info);
}

bool JobController::prepare(const WipeRequest& request) {
  if (busy()) return false;
  stage_ = Stage::Preparing;
  drive_ = request.drive;
  target_ = request.target;
  label_ = request.volumeLabel;
  stopRequested_.store(false);
  endRequested_.store(endAsked_ != EndAsked::None);
  jobLetWindowGo_ = false;
  wiped_ = false;
  outcome_.reset();
  claim_.reset();
  formatEnd_ = FormatEnd::Failed;
  formatPosted_.store(false);
  if (formatThread_.joinable()) formatThread_.join();
  // The claim may wait for a password and the format runs for minutes:
  // neither on the window's thread. The thread touches the window only
  // through hand-overs, and this object only once it is over (queued).
  formatThread_ = std::thread([this, request] {
    HandedOverWindow window(window_);
    // Stop ends a wait for a password, whenever it comes.
    const BrokerWaitStop waits(stopRequested_);
    FormatEnd end = FormatEnd::Failed;
    try {
      // The claim keeps every other job (another window, nullvane-cli) off
      // the drive from the format's in-use check until the fill files are
      // gone.
      std::unique_ptr<VolumeAccess::Claim> claim;
      if (volumes_ != nullptr) claim = claimForWipe(*volumes_, request, window);
      if (volumes_ == nullptr || claim) {
        claim_ = std::move(claim);
        if (!stopRequested_.load() && !endRequested_.load()) {
          end = formatForWipe(formatter_, request, window, claim_.get());
        } else {
          // A claim by name hears the broker's refusal from the format; a
          // Stop meanwhile (a password prompt ended) is said here instead.
          if (const std::string ended = waits.endedWait(); !ended.empty()) window.AddTaskLog(ended, 1);
          window.AddTaskLog("Stopped before the format began: the drive was not changed", 1);
        }
      }
    } catch (const std::exception& error) {
      // A failed hand-over or claim: said, and the wipe ends here.
      window.AddTaskLog(std::string("Error: ") + error.what(), 1);
      end = FormatEnd::Raised;
    }
    formatEnd_ = end;
    formatPosted_.store(true);
    QMetaObject::invokeMethod(this, &JobController::formatOver, Qt::QueuedConnection);
  });
  return true;
}

void JobController::formatOver() {
  // The thread has only to return; joined, what it wrote is ours.
  if (formatThread_.joinable()) formatThread_.join();
  stage_ = Stage::Prepared;
  emit prepared(formatEnd_);
}

void JobController::startWipe(WipeRequest request) {
  if (stage_ != Stage::Prepared) return;
  if (volumes_ == nullptr || registry_ == nullptr) {
    window_.AddTaskLog("Error: no volume services for the wipe job", 1);
    abandon();
    return;
  }
  request.drive = drive_;
  request.target = target_;
  outcome_ = std::make_shared<WipeOutcome>();
  auto job = makeWipeJob(request, WipeJobServices{*volumes_, *registry_, window_, {}}, outcome_, claim_.get());
  stage_ = Stage::Wiping;
  jobAlive_.store(true);
  // Runs on the worker once the job has freed itself. The job counts as
  // alive until this thread has taken the news: the close guard keeps the
  // window from going away while a job is alive, so the window the worker
  // posts to still exists. The claim goes first: the fill files are gone,
  // another job may have the drive now.
  TNullvaner::Resume(std::move(job), [this, claim = std::move(claim_)]() mutable {
    claim.reset();
    QMetaObject::invokeMethod(this, &JobController::jobFreed, Qt::QueuedConnection);
  });
}

void JobController::abandon() {
  if (stage_ != Stage::Prepared) return;
  claim_.reset();
  finish(false);
}

void JobController::jobFreed() {
  jobAlive_.store(false);
  finish(true);
}

void JobController::finish(bool wiped) {
  stage_ = Stage::Idle;
  wiped_ = wiped;
  emit finished(wiped);
}

void JobController::stop() {
  // The claim and the format hear it in their waits for a password too
  // (BrokerWaitStop), the job at its next step.
  stopRequested_.store(true);
}

void JobController::askEnd(EndAsked end) {
  if (endAsked_ == EndAsked::Quit) return;  // the end of the program outranks a close
  endAsked_ = end;
  endRequested_.store(end != EndAsked::None);
}

JobController::EndAsked JobController::takeEndAsked() {
  const EndAsked end = endAsked_;
  endAsked_ = EndAsked::None;
  endRequested_.store(false);
  return end;
}

void JobController::noteJobLetWindowGo() {
  if (jobAlive()) jobLetWindowGo_ = true;
}

bool JobController::closeMustWait(bool fillRunning) const {
  return fillRunning || stage_ == Stage::Preparing || stage_ == Stage::Prepared ||
         (jobAlive() && !jobLetWindowGo_);
}

WipeResult JobController::result() const {
  return wipeResult(outcome_ ? outcome_.get() : nullptr, stopRequested_.load());
}

void JobController::beginReport(EraseReport report) {
  report_ = std::move(report);
  reportEnded_ = false;
}

void JobController::endReport(bool formatted, const std::optional<VolumeInformation>& after,
                              std::vector<std::string> warnings) {
  if (!report_ || reportEnded_) return;
  EraseReport& report = *report_;
  report.ended = utcNow();
  report.label = label_;
  report.formatted = formatted;
  report.fullFormatReason = fullFormatReasonKey(formatter_.fullFormatReason());
  if (formatted && outcome_) report.outcome = *outcome_;
  if (after) {
    report.drive.volumeSerialAfter = after->serial;
    // As the volume holds it: FAT keeps labels upper-cased.
    if (formatted) report.label = after->label;
  }
  report.warnings = std::move(warnings);
  report.result = wipeResultWord(wipeResult(formatted ? outcome_.get() : nullptr, stopRequested_.load()));
  reportEnded_ = true;
}

bool JobController::waitForFinished(int timeoutMs) {
  if (!busy()) return true;
  QEventLoop loop;
  bool done = false;
  const QMetaObject::Connection ended = connect(this, &JobController::finished, &loop, [&] {
    done = true;
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  disconnect(ended);
  // What the end posted besides (a refresh, a close) is served too.
  QCoreApplication::processEvents();
  return done;
}

}  // namespace nullvane
