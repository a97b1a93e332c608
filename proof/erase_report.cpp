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

#ifndef NULLVANE_VERSION
#define NULLVANE_VERSION "unknown"
#endif

namespace nullvane {

namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string jsonOptional(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

std::string hexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// A JSON object written field by field, with the commas in the right places.
class JsonObject {
 public:
  explicit JsonObject(int indent) : indent_(indent) {}
  JsonObject& field(const std::string& name, const std::string& rawValue) {
    out_ += (first_ ? "\n" : ",\n") + std::string(static_cast<size_t>(indent_ + 2), ' ') + jsonString(name) + ": " +
            rawValue;
    first_ = false;
    return *this;
  }
  std::string text() const { return "{" + out_ + "\n" + std::string(static_cast<size_t>(indent_), ' ') + "}"; }

 private:
  int indent_;
  std::string out_;
  bool first_ = true;
};

std::string number(uint64_t value) { return std::to_string(value); }
std::string boolean(bool value) { return value ? "true" : "false"; }

std::string resultWords(const EraseReport& report) {
  if (!report.result.empty()) return report.result;
  return "failed";
}

}  // namespace

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string thisHost() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string programVersion() { return NULLVANE_VERSION; }

std::string volumeSerialText(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
  return text;
}

namespace {

// A JSON list whose items stand one to a line, `depth` spaces in from its
// closing bracket's line and two more for the items; an empty one is "[]".
std::string jsonList(const std::vector<std::string>& items, int depth) {
  const std::string itemIndent = "\n" + std::string(static_cast<size_t>(depth) + 2, ' ');
  std::string list = "[";
  for (size_t i = 0; i < items.size(); ++i) list += (i ? "," : "") + itemIndent + items[i];
  list += items.empty() ? "]" : "\n" + std::string(static_cast<size_t>(depth), ' ') + "]";
  return list;
}

std::string driveJson(const ReportDrive& d) {
  JsonObject drive(2);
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
      .field("format", jsonString(report.quick ? "quick" : "full"))
      .field("formatted", boolean(report.formatted));
  const WipeOutcome none;
  const WipeOutcome& o = report.outcome ? *report.outcome : none;
  JsonObject pattern(4);
  pattern.field("index", number(o.patternIndex))
      .field("name", jsonOptional(o.patternName))
      .field("passes", number(static_cast<uint64_t>(o.passes)));
  std::string perPass = "[";
  for (int k = 0; k < o.passes; ++k) perPass += (k ? ", " : "") + number(o.bytesPerPass);
  perPass += "]";
  JsonObject verify(4);
  verify.field("requested", boolean(o.verifyRequested))
      .field("bytes_verified", number(o.bytesVerified))
      .field("bytes_mismatched", number(o.bytesDiffering))
      .field("bytes_unreadable", number(o.bytesUnreadable));
  wipe.field("pattern", pattern.text())
      .field("bytes_written_per_pass", perPass)
      .field("fill_files", number(static_cast<uint64_t>(o.fillFiles)))
      .field("stopped", boolean(o.stopped))
      .field("verify", verify.text());
  return wipe.text();
}

std::string auditJson(const EraseReport& report) {
  const AuditResult none;
  const AuditResult& a = report.audit ? *report.audit : none;
  JsonObject audit(2);
  audit.field("file_system", jsonOptional(a.fileSystem))
      .field("volume_bytes", number(a.volumeBytes))
      .field("bytes_scanned", number(a.bytes))
      .field("bytes_uniform", number(a.uniformBytes))
      .field("bytes_other", number(a.otherBytes))
      .field("non_uniform_ranges", number(a.nonUniformRanges));
  std::vector<std::string> areas;
  for (const auto& each : a.areas) {
    JsonObject area(6);
    area.field("kind", jsonString(each.kind))
        .field("ranges", number(each.ranges))
        .field("size_bytes", number(each.bytes))
        .field("uniform_bytes", number(each.uniformBytes))
        .field("other_bytes", number(each.otherBytes));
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
  audit.field("areas", jsonList(areas, 4)).field("first_non_uniform", jsonList(ranges, 4));
  return audit.text();
}

}  // namespace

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
    add("Format", report.quick ? "quick" : "full");
    if (report.outcome) {
      const WipeOutcome& o = *report.outcome;
      add("Pattern", o.patternName + " (" + std::to_string(o.passes) + " writes per block)");
      add("Bytes written per pass", number(o.bytesPerPass));
      if (o.verifyRequested) {
        add("Bytes verified", number(o.bytesVerified));
        add("Bytes mismatched", number(o.bytesDiffering));
        if (o.bytesUnreadable) add("Bytes unreadable", number(o.bytesUnreadable));
      } else {
        add("Verification", "not requested");
      }
    }
  } else if (report.audit) {
    const AuditResult& a = *report.audit;
    add("File system", a.fileSystem);
    for (const AreaSummary& s : a.areas) {
      add(s.kind, number(s.bytes) + " bytes: " + number(s.uniformBytes) + " uniform, " + number(s.otherBytes) +
                      " other");
    }
    for (const NonUniformRange& r : a.ranges) {
      add("Other bytes at " + number(r.offset), number(r.length) + " bytes (" + r.kind + ")");
    }
  }
  for (const std::string& w : report.warnings) add("Warning", w);
  add("Result", resultWords(report));
  return rows;
}

bool isPdfPath(const std::string& path) {
  if (path.size() < 4) return false;
  return asciiLower(std::string_view(path).substr(path.size() - 4)) == ".pdf";
}

bool writeFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    out.flush();
    if (!out) {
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
  std::vector<std::string> records;
  std::vector<std::string> notErased;
  size_t erased = 0;
  for (const BatchDrive& drive : report.drives) {
    std::string record = drive.recordJson;
    while (!record.empty() && (record.back() == '\n' || record.back() == ' ')) record.pop_back();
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
      for (char c : record) {
        moved += c;
        if (c == '\n') moved += "    ";
      }
      record = moved;
    }
    records.push_back(record);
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
