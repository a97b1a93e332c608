#pragma once
// What an unused record of NTFS's $MFT holds once a volume has formatted
// it: its header and nothing of any file. Read as the medium has it (the
// update sequence applied), so both the audit of a volume and the wipe's
// read-back of what it wrote can judge a record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/core/le_fields.h"

namespace nullvane {

constexpr size_t kRecordSector = 512;

// True when `record` (one whole MFT record) is an empty one as the volume
// formats it: "FILE", not in use, no attribute before the end marker but
// the standard information of a reserved record, and after the update
// sequence is undone only zeros past the marker.
inline bool isEmptyMftRecord(const uint8_t* record, size_t length) {
  if (length < kRecordSector || length % kRecordSector != 0 || std::memcmp(record, "FILE", 4) != 0) return false;
  const LeFields header(record, length);
  const uint32_t usaOffset = header.u16(0x04);
  const uint32_t usaCount = header.u16(0x06);  // the sequence number and one entry per sector
  if (usaCount != length / kRecordSector + 1 || usaOffset + usaCount * 2 > length) return false;
  if ((header.u16(0x16) & 0x0001) != 0) return false;  // in use
  std::vector<uint8_t> fixed(record, record + length);
  for (uint32_t i = 1; i < usaCount; ++i) {
    const size_t end = i * kRecordSector - 2;
    if (fixed[end] != record[usaOffset] || fixed[end + 1] != record[usaOffset + 1]) return false;
    fixed[end] = record[usaOffset + 2 * i];
    fixed[end + 1] = record[usaOffset + 2 * i + 1];
  }
  // Before the end marker only a standard information attribute (times and
  // flags, as the volume's reserved records carry) may stand: a name or any
  // data would be a file's, perhaps a deleted one's.
  const LeFields attributes(fixed);
  size_t at = header.u16(0x14);
  for (;;) {
    if (!attributes.holds(at, 8)) return false;
    const uint32_t type = attributes.u32(at);
    if (type == 0xFFFFFFFFu) break;
    const uint32_t size = attributes.u32(at + 4);
    if (type != 0x10 || size < 24 || size % 8 != 0 || at + size > length) return false;
    at += size;
  }
  // Past the end marker nothing is read; a formatted record holds zeros.
  const size_t tail = at + 8;
  return std::all_of(fixed.begin() + static_cast<std::ptrdiff_t>(tail), fixed.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace nullvane
