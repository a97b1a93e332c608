/*
 * Checks a report path before a job, gathers the facts of one wipe and writes them out at its end.
 * WipeReportWriter fills one EraseReport step by step: the constructor reads the drive as it was,
 * jobEnded reads it again afterwards, and finish adds the end time, warnings and result before
 * handing it to writeReport. So it must be constructed before the format, and finish comes last.
 * Without a path the drive is never queried and finish only maps the result to an exit status.
 */
#include "cli/report_output.h"

#include <unistd.h>

#include <filesystem>

#include "cli/commands.h"
#include "platform/core/ascii_case.h"
#include "platform/system/raw_disk.h"
#include "platform/system/unused_areas.h"
#ifdef NULLVANE_HAVE_PDF_MODULE
#include "proof/report_pdf_module.h"
#endif

namespace nullvane::cli {

bool reportPathUsable(const std::string& path) {
  if (path.empty()) {
    complain("--report needs a file name");
    return false;
  }
#ifndef NULLVANE_HAVE_PDF_MODULE
  if (isPdfPath(path)) {
    complain("this nullvane-cli was built without Qt and writes no PDF reports; name a .json file");
    return false;
  }
#else
  std::string missing;
  if (isPdfPath(path) && !loadReportPdfModule(&missing)) {
    complain("cannot write the report " + path + ": " + missing + "; name a .json file");
    return false;
  }
#endif
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare name such as "wipe.json" has an empty parent path, which means the current folder.
  if (folder.empty()) folder = ".";
  // With an error code, a failed lookup counts as "not a folder" instead of throwing; a report
  // file that does not exist yet passes the last check that way.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    complain("cannot write the report " + path + ": the folder " + folder.string() + " does not exist");
    return false;
  }
  if (access(folder.c_str(), W_OK) != 0) {
    complain("cannot write the report " + path + ": the folder " + folder.string() + " is not writable");
    return false;
  }
  if (std::filesystem::is_directory(path, ec)) {
    complain("cannot write the report " + path + ": it is a folder");
    return false;
  }
  return true;
}

bool writeReport(const EraseReport& report, const std::string& path) {
  std::string error;
  bool ok = false;
  if (isPdfPath(path)) {
#ifdef NULLVANE_HAVE_PDF_MODULE
    ok = writeReportPdfThroughModule(report, path, &error);
#else
    error = "this nullvane-cli writes no PDF reports";
#endif
  } else {
    ok = writeFileAtomically(path, reportJson(report), &error);
  }
  if (!ok) complain("the report was not written: " + error);
  return ok;
}

// Keeps a reference to `window`, which must outlive finish, where its warnings are read. A failed
// volume query leaves the "before" fields at their defaults.
WipeReportWriter::WipeReportWriter(std::optional<std::string> path, const DriveInfo& drive,
                                   const ConsoleWindowSide& window)
    : path_(std::move(path)), window_(window) {
  if (!path_) return;
  report_.kind = EraseReport::Kind::Wipe;
  report_.program = "nullvane-cli";
  report_.started = utcNow();
  report_.drive.letter = drive.letter;
  report_.drive.source = drive.source;
  report_.drive.sizeBytes = drive.sizeBytes;
  report_.drive.model = drive.model;
  report_.drive.serial = drive.deviceSerial;
  if (auto info = queryVolumeInformation(drive)) {
    report_.drive.volumeSerialBefore = info->serial;
    report_.drive.fileSystemBefore = info->fileSystemName;
  }
}

void WipeReportWriter::chosen(const std::string& fileSystem, bool quick) {
  report_.fileSystem = asciiUpper(fileSystem);
  report_.quick = quick;
}

// Call after label(): the label read back from the volume replaces the one set there. Without
// `driveAfter` only the outcome is recorded.
void WipeReportWriter::jobEnded(const WipeOutcome& outcome, const std::optional<DriveInfo>& driveAfter) {
  if (!path_) return;
  report_.outcome = outcome;
  if (!driveAfter) return;
  if (auto info = queryVolumeInformation(*driveAfter)) {
    report_.drive.volumeSerialAfter = info->serial;
    // As the volume holds it: FAT keeps labels upper-cased.
    report_.label = info->label;
  }
  // The boot code as the format left it, for a later audit against this
  // report; nothing of the job writes there.
  std::string error;
  auto areas = listUnusedAreas(driveAfter->source, &error);
  // A failed listing or open leaves the report without boot code but does not fail it; `error` is
  // dropped.
  std::unique_ptr<RawDisk> disk = areas ? RawDisk::open(driveAfter->source, &error) : nullptr;
  if (!disk) return;
  for (const UnusedArea& area : *areas) {
    if (area.kind != UnusedAreaKind::BootCode) continue;
    AuditExpectation::Bytes kept{area.offset, std::vector<uint8_t>(area.length)};
    if (!disk->readAt(area.offset, kept.bytes.data(), kept.bytes.size(), &error)) {
      // All or nothing: one failed read discards the areas already gathered, so a partial boot
      // code is never reported.
      report_.bootCode.clear();
      return;
    }
    report_.bootCode.push_back(std::move(kept));
  }
}

int WipeReportWriter::finish(WipeResult result) {
  const int exitCode = result == WipeResult::Erased ? kExitOk : kExitFailed;
  if (!path_) return exitCode;
  report_.ended = utcNow();
  report_.warnings = window_.warnings();
  report_.result = wipeResultWord(result);
  // An erased drive whose report could not be written still ends with kExitFailed.
  if (!writeReport(report_, *path_)) return kExitFailed;
  return exitCode;
}

}  // namespace nullvane::cli
