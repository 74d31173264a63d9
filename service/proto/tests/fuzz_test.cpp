// Random and mutated bytes fed to Content decoding: no crash, no read past the input (ASan), and
// every input that decodes encodes to bytes that decode to the same encoding again.

#include <gtest/gtest.h>

#include <random>

#include "service/proto/content.pb.hpp"
#include "service/proto/tests/wire_bytes.hpp"

namespace brenik::proto {
namespace {

using namespace testing;

std::vector<Bytes> seeds() {
  Bytes pointer = cat({lfield(15, text("key")), lfield(2, text("image/png")), lfield(3, Bytes(8, 1)), vfield(4, 10),
                       key(1, 1), raw({1, 2, 3, 4, 5, 6, 7, 8})});
  Bytes data = cat({lfield(1, text("hello")), lfield(2, pointer), vfield(7, 1700000000000u),
                    lfield(8, cat({vfield(1, 5), lfield(4, lfield(3, pointer)), lfield(6, vfield(4, 1))})),
                    lfield(9, cat({lfield(1, lfield(1, text("n"))), lfield(3, vfield(2, 2)), lfield(6, lfield(1, pointer))})),
                    lfield(20, lfield(1, lfield(1, lfield(1, raw({1}))))), lfield(26, cat({vfield(3, 1), lfield(3, raw({2}))})),
                    lfield(27, vfield(3, 60)), lfield(18, lfield(3, text("aci")))});
  Bytes story = lfield(9, cat({lfield(4, cat({lfield(1, text("t")), lfield(6, cat({vfield(4, 1), lfield(5, raw({0, 0, 0x80, 0x3f}))}))})),
                               lfield(6, vfield(4, 1))}));
  Bytes call = lfield(3, cat({lfield(1, vfield(3, 1)), lfield(3, lfield(5, raw({1}))), lfield(7, vfield(2, 1))}));
  return {cat({lfield(1, data), lfield(7, raw({1})), lfield(10, lfield(1, raw({1})))}), story, call,
          lfield(11, cat({vfield(1, 1), lfield(2, data)})), lfield(5, cat({vfield(1, 1), lfield(2, raw({1, 2}))}))};
}

void check_decode(const Bytes& input) {
  auto decoded = platform::proto::decode<Content>(input);
  if (!decoded) {
    EXPECT_FALSE(decoded.error().to_string().empty());
    return;
  }
  Bytes once = platform::proto::encode(*decoded);
  ASSERT_EQ(once.size(), platform::proto::encoded_len(*decoded));
  auto again = platform::proto::decode<Content>(once);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(platform::proto::encode(*again), once);
  EXPECT_FALSE(platform::proto::debug(*decoded).empty());
}

TEST(FuzzTest, RandomBytesNeverCrashTheDecoder) {
  std::mt19937 rng(20240601);
  for (int i = 0; i < 2000; ++i) {
    Bytes input(rng() % 64);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    check_decode(input);
  }
}

TEST(FuzzTest, MutatedMessagesNeverCrashTheDecoder) {
  std::mt19937 rng(7);
  const std::vector<Bytes> corpus = seeds();
  for (const Bytes& seed : corpus) ASSERT_TRUE(platform::proto::decode<Content>(seed)) << "seed must decode";
  for (int i = 0; i < 3000; ++i) {
    Bytes input = corpus[rng() % corpus.size()];
    int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations && !input.empty(); ++m) {
      std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = static_cast<std::uint8_t>(rng()); break;           // replace a byte
        case 1: input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;  // flip a bit
        case 2: input.erase(input.begin() + static_cast<long>(at)); break;     // drop a byte
        case 3: input.resize(at); break;                                       // cut the tail
      }
    }
    check_decode(input);
  }
}

}  // namespace
}  // namespace brenik::proto
