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
#include "proof/fresh_stream_audit.h"
#include "proof/wipe_report_reading.h"
#include "engine/wiper_u.h"
#include "platform/core/printable_text.h"

namespace nullvane::cli {

namespace {

// The options described here must agree with the two sets commandAudit passes to
// readCommandArguments: --report and --against take a value, --json is a flag.
constexpr const char* kAuditHelp =
    "usage: nullvane-cli audit X [--against WIPE.json] [--report FILE] [--json]\n"
    "Reads every area of drive X that holds no live data (free clusters, unused MFT\n"
    "records and the slack of used ones, unused tails of metadata allocations, FAT\n"
    "reserved sectors, FSInfo reserved bytes and root directory slack, the boot code,\n"
    "sectors outside every cluster) without writing to the drive, and checks each\n"
    "against what a wipe leaves there: the last pass, zeros, or an empty MFT record.\n"
    "Without a report the last pass is the content found most on the volume, and\n"
    "counts only when a wipe can have left it (zeros, a byte value of a pattern's\n"
    "last pass, or a block of random-looking bytes); the boot code is then read but\n"
    "not checked. It names what each kind of area holds, the first ranges of other\n"
    "bytes by offset with a hex preview, and the folder and fill files an interrupted\n"
    "wipe left. Works on any FAT12/16/32 or NTFS volume.\n"
    "\n"
    "  --against   the JSON report of the wipe (wipe --report): check against the\n"
    "              last pass it wrote and the boot code the format wrote, exactly\n"
    "  --report    also write the result to FILE: JSON, or a one-page PDF when FILE\n"
    "              ends in .pdf\n"
    "  --json      print the result as the JSON report (see man nullvane-cli)\n"
    "              instead of the lines above\n"
    "\n"
    "Exit status: 0 when everything is as a wipe leaves it, 1 when other bytes or\n"
    "leftovers were found or the drive could not be read, 2 bad usage.\n";

// Prints the result as lines of text on standard output, for a run without --json. It only reads
// the result, so the stream findings and the leftovers have to be merged in before the call.
void printAudit(char letter, const std::string& source, const AuditResult& result) {
  std::printf("Audit of drive %c: (%s, %s)\n", letter, result.fileSystem.c_str(), printableText(source).c_str());
  std::printf("Last pass: %s (%s)\n", result.lastPass.c_str(),
              result.lastPassFromReport ? "from the wipe's report" : "found on the volume");
  if (!result.lastPassIsAWipes) std::printf("No wipe leaves that as its last pass.\n");
  for (const AreaSummary& area : result.areas) {
    std::printf("%s: %llu bytes in %llu ranges, %llu uniform, %llu other; holds %s\n", area.kind.c_str(),
                static_cast<unsigned long long>(area.bytes), static_cast<unsigned long long>(area.ranges),
                static_cast<unsigned long long>(area.uniformBytes), static_cast<unsigned long long>(area.otherBytes),
                area.content().c_str());
  }
  for (const std::string& line : result.notChecked) std::printf("Not checked: %s\n", line.c_str());
  // Leftover lines contain file names read from the drive's root folder, so they go through
  // printableText before they reach the terminal.
  for (const std::string& line : result.leftovers) {
    std::printf("Left by an interrupted wipe: %s\n", printableText(line).c_str());
  }
  if (!result.ranges.empty()) {
    // The count is of all non-uniform ranges, while the list holds just the first of them, so the
    // number can be larger than the rows that follow.
    std::printf("First non-uniform ranges (%llu in all):\n", static_cast<unsigned long long>(result.nonUniformRanges));
    for (const NonUniformRange& range : result.ranges) {
      std::printf("  offset %llu, %llu bytes (%s)\n", static_cast<unsigned long long>(range.offset),
                  static_cast<unsigned long long>(range.length), range.kind.c_str());
      for (const std::string& row : hexPreview(range.preview, range.offset)) std::printf("    %s\n", row.c_str());
    }
  }
  // One closing line is chosen, and the order decides which. A read failure comes first, because
  // totals from a partial read prove nothing. Leftovers without other bytes come before the
  // uniform case, so a drive that still holds an interrupted wipe's files is not summed up as
  // uniform. Leftovers together with other bytes fall through to the later branches.
  if (result.readFailed) {
    std::printf("Reading drive %c: failed: %s\n", letter, result.error.c_str());
  } else if (!result.leftovers.empty() && result.otherBytes == 0) {
    std::printf("An interrupted wipe left its files on the drive; run the wipe again.\n");
  } else if (result.allUniform()) {
    std::printf("All %llu bytes are uniform.\n", static_cast<unsigned long long>(result.bytes));
  } else {
    std::printf("%llu of %llu bytes hold other bytes.\n", static_cast<unsigned long long>(result.otherBytes),
                static_cast<unsigned long long>(result.bytes));
  }
  // When standard output is a pipe or a file it is block-buffered; flushing here puts these lines
  // ahead of anything written to standard error afterwards.
  std::fflush(stdout);
}

}  // namespace

namespace {

// What the stream check found, in the audit's own terms: a free cluster
// that holds a fresh stream holds what the wipe left there.
void addStreamFindings(const FreshStreamFindings& found, bool freshStream, AuditResult* audit) {
  // The stream check counts in blocks and the audit in bytes, so each count is multiplied by this:
  // 10 blocks become 40960 bytes.
  constexpr uint64_t kBlock = 4096;
  // Added only when the wipe wrote a fresh stream; otherwise the free clusters are among the areas
  // auditUnusedAreas judged, and adding them here would count them twice.
  if (freshStream) {
    AreaSummary area;
    area.kind = "free clusters (a fresh random stream)";
    area.ranges = 1;
    area.bytes = found.blocks * kBlock;
    // Random and zero blocks both pass; repeated and non-random ones count as other. With 7
    // random, 2 zero and 1 repeated block, 36864 bytes are uniform and 4096 are other.
    area.uniformBytes = (found.randomBlocks + found.zeroBlocks) * kBlock;
    area.lastPassBytes = found.randomBlocks * kBlock;
    area.zeroBytes = found.zeroBlocks * kBlock;
    area.otherBytes = (found.repeatedBlocks + found.notRandomBlocks) * kBlock;
    area.blockBytes = found.repeatedBlocks * kBlock;
    audit->bytes += area.bytes;
    audit->uniformBytes += area.uniformBytes;
    audit->otherBytes += area.otherBytes;
    audit->areas.push_back(area);
  }
  // Applies with or without a fresh stream. Discarded bytes go into their own total, not into
  // bytes or otherBytes, so they neither pass nor fail the drive.
  if (found.discardedBytes > 0) {
    audit->uncheckedBytes += found.discardedBytes;
    audit->notChecked.push_back(std::to_string(found.discardedBytes) +
                                " bytes of free clusters the wipe discarded: they may read back as zeros, or as "
                                "whatever the device gives for blocks it no longer maps");
  }
  // Keeps the first error: a failure auditUnusedAreas already recorded is not replaced by the
  // stream check's.
  if (found.readFailed && !audit->readFailed) {
    audit->readFailed = true;
    audit->error = found.error;
  }
}

}  // namespace

// Arguments, the report path and the earlier wipe's report are checked before the drive is looked
// up, so a usage error ends the command without reading the volume. From the listing of areas
// onwards, a failure no longer returns early: it is recorded in the report, which is still printed
// or written, and the exit status follows from its result.
int commandAudit(const std::vector<std::string>& args) {
  int exitCode = kExitOk;
  auto parsed = readCommandArguments(args, {"--report", "--against"}, {"--json"}, kAuditHelp, &exitCode);
  if (!parsed) return exitCode;
  // The count is tested first, so positional[0] is read only when it exists. A letter of 0 means
  // the word names no drive.
  if (parsed->positional.size() != 1 || parseDriveArgument(parsed->positional[0]) == 0) {
    complain("audit takes one drive letter (see nullvane-cli audit --help)");
    return kExitUsage;
  }
  const char letter = parseDriveArgument(parsed->positional[0]);
  const std::optional<std::string> reportPath = parsed->value("--report");
  if (reportPath && !reportPathUsable(*reportPath)) return kExitUsage;
  std::optional<WipeReportFacts> against;
  if (auto path = parsed->value("--against")) {
    std::string why;
    against = readWipeReport(*path, &why);
    if (!against) {
      complain(why);
      return kExitUsage;
    }
  }
  DriveTable& table = systemDrives();
  // Refreshed before the lookup, so that find sees the drives as they are now.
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

  // A report of another volume says nothing of this one.
  if (against && against->volumeSerial && report.drive.volumeSerialBefore &&
      *against->volumeSerial != *report.drive.volumeSerialBefore) {
    // Dereferencing the --against value is sound here: against is set only when that option was
    // given.
    complain("the report " + *parsed->value("--against") + " is of the volume " + volumeSerialText(*against->volumeSerial) +
             ", and drive " + std::string(1, letter) + ": holds the volume " +
             volumeSerialText(*report.drive.volumeSerialBefore));
    return kExitUsage;
  }

  std::string error;
  auto areas = listUnusedAreas(drive->source, &error);
  // The disk is opened only if the areas could be listed, so error still holds the reason of
  // whichever step failed.
  std::unique_ptr<RawDisk> disk = areas ? RawDisk::open(drive->source, &error) : nullptr;
  if (!areas || !disk) {
    complain(std::string("cannot audit drive ") + letter + ": " + error);
    report.warnings.push_back(error);
    report.result = "failed";
  } else {
    const AuditReader reader = [&disk](uint64_t offset, void* buffer, size_t length, std::string* why) {
      return disk->readAt(offset, buffer, length, why);
    };
    // A report that names a fresh stream or discarded ranges: the free
    // clusters are checked for what a stream is, and what was discarded is
    // named rather than judged; every other area as always.
    const bool streamOrDiscard = against && (against->freshStream || !against->discarded.empty());
    // A copy, because the stream check and withoutDiscarded below still need the full list after
    // the free clusters are taken out of this one.
    std::vector<UnusedArea> judged = *areas;
    std::optional<FreshStreamFindings> stream;
    if (streamOrDiscard) {
      stream = checkFreeClusters(*areas, reader, against->discarded, against->freshStream);
      std::erase_if(judged, [](const UnusedArea& a) { return a.kind == UnusedAreaKind::FreeClusters; });
      // With discarded ranges but no fresh stream, what withoutDiscarded leaves goes back in, to
      // be judged against the wipe's last pass.
      if (!against->freshStream) {
        const auto rest = withoutDiscarded(*areas, against->discarded);
        judged.insert(judged.end(), rest.begin(), rest.end());
      }
    }
    report.audit = auditUnusedAreas(judged, report.drive.fileSystemBefore, drive->sizeBytes, reader, {},
                                    against ? &against->expected : nullptr);
    // Has to follow auditUnusedAreas, which creates the totals this adds to, and precede the
    // printing and the verdict, which read them.
    if (stream) addStreamFindings(*stream, against->freshStream, &*report.audit);
    // The folder of a wipe that was cut short keeps its fill files, whose
    // clusters are in use and were not read above.
    bool present = false;
    std::string why;
    const std::string folder = TNullvaner::kScratchDir;
    // There are three outcomes: a failed listing is noted as not checked, an absent folder adds
    // nothing, and a folder that is present adds one line for itself and one per entry, so two
    // files give three lines.
    if (auto names = listRootFolder(drive->source, folder, &present, &why)) {
      if (present) {
        report.audit->leftovers.push_back(std::string(1, letter) + ":\\" + folder + " (" +
                                          std::to_string(names->size()) + " entries)");
        for (const std::string& name : *names) {
          report.audit->leftovers.push_back(std::string(1, letter) + ":\\" + folder + "\\" + name);
        }
      }
    } else {
      report.audit->notChecked.push_back("the root folder, for files an interrupted wipe left: " + why);
    }
    if (!parsed->has("--json")) printAudit(letter, drive->source, *report.audit);
    if (report.audit->readFailed) report.warnings.push_back(report.audit->error);
    // A failed read outranks the uniform test, since bytes that were not read cannot be vouched
    // for.
    report.result = report.audit->readFailed ? "failed" : report.audit->allUniform() ? "uniform" : "not uniform";
  }
  report.ended = utcNow();
  // The same object --report writes, so one parser serves both.
  if (parsed->has("--json")) std::fputs(reportJson(report).c_str(), stdout);
  const bool uniform = report.result == "uniform";
  // A report that could not be written fails the command even when the drive is uniform. Otherwise
  // "failed" and "not uniform" share one exit status, and only the report's result tells them
  // apart.
  if (reportPath && !writeReport(report, *reportPath)) return kExitFailed;
  return uniform ? kExitOk : kExitFailed;
}

}  // namespace nullvane::cli
