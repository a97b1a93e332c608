#pragma once
// The report of one command that wiped several drives: each drive's own
// record, as a single wipe writes it, and a summary of all of them.

#include <string>
#include <vector>

namespace nullvane {

struct BatchDrive {
  std::string name;     // as the command line named it
  char letter = 0;
  std::string source;   // device or image path
  // The drive's own report as JSON, as `wipe --report` writes it; empty when
  // its wipe never wrote one (it never started, or it could not).
  std::string recordJson;
  // "erased", "stopped", "failed", "not started", ...
  std::string result;
  std::string reason;   // empty for an erased drive
};

struct BatchReport {
  std::string started;  // UTC, ISO 8601
  std::string ended;
  std::vector<BatchDrive> drives;
};

std::string batchReportJson(const BatchReport& report);

}  // namespace nullvane
