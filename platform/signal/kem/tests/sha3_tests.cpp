#include "platform/signal/kem/sha3.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace platform::signal::kem {
namespace {

// Reading past the first squeezed block re-squeezes a longer output; the bytes must continue the
// same stream as one long squeeze would give.
TEST(Shake128Stream, ReadingPastTheFirstBlockContinuesTheStream) {
  const std::array<std::uint8_t, 3> seed = {1, 2, 3};
  auto long_first = Shake128Stream::open({seed}, 1200);
  auto short_first = Shake128Stream::open({seed}, 10);
  ASSERT_TRUE(long_first && short_first);
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 3> a, b;
    ASSERT_TRUE(long_first->read(a));
    ASSERT_TRUE(short_first->read(b));
    ASSERT_EQ(a, b) << "at read " << i;
  }
}

TEST(Sha3, PiecesHashAsTheirConcatenation) {
  const std::vector<std::uint8_t> whole = {1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> head = {1, 2}, tail = {3, 4, 5};
  std::array<std::uint8_t, 32> a, b;
  ASSERT_TRUE(sha3_256({whole}, a));
  ASSERT_TRUE(sha3_256({head, tail}, b));
  EXPECT_EQ(a, b);
  // SHA3-256 of the empty string, a published value.
  ASSERT_TRUE(sha3_256({}, a));
  EXPECT_EQ(a[0], 0xa7);
  EXPECT_EQ(a[31], 0x4a);
}

}  // namespace
}  // namespace platform::signal::kem
