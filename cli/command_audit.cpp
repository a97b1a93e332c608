// audit: reads the space of a drive that holds no live data, without
// writing, and says how much of it is uniform and where other bytes lie.

#include <cstdio>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/report_output.h"
#include "platform/system/raw_disk.h"
#include "platform/system/system_platform.h"
#include "platform/system/unused_areas.h"
#include "proof/volume_audit.h"

namespace nullvane::cli {

namespace {

constexpr const char* kAuditHelp =
    "usage: nullvane-cli audit X [--report FILE] [--json]\n"
    "Reads every area of drive X that holds no live data (free clusters, unused MFT\n"
    "records, unused tails of metadata allocations, FAT reserved sectors and root\n"
    "directory slack, sectors outside every cluster) without writing to the drive, and\n"
    "tells for each kind of area how many bytes are uniform (one repeated byte, or\n"
    "one repeated 1 KiB block as an erasing pattern leaves it) and how many hold\n"
    "other bytes, with the first non-uniform ranges by offset and a hex preview.\n"
    "Works on any FAT12/16/32 or NTFS volume.\n"
    "\n"
    "  --report    also write the result to FILE: JSON, or a one-page PDF when FILE\n"
    "              ends in .pdf\n"
    "  --json      print the result as the JSON report (see man nullvane-cli)\n"
    "              instead of the lines above\n"
    "\n"
    "Exit status: 0 when everything is uniform, 1 when other bytes were found or\n"
    "the drive could not be read, 2 bad usage.\n";

void printAudit(char letter, const std::string& source, const AuditResult& result) {
  std::printf("Audit of drive %c: (%s, %s)\n", letter, result.fileSystem.c_str(), source.c_str());
  for (const AreaSummary& area : result.areas) {
    std::printf("%s: %llu bytes in %llu ranges, %llu uniform, %llu other\n", area.kind.c_str(),
                static_cast<unsigned long long>(area.bytes), static_cast<unsigned long long>(area.ranges),
                static_cast<unsigned long long>(area.uniformBytes), static_cast<unsigned long long>(area.otherBytes));
  }
  if (!result.ranges.empty()) {
    std::printf("First non-uniform ranges (%llu in all):\n", static_cast<unsigned long long>(result.nonUniformRanges));
    for (const NonUniformRange& range : result.ranges) {
      std::printf("  offset %llu, %llu bytes (%s)\n", static_cast<unsigned long long>(range.offset),
                  static_cast<unsigned long long>(range.length), range.kind.c_str());
      for (const std::string& row : hexPreview(range.preview, range.offset)) std::printf("    %s\n", row.c_str());
    }
  }
  if (result.readFailed) {
    std::printf("Reading drive %c: failed: %s\n", letter, result.error.c_str());
  } else if (result.allUniform()) {
    std::printf("All %llu bytes are uniform.\n", static_cast<unsigned long long>(result.bytes));
  } else {
    std::printf("%llu of %llu bytes hold other bytes.\n", static_cast<unsigned long long>(result.otherBytes),
                static_cast<unsigned long long>(result.bytes));
  }
  std::fflush(stdout);
}

}  // namespace

int commandAudit(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {"--report"}, {"--json"}, kAuditHelp, &exitCode);
  if (!parsed) return exitCode;
  if (parsed->positional.size() != 1 || parseDriveArgument(parsed->positional[0]) == 0) {
    complain("audit takes one drive letter (see nullvane-cli audit --help)");
    return kExitUsage;
  }
  const char letter = parseDriveArgument(parsed->positional[0]);
  const std::optional<std::string> reportPath = parsed->value("--report");
  if (reportPath && !reportPathUsable(*reportPath)) return kExitUsage;
  DriveTable& table = systemDrives();
  table.refresh();
  const auto drive = table.find(letter);
  if (!drive) {
    complain(std::string("there is no drive ") + letter + ": (see nullvane-cli drives)");
    return kExitUsage;
  }

  EraseReport report;
  report.kind = EraseReport::Kind::Audit;
  report.program = "nullvane-cli";
  report.started = utcNow();
  report.drive.letter = letter;
  report.drive.source = drive->source;
  report.drive.sizeBytes = drive->sizeBytes;
  report.drive.model = drive->model;
  report.drive.serial = drive->deviceSerial;
  if (auto info = queryVolumeInformation(*drive)) {
    report.drive.volumeSerialBefore = info->serial;
    report.drive.fileSystemBefore = info->fileSystemName;
  }

  std::string error;
  auto areas = listUnusedAreas(drive->source, &error);
  std::unique_ptr<RawDisk> disk = areas ? RawDisk::open(drive->source, &error) : nullptr;
  if (!areas || !disk) {
    complain(std::string("cannot audit drive ") + letter + ": " + error);
    report.warnings.push_back(error);
    report.result = "failed";
  } else {
    report.audit = auditUnusedAreas(*areas, report.drive.fileSystemBefore, drive->sizeBytes, [&disk](uint64_t offset, void* buffer, size_t length, std::string* why) {
      return disk->readAt(offset, buffer, length, why);
    });
    if (!parsed->has("--json")) printAudit(letter, drive->source, *report.audit);
    if (report.audit->readFailed) report.warnings.push_back(report.audit->error);
    report.result = report.audit->readFailed ? "failed" : report.audit->allUniform() ? "uniform" : "not uniform";
  }
  report.ended = utcNow();
  // The same object --report writes, so one parser serves both.
  if (parsed->has("--json")) std::fputs(reportJson(report).c_str(), stdout);
  const bool uniform = report.result == "uniform";
  if (reportPath && !writeReport(report, *reportPath)) return kExitFailed;
  return uniform ? kExitOk : kExitFailed;
}

}  // namespace nullvane::cli
