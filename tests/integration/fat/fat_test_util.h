#pragma once
// What the FAT scenario tests share: deterministic fill patterns written the
// way the wipe engine writes (every block once per pass, rewritten in place).

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/volume_files.h"

namespace nullvane::test::fat {

// Byte `offset` of pass `pass` of file `file`: differs between files, passes
// and neighbouring offsets, so a lost pass or a misplaced cluster shows.
inline uint8_t patternByte(int file, int pass, uint64_t offset) {
  return static_cast<uint8_t>((offset * 7 + static_cast<uint64_t>(file) * 31 + static_cast<uint64_t>(pass) * 101) % 251);
}

inline std::string expectedBytes(int file, int pass, uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>(patternByte(file, pass, i));
  return s;
}

struct WriteOutcome {
  uint64_t accepted = 0;  // bytes the file grew by
  int64_t last = 0;       // the last return value of writeAt
};

// Writes `size` bytes (or until the volume refuses) in blocks of `block`,
// each block `passes` times at the same offset; the last pass stays.
inline WriteOutcome writeLikeTheEngine(FillFile& f, int file, uint64_t size, size_t block, int passes) {
  WriteOutcome out;
  std::vector<uint8_t> buffer(block);
  for (uint64_t at = 0; at < size; at += block) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block, size - at));
    for (int p = 1; p <= passes; ++p) {
      for (size_t i = 0; i < n; ++i) buffer[i] = patternByte(file, p, at + i);
      out.last = f.writeAt(at, buffer.data(), n);
      if (out.last != static_cast<int64_t>(n)) {
        if (out.last > 0) out.accepted = at + static_cast<uint64_t>(out.last);
        else out.accepted = at;
        return out;
      }
    }
    out.accepted = at + n;
  }
  return out;
}

inline std::string fillName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "tmp%04d", n);
  return name;
}

}  // namespace nullvane::test::fat
