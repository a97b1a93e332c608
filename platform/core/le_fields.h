#pragma once
// Little-endian fields of on-disk structures: boot sectors, FAT entries and
// directory entries, NTFS records. FAT, exFAT and NTFS store every field
// little-endian whatever the host, often at offsets that are not aligned to
// the field's width (a boot sector's 16-bit sector size lies at byte 11), so
// each field is assembled byte by byte: neither alignment nor the host's byte
// order comes into play, and no pointer is cast to a wider type.
//
// Two forms. The pointer loads are for loops over memory the caller has
// already measured (the entries of a FAT, the slots of a directory cluster).
// LeFields reads a structure as a table of fields at offsets: a field that
// does not lie wholly inside the bytes reads as 0 and makes complete() false,
// so a short or truncated structure is noticed instead of being read past its
// end.

#include <cstddef>
#include <cstdint>
#include <span>

namespace nullvane {

inline uint16_t loadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t loadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(loadLe32(p)) | (static_cast<uint64_t>(loadLe32(p + 4)) << 32);
}

inline void storeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void storeLe32(uint8_t* p, uint32_t v) {
  storeLe16(p, static_cast<uint16_t>(v));
  storeLe16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void storeLe64(uint8_t* p, uint64_t v) {
  storeLe32(p, static_cast<uint32_t>(v));
  storeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

class LeFields {
 public:
  explicit LeFields(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  LeFields(const uint8_t* data, size_t size) : bytes_(data, size) {}

  uint8_t u8(size_t at) const { return inside(at, 1) ? bytes_[at] : 0; }
  uint16_t u16(size_t at) const { return inside(at, 2) ? loadLe16(bytes_.data() + at) : 0; }
  uint32_t u32(size_t at) const { return inside(at, 4) ? loadLe32(bytes_.data() + at) : 0; }
  uint64_t u64(size_t at) const { return inside(at, 8) ? loadLe64(bytes_.data() + at) : 0; }
  // NTFS keeps some counts signed (a record size of 2^-n clusters, a VCN).
  int8_t s8(size_t at) const { return static_cast<int8_t>(u8(at)); }
  int64_t s64(size_t at) const { return static_cast<int64_t>(u64(at)); }

  // Whether `width` bytes at `at` lie inside the structure; asks without
  // marking it incomplete.
  bool holds(size_t at, size_t width) const { return at <= bytes_.size() && width <= bytes_.size() - at; }
  // Whether every field read so far lay wholly inside the bytes.
  bool complete() const { return complete_; }
  size_t size() const { return bytes_.size(); }

 private:
  bool inside(size_t at, size_t width) const {
    if (holds(at, width)) return true;
    complete_ = false;
    return false;
  }

  std::span<const uint8_t> bytes_;
  mutable bool complete_ = true;
};

}  // namespace nullvane
