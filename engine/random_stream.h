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

// Bytes of a stream for a writer that asks for them in order: while the
// writer writes one piece, a thread of its own generates the piece after it,
// so a fill on a fast medium waits for the cipher only when it asks for
// something else than what came next.
class StreamPrefetch {
 public:
  // Pieces of up to `maxLength` bytes, in buffers aligned for O_DIRECT.
  StreamPrefetch(std::shared_ptr<const RandomStream> stream, size_t maxLength);
  ~StreamPrefetch();
  StreamPrefetch(const StreamPrefetch&) = delete;
  StreamPrefetch& operator=(const StreamPrefetch&) = delete;

  // Bytes [offset, offset + length) of stream `id`, valid until the next
  // call; nullptr when the cipher failed.
  const uint8_t* get(uint64_t id, uint64_t offset, size_t length);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nullvane
