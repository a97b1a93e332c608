// The fresh random stream: addressed, so a read-back regenerates what a pass
// wrote at any offset; a stream of its own for every file and pass; and no
// block of it repeats.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/random_stream.h"

namespace nullvane {
namespace {

std::vector<uint8_t> bytesOf(const RandomStream& stream, uint64_t id, uint64_t offset, size_t length) {
  std::vector<uint8_t> out(length);
  EXPECT_TRUE(stream.fill(id, offset, out.data(), out.size()));
  return out;
}

TEST(RandomStream, AnyPieceIsThePieceOfTheWholeAtItsOffset) {
  std::string error;
  const auto stream = RandomStream::fromSystem(&error);
  ASSERT_TRUE(stream) << error;
  const uint64_t id = RandomStream::streamId(3, 1);
  const std::vector<uint8_t> whole = bytesOf(*stream, id, 0, 300000);
  for (const auto& [offset, length] : std::vector<std::pair<uint64_t, size_t>>{
           {0, 1}, {1, 15}, {15, 2}, {16, 16}, {1000, 100}, {4095, 70000}, {131072, 168928}}) {
    const std::vector<uint8_t> piece = bytesOf(*stream, id, offset, length);
    EXPECT_EQ(std::memcmp(piece.data(), whole.data() + offset, length), 0) << "offset " << offset;
  }
}

TEST(RandomStream, FilesPassesAndKeysHaveStreamsOfTheirOwn) {
  const RandomStream::Key keyA{1, 2, 3};
  const RandomStream::Key keyB{1, 2, 4};
  const RandomStream a(keyA);
  const RandomStream sameAsA(keyA);
  const RandomStream b(keyB);
  const auto first = bytesOf(a, RandomStream::streamId(1, 0), 0, 4096);
  EXPECT_EQ(first, bytesOf(sameAsA, RandomStream::streamId(1, 0), 0, 4096));
  EXPECT_NE(first, bytesOf(a, RandomStream::streamId(2, 0), 0, 4096));
  EXPECT_NE(first, bytesOf(a, RandomStream::streamId(1, 1), 0, 4096));
  EXPECT_NE(first, bytesOf(b, RandomStream::streamId(1, 0), 0, 4096));
  std::string error;
  const auto drawnOnce = RandomStream::fromSystem(&error);
  const auto drawnTwice = RandomStream::fromSystem(&error);
  ASSERT_TRUE(drawnOnce && drawnTwice) << error;
  EXPECT_NE(bytesOf(*drawnOnce, 0, 0, 64), bytesOf(*drawnTwice, 0, 0, 64));
}

TEST(RandomStream, NoTwoBlocksRepeatAndEveryByteValueIsAboutEquallyCommon) {
  const RandomStream stream(RandomStream::Key{9});
  const std::vector<uint8_t> bytes = bytesOf(stream, RandomStream::streamId(1, 0), 0, 16 << 20);
  std::set<std::string> blocks;
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    blocks.emplace(reinterpret_cast<const char*>(bytes.data() + at), 4096);
  }
  EXPECT_EQ(blocks.size(), bytes.size() / 4096);
  std::vector<double> counts(256, 0);
  for (uint8_t b : bytes) counts[b] += 1;
  const double expected = static_cast<double>(bytes.size()) / 256;
  double chi = 0;
  for (double c : counts) chi += (c - expected) * (c - expected) / expected;
  // 255 degrees of freedom: a true random source exceeds 400 about once in
  // ten million tries; a repeated or biased one lands far beyond.
  EXPECT_LT(chi, 400.0);
}

// The writer's pieces come a write ahead, and are what the stream holds
// there whether the writer goes on in order, shrinks its writes or jumps.
TEST(StreamPrefetch, EveryPieceIsTheStreamsWhateverTheOrderOfTheAsking) {
  const auto stream = std::make_shared<const RandomStream>(RandomStream::Key{7});
  StreamPrefetch prefetch(stream, 1 << 20);
  const std::pair<uint64_t, size_t> asked[] = {
      {0, 1 << 20}, {1 << 20, 1 << 20}, {2 << 20, 1 << 19}, {(2 << 20) + (1 << 19), 4096},
      {0, 4096},    {4096, 1 << 20},    {999, 100},         {5 << 20, 1 << 20}};
  for (uint64_t id : {uint64_t{1}, uint64_t{2}}) {
    for (const auto& [offset, length] : asked) {
      const uint8_t* got = prefetch.get(id, offset, length);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::memcmp(got, bytesOf(*stream, id, offset, length).data(), length), 0)
          << "stream " << id << " at " << offset;
    }
  }
  EXPECT_EQ(prefetch.get(1, 0, (1 << 20) + 1), nullptr) << "longer than its buffers";
}

}  // namespace
}  // namespace nullvane
