/*
 * Pins the field arithmetic to known products, then the erasure coder built on it: an Encoder cuts
 * a payload into 32-byte chunks and extends them with parity, and a Decoder rebuilds the payload
 * from enough of them. Expected chunks are fixed hex, so both ends of a conversation must agree on
 * them bit for bit. Later tests feed chunks straight from an Encoder into a Decoder, and take both
 * through their stored lists and back. Malformed lists and a flood of chunks close the set.
 */
#include "platform/signal/spqr/erasure.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/signal/hash.hpp"
#include "platform/signal/tests/test_util.hpp"

namespace platform::signal::spqr {
namespace {

using test::from_hex;
using test::to_vec;

// Joins the SHA-256 hashes of the single bytes 0, 1, 2 and so on, giving 32 bytes per count. Each
// payload chunk is thus one distinct hash, and a swapped chunk shows at once.
Bytes hashes(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t b[1] = {static_cast<std::uint8_t>(i)};
    auto h = sha256(b);
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

TEST(Gf16, Arithmetic) {
  // This is x times x^15, so the result is the reduction of x^16 itself: 0x100b, which fixes the
  // field polynomial as 0x1100b. Squaring 0x0100 below reaches the same x^16.
  EXPECT_EQ(gf16::mul(0x0002, 0x8000), 0x100b);
  EXPECT_EQ(gf16::mul(0x1234, 0x5678), 0x6324);
  EXPECT_EQ(gf16::mul(0xffff, 0xffff), 0x0733);
  EXPECT_EQ(gf16::mul(0x0100, 0x0100), 0x100b);
  // Doubling 0x8805 gives 0x1100a, and reducing by 0x1100b leaves 1.
  EXPECT_EQ(gf16::inv(0x0002), 0x8805);
  EXPECT_EQ(gf16::inv(0x1234), 0x2ce9);
  for (std::uint16_t a : {1, 2, 3, 0x8000, 0xffff}) EXPECT_EQ(gf16::mul(a, gf16::inv(a)), 1) << a;
}

TEST(Erasure, ChunksAreThePayloadThenParity) {
  const Bytes message = hashes(3);
  Encoder e = Encoder::over(message);
  const char* expected[] = {
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a",
      "dbc1b4c900ffe48d575b5da5c638040125f65db0fe3e24494b76ea986457d986",
      "fe00ad7acb09cad0f02037f8f192b9ce8c064a597cca999a19ababa2047d3c01",
      "dc1475e7e3876c186f48719909a8909db868315e5a86ce4bb6ab2f8f1ef9f945",
      "f9d56c5428714245c8331bc43e022d52119826b7d8727398e4766eb57ed31cc2",
  };
  // With N = 3, indices 0 to 2 give the payload back unchanged and 3 to 5 are the first parity
  // chunks.
  for (std::uint16_t i = 0; i < 6; ++i) {
    auto [index, chunk] = e.next_chunk();
    EXPECT_EQ(index, i);
    EXPECT_EQ(to_vec(chunk), from_hex(expected[i])) << i;
  }
  Encoder five = Encoder::over(hashes(5));
  // Index 4 is the last payload chunk of five and 5 the first parity; 65535 is the highest index
  // 16 bits can hold.
  const std::pair<std::uint16_t, const char*> more[] = {
      {4, "e52d9c508c502347344d8c07ad91cbd6068afc75ff6292f062a09ca381c89e71"},
      {5, "d55814c47a8b405f8dbd3b7918bab97bb4371d303164dd330033db1f24f3076e"},
      {6, "92910083d089a1a7d6575932392631717f00e5615cd3d904ec2f2cccee0749ca"},
      {100, "4e552cd420b07bc1395a47cb5f96b81705f329d7f803057b6130b962e13286d9"},
      {65535, "548819477dd66515e08a93dffaee43b5127494a325496a74eeb3ebb0a2517fad"},
  };
  for (auto [index, hex] : more) EXPECT_EQ(to_vec(five.chunk(index)), from_hex(hex)) << index;
}

// Any N distinct chunks decode, whichever they are and in whatever order they come; a repeated
// index takes the later chunk.
TEST(Erasure, AnyNChunksDecode) {
  // The seed fixes the payloads, but std::shuffle may order indices differently between standard
  // libraries; the checks hold for whatever order comes.
  std::mt19937 rng(7);
  for (std::size_t size : {96u, 160u, 960u, 1152u}) {
    Bytes payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    Encoder e = Encoder::over(payload);
    const std::size_t n = size / 32;
    // Three times N indices, so a third are payload and the rest parity, and a shuffled draw
    // usually mixes both.
    std::vector<std::uint16_t> indices(3 * n);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint16_t>(i);
    for (int round = 0; round < 4; ++round) {
      std::shuffle(indices.begin(), indices.end(), rng);
      Decoder d = Decoder::for_size(size);
      std::size_t fed = 0;
      for (std::size_t i = 0; !d.complete(); ++i) {
        d.add(indices[i], e.chunk(indices[(i + 1) % indices.size()]));  // replaced by the next line
        d.add(indices[i], e.chunk(indices[i]));
        ++fed;
      }
      // Each index was added twice but counted once here, so a replacement must not bring the
      // decoder closer to completion.
      EXPECT_EQ(fed, n);
      EXPECT_EQ(d.decoded(), payload) << size;
      // Round trip of the stored form.
      auto again = Decoder::from_lists(size / 2, d.point_lists());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->decoded(), payload);
    }
  }
}

TEST(Erasure, StoredFormsRoundTrip) {
  const Bytes payload = hashes(5);
  Encoder e = Encoder::over(payload);
  e.next_chunk();
  // The index travels beside the lists: one chunk has gone out, so the restored encoder must go on
  // at 1.
  auto values = Encoder::from_lists(e.next_index(), e.value_lists(), false);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->next_chunk().second, e.next_chunk().second);
  // Two chunks have gone out already, so these are indices 2 to 6, and 5 and 6 lie past the five
  // payload chunks.
  for (int i = 0; i < 5; ++i) e.next_chunk();  // into parity: coefficients from here on
  ASSERT_TRUE(e.has_coefficients());
  auto coefficients = Encoder::from_lists(e.next_index(), e.coefficient_lists(), true);
  ASSERT_TRUE(coefficients);
  EXPECT_EQ(coefficients->next_chunk(), e.next_chunk());
  // Restored from coefficients alone, the encoder must still reproduce payload chunks, not just
  // parity.
  EXPECT_EQ(coefficients->chunk(1), Encoder::over(payload).chunk(1));

  // A 32-byte chunk spreads over 16 lists, one 16-bit value each, so 15 lists are refused. Below,
  // a three-byte list cannot hold a whole four-byte point, and a size of zero is refused too.
  EXPECT_FALSE(Encoder::from_lists(0, std::vector<Bytes>(15, Bytes(10)), false));
  EXPECT_FALSE(Decoder::from_lists(48, std::vector<Bytes>(16, Bytes(3))));
  EXPECT_FALSE(Decoder::from_lists(0, {}));
  // Points must be in increasing x and the same in every list.
  std::vector<Bytes> lists(16, from_hex("0001aaaa0000bbbb"));
  EXPECT_FALSE(Decoder::from_lists(48, lists));
}

// A decoder holds at most 2N chunks, however many a peer sends.
TEST(Erasure, DecoderIsBounded) {
  Decoder d = Decoder::for_size(96);
  Chunk c{};
  for (std::uint16_t i = 100; i < 1000; ++i) d.add(i, c);
  d.add(0, c);
  d.add(1, c);
  d.add(2, c);
  // N is 3, so six points remain in each list, at four bytes apiece: two for x and two for y.
  EXPECT_EQ(d.point_lists()[0].size(), 4u * 6);
}

}  // namespace
}  // namespace platform::signal::spqr
