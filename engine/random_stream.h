#pragma once
// Fresh random data for the random passes: a keystream of AES-128 in counter
// mode (OpenSSL's libcrypto), keyed once per job from the system's random
// source. Unlike a repeated block it leaves nothing for a compressing or
// deduplicating medium to fold away, and it costs little more than the copy
// of a buffer where the processor has AES instructions.
//
// The stream is addressed, not drawn: the bytes of stream `id` at `offset`
// are always the same for one key, so the read-back of a last pass
// regenerates what the fill wrote instead of keeping it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nullvane {

class RandomStream {
 public:
  using Key = std::array<uint8_t, 16>;

  // Keyed from getrandom(); nullptr with `error` set when the system gives
  // no random bytes or the cipher cannot be set up.
  static std::shared_ptr<const RandomStream> fromSystem(std::string* error);
  explicit RandomStream(const Key& key) : key_(key) {}

  // Bytes [offset, offset + length) of stream `id`. Any thread; false only
  // when the cipher fails (then `out` holds nothing of use).
  bool fill(uint64_t id, uint64_t offset, uint8_t* out, size_t length) const;

  // The stream of pass `pass` (0-based) of fill file `fileNumber`.
  static uint64_t streamId(uint64_t fileNumber, size_t pass) { return fileNumber << 8 | (pass & 0xFF); }

 private:
  Key key_;
};

}  // namespace nullvane
