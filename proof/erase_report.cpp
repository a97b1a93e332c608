/*
 * Turns a finished wipe or audit into text: nested JSON for the saved record, and caption and
 * value pairs for a readable listing. Both forms read the same EraseReport and share small
 * formatters for the format run, the result word and volume serials, so a change to one of these
 * shows in both. The JSON is built from the inside out, each inner object rendered to text and
 * then placed as a field of its parent. A batch report embeds finished single records as text
 * instead of parsing them. Files are written beside their target and renamed into place.
 */
#include "proof/erase_report.h"
#include "proof/batch_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/core/ascii_case.h"
#include "platform/core/errno_text.h"
#include "proof/json_text.h"

#ifndef NULLVANE_VERSION
// Lets the file build when the build system defines no version; reports then carry this word.
#define NULLVANE_VERSION "unknown"
#endif

namespace nullvane {

namespace {

// Two lowercase digits per byte, zero-padded so the text splits back into bytes: 0x0A, 0xFF gives
// "0aff". The buffer needs three characters, with the terminator.
std::string hexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::string number(uint64_t value) { return jsonNumber(value); }
std::string boolean(bool value) { return jsonBoolean(value); }

// A report whose result was never filled in reads as "failed", so an unfinished record cannot pass
// for a success. The JSON and the rows both go through here.
std::string resultWords(const EraseReport& report) {
  if (!report.result.empty()) return report.result;
  return "failed";
}

}  // namespace

// The format that actually ran, not the one asked for: a quick request with a reason recorded for
// a full format yields "full". wipeJson() writes the request separately as format_requested.
std::string formatRun(const EraseReport& report) {
  return report.quick && report.fullFormatReason.empty() ? "quick" : "full";
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  // gmtime_r() fills a local struct, so concurrent callers share no buffer, and it gives UTC,
  // which the literal Z in the format below asserts.
  std::tm tm {};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string thisHost() {
  // The buffer starts zeroed and the call is told one byte less, so the name stays terminated even
  // if it is cut to fit. On failure the host is an empty string.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string programVersion() { return NULLVANE_VERSION; }

std::string volumeSerialText(uint32_t serial) {
  char text[16];
  // High half, then low half, each padded to four digits: 0x00AB12CD becomes "00AB-12CD".
  std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
  return text;
}

namespace {

std::string driveJson(const ReportDrive& d) {
  // The number given to JsonObject grows by two with each level of nesting: 0 for the root, 2 for
  // its members, 4 and 6 below them. Keep to that when adding an object.
  JsonObject drive(2);
  // A drive with no letter holds 0 here, which must become null and not a string of one NUL
  // character. The volume serials are tested for presence, not value, so a serial of 0 still
  // prints as "0000-0000".
  drive.field("letter", d.letter ? jsonString(std::string(1, d.letter)) : "null")
      .field("source", jsonOptional(d.source))
      .field("size_bytes", number(d.sizeBytes))
      .field("model", jsonOptional(d.model))
      .field("serial", jsonOptional(d.serial))
      .field("file_system_before", jsonOptional(d.fileSystemBefore))
      .field("volume_serial_before",
             d.volumeSerialBefore ? jsonString(volumeSerialText(*d.volumeSerialBefore)) : "null")
      .field("volume_serial_after",
             d.volumeSerialAfter ? jsonString(volumeSerialText(*d.volumeSerialAfter)) : "null");
  return drive.text();
}

std::string wipeJson(const EraseReport& report) {
  JsonObject wipe(2);
  wipe.field("file_system", jsonOptional(report.fileSystem))
      .field("label", jsonString(report.label))
      .field("format", jsonString(formatRun(report)))
      .field("format_requested", jsonString(report.quick ? "quick" : "full"))
      .field("full_format_reason", jsonOptional(report.fullFormatReason))
      .field("formatted", boolean(report.formatted));
  // A wipe that ended before it had an outcome is written from a default one, so the record keeps
  // the same keys and readers need no second layout.
  const WipeOutcome none;
  const WipeOutcome& o = report.outcome ? *report.outcome : none;
  JsonObject pattern(4);
  pattern.field("index", number(o.patternIndex))
      .field("name", jsonOptional(o.patternName))
      // The passes the pattern's name counts (as its list text says them),
      // and what it writes to each block, which one pattern has more of.
      .field("passes", number(static_cast<uint64_t>(o.namedPasses > 0 ? o.namedPasses : o.passes)))
      .field("writes_per_block", number(static_cast<uint64_t>(o.passes)));
  // One entry for each pass, whatever the length of the stored list: with 3 passes and counts 100
  // and 40 this gives [100, 40, 0]. Entries past the pass count are left out, and a negative count
  // is treated as none.
  std::string perPass = "[";
  for (size_t k = 0; k < static_cast<size_t>(std::max(o.passes, 0)); ++k) {
    perPass += (k ? ", " : "") + number(k < o.bytesWrittenPerPass.size() ? o.bytesWrittenPerPass[k] : 0);
  }
  perPass += "]";
  JsonObject lastPass(4);
  // With no block recorded the size is 0 and the hex is null, which tells "no block" apart from an
  // empty string.
  lastPass.field("block_size", number(o.lastPassBlock.size()))
      .field("block_hex", o.lastPassBlock.empty() ? "null" : jsonString(hexBytes(o.lastPassBlock)));
  std::vector<std::string> bootCode;
  for (const auto& area : report.bootCode) {
    JsonObject each(6);
    each.field("offset", number(area.offset)).field("bytes_hex", jsonString(hexBytes(area.bytes)));
    bootCode.push_back(each.text());
  }
  JsonObject verify(4);
  verify.field("requested", boolean(o.verifyRequested))
      .field("bytes_verified", number(o.bytesVerified))
      .field("bytes_mismatched", number(o.bytesDiffering))
      .field("bytes_unreadable", number(o.bytesUnreadable));
  // Stable keys go into the JSON here, while reportRows() puts shortfallText() sentences for the
  // same shortfalls before the user.
  std::string notErased = "[";
  for (size_t k = 0; k < o.shortfalls.size(); ++k) notErased += (k ? ", " : "") + jsonString(shortfallKey(o.shortfalls[k]));
  notErased += "]";
  wipe.field("pattern", pattern.text())
      .field("bytes_written_per_pass", perPass)
      .field("last_pass", lastPass.text())
      .field("boot_code", jsonList(bootCode, 4))
      .field("fill_files", number(static_cast<uint64_t>(o.fillFiles)))
      .field("stopped", boolean(o.stopped))
      .field("verify", verify.text())
      .field("not_erased", notErased);
  // Flash and thin storage: which random data the passes wrote, and what
  // the medium was told is free afterwards (those ranges may read back as
  // zeros, or as whatever the device gives for unmapped blocks).
  std::vector<std::string> discarded;
  // Each range becomes a pair of offset and length, not start and end, so [4096, 8192] covers
  // bytes 4096 to 12287.
  for (const auto& [offset, length] : o.discardedRanges) {
    discarded.push_back("[" + number(offset) + ", " + number(length) + "]");
  }
  JsonObject discard(4);
  discard.field("requested", boolean(o.discardRequested))
      .field("bytes_discarded", number(o.bytesDiscarded))
      .field("trimmed_free_space", boolean(o.freeSpaceTrimmed))
      .field("not_discarded_because", jsonOptional(o.discardNote))
      .field("ranges", jsonList(discarded, 4));
  wipe.field("random_data", jsonOptional(o.randomData)).field("discard", discard.text());
  return wipe.text();
}

std::string auditJson(const EraseReport& report) {
  // As in wipeJson(), a default result stands in for an absent one to keep the keys the same.
  const AuditResult none;
  const AuditResult& a = report.audit ? *report.audit : none;
  JsonObject audit(2);
  audit.field("file_system", jsonOptional(a.fileSystem))
      .field("volume_bytes", number(a.volumeBytes))
      .field("bytes_scanned", number(a.bytes))
      .field("bytes_uniform", number(a.uniformBytes))
      .field("bytes_other", number(a.otherBytes))
      .field("non_uniform_ranges", number(a.nonUniformRanges))
      .field("bytes_unchecked", number(a.uncheckedBytes))
      .field("last_pass", jsonString(a.lastPass))
      .field("last_pass_from", jsonString(a.lastPassFromReport ? "the wipe's report" : "the volume"));
  std::vector<std::string> areas;
  // Areas sum up the volume by kind; the ranges further down are individual stretches, each with a
  // few of its bytes as hex.
  for (const auto& each : a.areas) {
    JsonObject area(6);
    area.field("kind", jsonString(each.kind))
        .field("ranges", number(each.ranges))
        .field("size_bytes", number(each.bytes))
        .field("uniform_bytes", number(each.uniformBytes))
        .field("other_bytes", number(each.otherBytes))
        .field("unchecked_bytes", number(each.uncheckedBytes))
        .field("content", jsonString(each.content()));
    areas.push_back(area.text());
  }
  std::vector<std::string> ranges;
  for (const auto& each : a.ranges) {
    JsonObject range(6);
    range.field("kind", jsonString(each.kind))
        .field("offset", number(each.offset))
        .field("length", number(each.length))
        .field("preview_hex", jsonString(hexBytes(each.preview)));
    ranges.push_back(range.text());
  }
  std::vector<std::string> notChecked;
  for (const std::string& each : a.notChecked) notChecked.push_back(jsonString(each));
  std::vector<std::string> leftovers;
  for (const std::string& each : a.leftovers) leftovers.push_back(jsonString(each));
  audit.field("areas", jsonList(areas, 4))
      .field("first_non_uniform", jsonList(ranges, 4))
      .field("not_checked", jsonList(notChecked, 4))
      .field("leftovers", jsonList(leftovers, 4));
  return audit.text();
}

}  // namespace

// Either a "wipe" or an "audit" member is written, never both, and "report" names which, so a
// reader can choose its layout from the first field. Version and host come from the running
// program only where the report left them empty; values it already holds are kept. The closing
// newline is trimmed again by batchReportJson() when it embeds the record.
std::string reportJson(const EraseReport& report) {
  JsonObject root(0);
  root.field("report", jsonString(report.kind == EraseReport::Kind::Wipe ? "wipe" : "audit"))
      .field("program", jsonString(report.program))
      .field("version", jsonString(report.version.empty() ? programVersion() : report.version))
      .field("host", jsonString(report.host.empty() ? thisHost() : report.host))
      .field("started", jsonOptional(report.started))
      .field("ended", jsonOptional(report.ended))
      .field("drive", driveJson(report.drive));
  if (report.kind == EraseReport::Kind::Wipe) {
    root.field("wipe", wipeJson(report));
  } else {
    root.field("audit", auditJson(report));
  }
  std::vector<std::string> warnings;
  for (const std::string& warning : report.warnings) warnings.push_back(jsonString(warning));
  root.field("warnings", jsonList(warnings, 2)).field("result", jsonString(resultWords(report)));
  return root.text() + "\n";
}

std::vector<std::pair<std::string, std::string>> reportRows(const EraseReport& report) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](const std::string& caption, const std::string& value) { rows.emplace_back(caption, value); };
  add("Program", report.program + " " + (report.version.empty() ? programVersion() : report.version));
  add("Host", report.host.empty() ? thisHost() : report.host);
  add("Started (UTC)", report.started);
  add("Ended (UTC)", report.ended);
  add("Drive", report.drive.letter ? std::string(1, report.drive.letter) + ":" : std::string("-"));
  add("Device or image", report.drive.source);
  add("Size", number(report.drive.sizeBytes) + " bytes");
  if (!report.drive.model.empty()) add("Model", report.drive.model);
  if (!report.drive.serial.empty()) add("Serial", report.drive.serial);
  if (report.drive.volumeSerialBefore) add("Volume serial before", volumeSerialText(*report.drive.volumeSerialBefore));
  if (report.drive.volumeSerialAfter) add("Volume serial after", volumeSerialText(*report.drive.volumeSerialAfter));
  if (report.kind == EraseReport::Kind::Wipe) {
    add("File system", report.fileSystem);
    add("Label", report.label);
    // The reason is stored as a key with underscores; only this copy is changed to words, so the
    // JSON keeps the key.
    std::string reasonWords = report.fullFormatReason;
    for (char& c : reasonWords) c = c == '_' ? ' ' : c;
    add("Format", reasonWords.empty() ? formatRun(report) : formatRun(report) + " (quick asked: " + reasonWords + ")");
    if (report.outcome) {
      const WipeOutcome& o = *report.outcome;
      // This is the count of writes to each block, which may be higher than the passes the
      // pattern's name speaks of; the JSON gives both.
      add("Pattern", o.patternName + " (" + std::to_string(o.passes) + " writes per block)");
      std::string perPass;
      for (size_t k = 0; k < o.bytesWrittenPerPass.size(); ++k) perPass += (k ? ", " : "") + number(o.bytesWrittenPerPass[k]);
      add("Bytes written per pass", perPass.empty() ? "0" : perPass);
      // Zero counts would look like a check that found nothing wrong, so an unrequested
      // verification gets a row that says so instead.
      if (o.verifyRequested) {
        add("Bytes verified", number(o.bytesVerified));
        add("Bytes mismatched", number(o.bytesDiffering));
        if (o.bytesUnreadable) add("Bytes unreadable", number(o.bytesUnreadable));
      } else {
        add("Verification", "not requested");
      }
      if (!o.randomData.empty()) add("Random data", o.randomData);
      // Three cases are kept apart: never asked for, done with a byte count, and asked for but
      // without effect, where the note gives the cause.
      if (!o.discardRequested) {
        add("Discard", "not requested");
      } else if (o.bytesDiscarded > 0) {
        add("Bytes discarded", number(o.bytesDiscarded) + (o.freeSpaceTrimmed ? " (free space trimmed)" : ""));
      } else {
        add("Discard", "nothing discarded: " + o.discardNote);
      }
      for (WipeShortfall shortfall : o.shortfalls) {
        add("Not erased", shortfallText(shortfall, report.drive.letter ? std::string(1, report.drive.letter) + ":"
                                                                       : std::string("the drive")));
      }
    }
  } else if (report.audit) {
    const AuditResult& a = *report.audit;
    add("File system", a.fileSystem);
    add("Last pass", a.lastPass + (a.lastPassFromReport ? " (from the wipe's report)" : " (found on the volume)"));
    // The area's kind serves as the caption itself, so these captions vary with the volume
    // audited.
    for (const AreaSummary& s : a.areas) add(s.kind, number(s.bytes) + " bytes: " + s.content());
    for (const std::string& each : a.notChecked) add("Not checked", each);
    for (const std::string& each : a.leftovers) add("Left by an interrupted wipe", each);
    for (const NonUniformRange& r : a.ranges) {
      add("Other bytes at " + number(r.offset), number(r.length) + " bytes (" + r.kind + ")");
    }
  }
  for (const std::string& w : report.warnings) add("Warning", w);
  add("Result", resultWords(report));
  return rows;
}

bool isPdfPath(const std::string& path) {
  // Without this check, size() - 4 would wrap around for a shorter path and substr() would throw.
  // The comparison ignores ASCII case, so "Report.PDF" matches too.
  if (path.size() < 4) return false;
  return asciiLower(std::string_view(path).substr(path.size() - 4)) == ".pdf";
}

bool writeFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  // The temporary name lies in the target's own directory, hence on the same file system, which
  // rename() requires. An existing report stays untouched until the new text has been written out,
  // and the rename then replaces it in one step.
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    // Flushing before the test brings out errors, such as a full disk, that would otherwise appear
    // only when the destructor closes the file, where nobody could see them. The scope closes the
    // stream before the rename.
    out.flush();
    if (!out) {
      // The error text is built before std::remove(), since that call may change errno.
      if (error) *error = "cannot write " + temporary + ": " + errnoText(errno);
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot write " + path + ": " + errnoText(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// Several drives of one command: here beside the single report, whose JSON
// writer it shares, each drive's record kept as that drive's wipe wrote it.
std::string batchReportJson(const BatchReport& report) {
  // Every drive adds one entry to records, in the order given; those not erased also add one to
  // notErased, which becomes the summary's list.
  std::vector<std::string> records;
  std::vector<std::string> notErased;
  size_t erased = 0;
  for (const BatchDrive& drive : report.drives) {
    std::string record = drive.recordJson;
    while (!record.empty() && (record.back() == '\n' || record.back() == ' ')) record.pop_back();
    // A drive that left no record, or only blank text, gets a small one with the same key names as
    // reportJson() uses, so the list still holds one object per drive.
    if (record.empty()) {
      JsonObject missing(4);
      missing.field("report", jsonString("wipe"))
          .field("drive", "{\"letter\": " + (drive.letter ? jsonString(std::string(1, drive.letter)) : "null") +
                              ", \"source\": " + jsonOptional(drive.source) + "}")
          .field("warnings", "[]")
          .field("result", jsonString(drive.result));
      record = missing.text();
    } else {
      // The record's own lines, moved in under the list.
      std::string moved;
      // Four spaces follow each newline, so all lines but the first shift right; the first is
      // placed by the list itself. This cannot alter the data, because valid JSON strings hold no
      // raw newlines and every one found is layout.
      for (char c : record) {
        moved += c;
        if (c == '\n') moved += "    ";
      }
      record = moved;
    }
    records.push_back(record);
    // Only this exact word counts as success. Any other result, including an empty one, lands in
    // the not_erased list with its reason.
    if (drive.result == "erased") {
      ++erased;
      continue;
    }
    JsonObject entry(6);
    entry.field("drive", jsonString(drive.name))
        .field("letter", drive.letter ? jsonString(std::string(1, drive.letter)) : "null")
        .field("source", jsonOptional(drive.source))
        .field("result", jsonString(drive.result))
        .field("reason", jsonOptional(drive.reason));
    notErased.push_back(entry.text());
  }
  JsonObject summary(2);
  summary.field("drives", number(report.drives.size()))
      .field("erased", number(erased))
      .field("not_erased", jsonList(notErased, 4));
  JsonObject root(0);
  // The overall result is "erased" only if the count matches the number of drives: two out of
  // three gives "not all erased" and one entry in the summary's list.
  root.field("report", jsonString("wipes"))
      .field("program", jsonString("nullvane-cli"))
      .field("version", jsonString(programVersion()))
      .field("host", jsonString(thisHost()))
      .field("started", jsonOptional(report.started))
      .field("ended", jsonOptional(report.ended))
      .field("drives", jsonList(records, 2))
      .field("summary", summary.text())
      .field("result", jsonString(erased == report.drives.size() ? "erased" : "not all erased"));
  return root.text() + "\n";
}

}  // namespace nullvane
