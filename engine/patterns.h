#pragma once
// The seven erasing patterns as data: what each pass of a pattern writes, in
// writing order (the last pass is what stays on the volume), and the
// process-wide random generator the random passes draw from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace nullvane {

// Every pass has one buffer of this size; a write takes its first B bytes.
constexpr size_t kPassBufferSize = 1024;
using PassBuffer = std::array<uint8_t, kPassBufferSize>;

enum class PassKind {
  Constant,      // every byte is `a`
  RandomBytes,   // every byte drawn on its own
  RandomValue,   // one drawn value in every byte
  ComplementOf,  // 255 minus each byte of the pass `source` (0-based, earlier)
  Triplet,       // a, b, c, a, b, c, ... from the first byte on
};

struct PassSpec {
  PassKind kind = PassKind::Constant;
  uint8_t a = 0;
  uint8_t b = 0;
  uint8_t c = 0;
  int source = -1;
};

struct ErasingPattern {
  std::string_view listText;
  std::span<const PassSpec> passes;
  bool drawsRandom = false;
  // The passes the pattern's name counts, where they are not its writes
  // per block (passes.size()); 0: the same.
  int namedPassCount = 0;
  int namedPasses() const { return namedPassCount > 0 ? namedPassCount : static_cast<int>(passes.size()); }
};

constexpr int kPatternCount = 7;

// Indexed by the pattern index 0..6.
const std::array<ErasingPattern, kPatternCount>& erasingPatterns();

// One generator for the whole process; not a cryptographic one. Draws are
// uniform over 0..254, so no random byte is ever 0xFF.
class PatternRandom {
 public:
  static PatternRandom& instance();
  // From the current value of a high-resolution clock; each random pattern
  // does this once, before it prepares its buffers.
  void seedFromClock();
  void seed(uint64_t value);
  uint8_t draw();

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{0};
  std::uniform_int_distribution<int> range_{0, 254};
};

// The pass buffers of `pattern` in writing order, drawing from `random` in
// pass order (a random-value pass draws once, a random-bytes pass 1024 times).
std::vector<PassBuffer> makePassBuffers(const ErasingPattern& pattern, PatternRandom& random);

}  // namespace nullvane
