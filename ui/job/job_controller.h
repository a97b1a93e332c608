#pragma once
// JobController: one wipe as a front end runs it, without a widget. It owns
// the claim on the drive, the format (run on a thread of its own, so the
// front end's thread stays free while the format works or udisks2 waits for
// a password), the wipe job, the outcome, the report and the answer of the
// close guard. The front end brings the questions (wizard, settings or
// arguments) and its window side; every touch of that window side from the
// format's thread or the job's is a synchronous hand-over to the thread the
// controller lives on, as the job's own are.
//
// One controller runs one wipe at a time: prepare() claims and formats,
// prepared() says how that ended, then either startWipe() or abandon();
// finished() ends every prepare() that was accepted.

#include <QObject>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/window_side.h"
#include "engine/wipe_outcome.h"
#include "format/fmtchkdsk.h"
#include "platform/core/registry.h"
#include "platform/core/volume_access.h"
#include "proof/erase_report.h"
#include "request/wipe_request.h"

namespace nullvane {

class JobController : public QObject {
  Q_OBJECT

 public:
  enum class Stage {
    Idle,       // nothing runs: a new wipe may begin
    Preparing,  // the claim and the format run on the controller's thread
    Prepared,   // prepared() has been emitted; startWipe() or abandon() is next
    Wiping,     // the wipe job exists, from its start until it has freed itself
  };
  // What the front end was asked while the wipe ran: after finished() it
  // closes its window or ends the program.
  enum class EndAsked { None, Close, Quit };

  // `window` and `formatter` must outlive the controller; the controller
  // lives on the window's thread.
  JobController(WipeWindowSide& window, TFmtChkDsk& formatter, QObject* parent = nullptr);
  ~JobController() override;
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  // What a wipe job reaches besides the window side; both must outlive
  // every job. Without them a wipe ends after the format with an error.
  void setServices(VolumeAccess* volumes, Registry* registry);
  // The format service's progress and lines, on the controller's thread.
  // An end or a Stop asked for cancels the format whatever they answer.
  void setFormatEvents(TProgressEvent progress, TInfoEvent info);

  Stage stage() const { return stage_; }
  // From prepare() until finished(): no second wipe may begin.
  bool busy() const { return stage_ != Stage::Idle; }
  // The job exists (safe from any thread).
  bool jobAlive() const { return jobAlive_.load(); }
  // The drive of the wipe under way; 0 when idle.
  char drive() const { return busy() ? drive_ : char{0}; }

  // Claims the drive of `request` and formats it on a thread of its own;
  // prepared() follows on this thread. False (and nothing done) while busy.
  bool prepare(const WipeRequest& request);
  // After prepared(FormatEnd::Formatted): the wipe job of `request` (its
  // pattern and options; the drive and target are the prepared ones) runs
  // and finished(true) follows once it has freed itself. Without services
  // it logs why, and finished(false) follows.
  void startWipe(WipeRequest request);
  // After prepared() with no wipe to follow: the claim goes, finished(false).
  void abandon();

  // Stop: the wipe stops at its next step, and a wait of udisks2 for a
  // password ends now (the step that waited fails and says so).
  void stop();
  bool stopRequested() const { return stopRequested_.load(); }
  // The front end wants to close (or end) once the wipe is over; a format
  // under way is cut short at its next progress and no wipe follows it.
  void askEnd(EndAsked end);
  EndAsked endAsked() const { return endAsked_; }
  // Once finished(): what was asked, and asked no more.
  EndAsked takeEndAsked();

  // The job has said its last word to the window (it only removes the
  // policy value from here on): the front end reads the verdict now.
  void noteJobLetWindowGo();
  // The close guard: a close now must be refused with "Wipe is still
  // runing…" (the fill runs, or a step that cannot be cut short without
  // leaving a half-made volume or the policy value behind). A close asked
  // for after the job let the window go waits for finished() instead.
  bool closeMustWait(bool fillRunning) const;

  // The verdict of the last wipe so far (the job's outcome with the Stop),
  // or Failed when no job ran after the format.
  WipeResult result() const;
  std::shared_ptr<const WipeOutcome> outcome() const { return outcome_; }

  // The report of the wipe: begun by the front end with what it knows of
  // the drive, ended here once the wipe is over with what the format and
  // the job did; `after` is what the volume is then (nullopt: unreadable),
  // `warnings` the warning lines the wipe logged.
  void beginReport(EraseReport report);
  void endReport(bool formatted, const std::optional<VolumeInformation>& after, std::vector<std::string> warnings);
  // Ended, and no job is alive any more.
  bool reportReady() const { return report_.has_value() && reportEnded_ && !jobAlive(); }
  const std::optional<EraseReport>& report() const { return report_; }

  // Waits (serving this thread's events) for finished(); true at once when
  // idle, false on timeout.
  bool waitForFinished(int timeoutMs);

 signals:
  // The claim and the format are over: `end` is Formatted, Failed or
  // Raised (a refused claim counts as Failed; its reason is logged).
  void prepared(FormatEnd end);
  // The wipe is over: its job has freed itself (`wiped`), or no job ran.
  void finished(bool wiped);

 private:
  void formatOver();
  void jobFreed();
  void finish(bool wiped);

  WipeWindowSide& window_;
  TFmtChkDsk& formatter_;
  VolumeAccess* volumes_ = nullptr;
  Registry* registry_ = nullptr;
  TProgressEvent progressEvent_;
  TInfoEvent infoEvent_;

  Stage stage_ = Stage::Idle;
  char drive_ = 0;
  std::optional<TargetIdentity> target_;
  std::string label_;  // as chosen, for the report
  std::thread formatThread_;
  // Written by the format's thread, read here after it has been joined.
  FormatEnd formatEnd_ = FormatEnd::Failed;
  std::atomic<bool> formatPosted_{false};  // the thread has posted its end
  // Held from before the format's in-use check until the job has freed
  // itself: no other job, here or in another program, can take the drive.
  std::shared_ptr<VolumeAccess::Claim> claim_;
  std::atomic<bool> jobAlive_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> endRequested_{false};  // the format's thread reads it
  bool jobLetWindowGo_ = false;
  EndAsked endAsked_ = EndAsked::None;
  std::shared_ptr<WipeOutcome> outcome_;
  bool wiped_ = false;

  std::optional<EraseReport> report_;
  bool reportEnded_ = false;
};

}  // namespace nullvane
