#pragma once
// An audit's reader over bytes in memory: a volume the test lays out itself.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proof/volume_audit.h"

namespace nullvane::test {

// Reads from `bytes`, which must outlive the reader; a read past the end
// fails with "past the end".
inline AuditReader memoryReader(const std::vector<uint8_t>& bytes) {
  return [&bytes](uint64_t offset, void* buffer, size_t length, std::string* error) {
    if (offset + length > bytes.size()) {
      *error = "past the end";
      return false;
    }
    std::memcpy(buffer, bytes.data() + offset, length);
    return true;
  };
}

}  // namespace nullvane::test
