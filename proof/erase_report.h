#pragma once
// The report of one wipe or audit: what was done to which drive, when, and
// with what result, as JSON with stable field names (documented in the man
// page of nullvane-cli) and, through report_pdf.h, as a one-page PDF.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/wipe_outcome.h"
#include "proof/volume_audit.h"

namespace nullvane {

struct ReportDrive {
  char letter = 0;
  std::string source;  // device or image path
  uint64_t sizeBytes = 0;
  std::string model;   // empty when the device reports none
  std::string serial;
  std::optional<uint32_t> volumeSerialBefore;
  std::optional<uint32_t> volumeSerialAfter;
  std::string fileSystemBefore;
};

struct EraseReport {
  enum class Kind { Wipe, Audit };
  Kind kind = Kind::Wipe;
  std::string program = "nullvane";
  std::string version;  // empty: this build's
  std::string host;     // empty: this machine's name
  std::string started;  // UTC, ISO 8601
  std::string ended;
  ReportDrive drive;
  // A wipe.
  std::string fileSystem;
  std::string label;
  bool quick = false;  // as asked
  // Why the format ran as a full one though a quick one was asked
  // ("file_system_changes", "no_file_system"); empty when it did not.
  std::string fullFormatReason;
  bool formatted = false;
  std::optional<WipeOutcome> outcome;  // absent when the job never ran
  // The boot code of the new volume as the format wrote it (read after the
  // job), for `audit --against`.
  std::vector<AuditExpectation::Bytes> bootCode;
  // An audit.
  std::optional<AuditResult> audit;
  std::vector<std::string> warnings;
  // A wipe: wipeResultWord (engine/wipe_outcome.h), "erased", "stopped" or
  // "failed"; an audit: "uniform", "not uniform", "failed".
  std::string result;
};

// "quick" or "full": the format as it ran.
std::string formatRun(const EraseReport& report);

// "2026-12-21T02:04:23Z".
std::string utcNow();
std::string thisHost();
std::string programVersion();
// "1A2B-3C4D", as Windows writes a volume serial.
std::string volumeSerialText(uint32_t serial);

std::string reportJson(const EraseReport& report);
// The same facts as lines of "Caption: value", for the PDF and for people.
std::vector<std::pair<std::string, std::string>> reportRows(const EraseReport& report);

// True when `path` names a PDF report (ends in ".pdf", any case).
bool isPdfPath(const std::string& path);

// Writes `text` to `path` through a temporary file and a rename; false with
// `error` set on failure.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string* error);

}  // namespace nullvane
