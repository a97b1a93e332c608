#pragma once
// --report FILE of wipe and audit: the report's facts gathered while the
// command runs, written at its end as JSON, or as PDF when FILE ends in .pdf.

#include <memory>
#include <optional>
#include <string>

#include "cli/console_window_side.h"
#include "engine/wipe_outcome.h"
#include "platform/system/drives.h"
#include "proof/erase_report.h"

namespace nullvane::cli {

// False (after saying why) when a report cannot be written to `path`: its
// folder is missing or not writable, or PDF was asked of a build without it.
// Checked before the job, so a wipe does not run only to lose its report.
bool reportPathUsable(const std::string& path);

// Writes `report` to `path` in the kind its name asks for; false after
// saying why on standard error.
bool writeReport(const EraseReport& report, const std::string& path);

// The facts of one wipe, from the drive before the format to its end.
class WipeReportWriter {
 public:
  // Does nothing at all without a path.
  WipeReportWriter(std::optional<std::string> path, const DriveInfo& drive, const ConsoleWindowSide& window);
  void chosen(const std::string& fileSystem, bool quick);
  void label(const std::string& label) { report_.label = label; }
  void formatted(bool done) { report_.formatted = done; }
  // Why the quick format asked for ran as a full one; empty when it did not.
  void fullFormat(const std::string& reason) { report_.fullFormatReason = reason; }
  void jobEnded(const WipeOutcome& outcome, const std::optional<DriveInfo>& driveAfter);
  // Writes the report with `result`; returns the exit status it stands for,
  // kExitFailed when the report could not be written.
  int finish(WipeResult result);

 private:
  std::optional<std::string> path_;
  const ConsoleWindowSide& window_;
  EraseReport report_;
};

}  // namespace nullvane::cli
