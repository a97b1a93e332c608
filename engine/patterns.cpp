#include "engine/patterns.h"

#include <chrono>

namespace nullvane {

namespace {

constexpr PassSpec constant(uint8_t value) { return {PassKind::Constant, value, 0, 0, -1}; }
constexpr PassSpec triplet(uint8_t x, uint8_t y, uint8_t z) { return {PassKind::Triplet, x, y, z, -1}; }
// `pass` counts from 0 and must name an earlier entry of the same table, because buffers are
// filled in table order.
constexpr PassSpec complementOf(int pass) { return {PassKind::ComplementOf, 0, 0, 0, pass}; }
constexpr PassSpec kRandomBytes{PassKind::RandomBytes, 0, 0, 0, -1};
constexpr PassSpec kRandomValue{PassKind::RandomValue, 0, 0, 0, -1};

constexpr PassSpec kZeros[] = {constant(0x00)};
constexpr PassSpec kRandom[] = {kRandomBytes};
constexpr PassSpec kGost[] = {constant(0x00), kRandomBytes};
constexpr PassSpec kHmg[] = {constant(0x00), constant(0xFF), kRandomBytes};
// The second random set is drawn after the complement, independent of the first.
constexpr PassSpec kDodE[] = {kRandomBytes, complementOf(0), kRandomBytes};
// Eight writes, although the list text says seven passes. The text is the
// name the method is known and chosen by (and stays as users have it in
// their saved settings and reports); the writes are the four-value round
// 0x00 0xFF 0x55 0xAA given twice in full, so every bit of a block is set and
// cleared twice and the volume is left holding 0xAA. Dropping a write to make
// the count match the name would end the job on another value than the one
// the user guide, the verifier and earlier reports of this pattern name.
constexpr PassSpec kDodEce[] = {constant(0x00), constant(0xFF), constant(0x55), constant(0xAA),
                                constant(0x00), constant(0xFF), constant(0x55), constant(0xAA)};
constexpr PassSpec kGutmann[] = {
    triplet(0x92, 0x49, 0x24),  // 1, the same as pass 7
    kRandomValue,               // 2
    kRandomValue,               // 3
    kRandomValue,               // 4
    constant(0x55),             // 5
    constant(0xAA),             // 6
    triplet(0x92, 0x49, 0x24),  // 7
    triplet(0x49, 0x24, 0x92),  // 8
    triplet(0x24, 0x92, 0x49),  // 9
    constant(0x00),             // 10
    constant(0x11),             // 11
    constant(0x22),             // 12
    constant(0x33),             // 13
    constant(0x44),             // 14
    constant(0x55),             // 15
    constant(0x66),             // 16
    constant(0x77),             // 17
    constant(0x88),             // 18
    constant(0x99),             // 19
    constant(0xAA),             // 20
    constant(0xBB),             // 21
    constant(0xCC),             // 22
    constant(0xDD),             // 23
    constant(0xEE),             // 24
    constant(0xFF),             // 25
    triplet(0x92, 0x49, 0x24),  // 26
    triplet(0x49, 0x24, 0x92),  // 27
    triplet(0x24, 0x92, 0x49),  // 28
    // 29..31: the rotations of 0x6D 0xB6 with 0x55 as the third byte, where
    // the published 35-pass table has 0xDB. Every pattern's bytes are fixed
    // once they have been written to users' disks: a volume erased under this
    // name today carries exactly what one erased before it did, so a report or
    // an audit of either means the same. "Correcting" 0x55 to 0xDB would make
    // a different pattern under the old name.
    triplet(0x6D, 0xB6, 0x55),  // 29
    triplet(0xB6, 0x55, 0x6D),  // 30
    triplet(0x55, 0x6D, 0xB6),  // 31
    kRandomValue,               // 32
    kRandomValue,               // 33
    kRandomValue,               // 34
    kRandomValue,               // 35
};

const std::array<ErasingPattern, kPatternCount> kPatterns = {{
    {"One Pass Zeros (quick)", kZeros, false},
    {"One Pass Random (quick)", kRandom, true},
    {"Russian GOST P50739-95 (2 passes - quick)", kGost, true},
    {"British HMG IS5 (3 passes - slow)", kHmg, true},
    {"US Department of Defense DoD 5220.22-M(E) (3 passes - slow)", kDodE, true},
    {"US Department of Defense DoD 5220.22-M(ECE) (7 passes - very slow)", kDodEce, false, 7},
    {"Peter Guttman (35 passes - extremely slow)", kGutmann, true},
}};

}  // namespace

const std::array<ErasingPattern, kPatternCount>& erasingPatterns() { return kPatterns; }

// Built on the first call, which the language makes thread-safe. Until it is seeded the engine
// runs from seed 0 and gives the same sequence in every process.
PatternRandom& PatternRandom::instance() {
  static PatternRandom random;
  return random;
}

void PatternRandom::seedFromClock() {
  seed(static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
}

void PatternRandom::seed(uint64_t value) {
  std::lock_guard lock(mutex_);
  engine_.seed(value);
  // Drops anything the distribution may have kept from earlier draws, so equal seeds give equal
  // sequences.
  range_.reset();
}

uint8_t PatternRandom::draw() {
  // Held for one draw only: two threads filling buffers at once would interleave their draws, and
  // neither would get a repeatable sequence.
  std::lock_guard lock(mutex_);
  return static_cast<uint8_t>(range_(engine_));
}

std::vector<PassBuffer> makePassBuffers(const ErasingPattern& pattern, PatternRandom& random) {
  // Sized up front, so the references taken below stay valid while the loop runs.
  std::vector<PassBuffer> buffers(pattern.passes.size());
  for (size_t k = 0; k < pattern.passes.size(); ++k) {
    const PassSpec& pass = pattern.passes[k];
    PassBuffer& buffer = buffers[k];
    switch (pass.kind) {
      case PassKind::Constant:
        buffer.fill(pass.a);
        break;
      case PassKind::RandomBytes:
        for (auto& byte : buffer) byte = random.draw();
        break;
      case PassKind::RandomValue:
        buffer.fill(random.draw());
        break;
      case PassKind::ComplementOf: {
        // at() throws for the unused source value -1, which becomes a huge index. Drawn bytes lie
        // in 0..254, so their complements lie in 1..255: 0 gives 255, 254 gives 1.
        const PassBuffer& source = buffers.at(static_cast<size_t>(pass.source));
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(255 - source[i]);
        break;
      }
      case PassKind::Triplet: {
        const uint8_t bytes[3] = {pass.a, pass.b, pass.c};
        // 1024 is not a multiple of 3: index 1023 is 3 * 341, so the buffer ends on `a`, and a
        // repeat of it starts with `a` again.
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = bytes[i % 3];
        break;
      }
    }
  }
  return buffers;
}

}  // namespace nullvane
