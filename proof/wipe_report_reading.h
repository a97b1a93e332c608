#pragma once
// Reads back what a wipe's JSON report (erase_report.h) says the wipe left
// on the volume, for `audit --against`: the block of its last pass and the
// boot code as the format wrote it, with the volume it names.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/medium_discard.h"
#include "proof/volume_audit.h"

namespace nullvane {

struct WipeReportFacts {
  std::string source;                      // the drive's device or image
  std::optional<uint32_t> volumeSerial;    // of the volume the wipe made
  std::string result;                      // "erased", ...
  AuditExpectation expected;
  // The random passes wrote a fresh stream, which no block can stand for.
  bool freshStream = false;
  // Ranges of the device the wipe discarded: they may read back as zeros,
  // or as whatever the device gives for blocks it no longer maps.
  std::vector<ByteRange> discarded;
};

// nullopt with `error` when the file cannot be read, is no JSON, is no
// wipe's report or does not say what its last pass wrote.
std::optional<WipeReportFacts> readWipeReport(const std::string& path, std::string* error);

// A JSON report as rows of (the field's path, its value), in its own order,
// for a page of people-readable facts; nullopt when it is no JSON.
std::optional<std::vector<std::pair<std::string, std::string>>> jsonRows(const std::string& json);

}  // namespace nullvane
