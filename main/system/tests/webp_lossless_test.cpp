#include "main/system/webp_lossless.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "main/system/tests/image_writers.hpp"

namespace ovla::system {
namespace {

using testing::LosslessShape;

std::expected<WebpLosslessHeader, WebpLosslessFault> header_of(const LosslessShape& shape) {
  const std::string body = testing::lossless_body(shape);
  return webp_lossless_header(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), shape.width,
                              shape.height);
}

// libwebp decodes an alpha plane into a byte a pixel only when it is coded as palette indexes and
// nothing else, without a colour cache, with one symbol for red, blue and alpha in every group;
// otherwise into four bytes a pixel.
TEST(WebpLosslessHeader, HowAnAlphaPlaneIsDecoded) {
  struct Case {
    const char* name;
    LosslessShape shape;
    bool in_bytes;
    std::uint32_t coded_width;
  };
  const Case cases[] = {
      {"two colours", {1000, 10, 2}, true, 125},
      {"sixteen colours", {1000, 10, 16}, true, 500},
      {"200 colours", {1000, 10, 200}, true, 1000},
      {"200 colours in 300 groups", {1000, 10, 200, 0, 300}, true, 1000},
      {"no palette", {1000, 10}, false, 1000},
      {"a palette and a cache", {1000, 10, 2, 4}, false, 125},
      {"a palette after a predictor", {1000, 10, 2, 0, 1, true}, false, 125},
  };
  for (const auto& c : cases) {
    const auto header = header_of(c.shape);
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->alpha_in_bytes, c.in_bytes) << c.name;
    EXPECT_EQ(header->coded_width, c.coded_width) << c.name;
  }
}

// Each group of codes in use gets room for the largest tables its alphabets may need (2954 entries
// of 4 bytes without a colour cache), whatever its codes are: a few KB of stream can name thousands.
// Past webp_lossless_group_limit the stream is refused before its groups' codes are read. A large
// entropy image is read a window of bytes at a time.
TEST(WebpLosslessHeader, EveryGroupInUseIsCountedUpToTheLimit) {
  struct Case {
    std::uint32_t side;
    unsigned groups;
  };
  for (const auto [side, groups] :
       {Case{512, 1}, Case{512, 1000}, Case{512, 1001}, Case{512, 4096}, Case{2048, 4096}}) {
    const auto header = header_of({side, side, 0, 0, groups});
    ASSERT_TRUE(header) << side << " " << groups;
    EXPECT_EQ(header->groups, groups);
    const std::uint64_t entropy_image = std::uint64_t(side / 4) * (side / 4) * 4;
    EXPECT_GE(header->kept, std::uint64_t(groups) * (2954 * 4 + 568)) << side << " " << groups;
    EXPECT_LT(header->kept, std::uint64_t(groups) * (2954 * 4 + 568) + entropy_image + 65536) << side << " " << groups;
  }
  EXPECT_EQ(header_of({512, 512, 0, 0, webp_lossless_group_limit + 1}).error(), WebpLosslessFault::TooManyGroups);
}

// A stream cut anywhere in its header is found cut short; one that breaks libwebp's rules is
// refused; and no bytes at all, read as any picture, make the reading fail other than cleanly.
TEST(WebpLosslessHeader, CutAndBrokenStreams) {
  const std::string body = testing::lossless_body({300, 200, 16, 3, 40, true});
  ASSERT_TRUE(
      webp_lossless_header(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), 300, 200));
  for (std::size_t cut = 0; cut + 8 < body.size(); ++cut) {
    const auto header =
        webp_lossless_header(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), cut), 300, 200);
    ASSERT_FALSE(header) << cut;
    EXPECT_EQ(header.error(), WebpLosslessFault::Truncated) << cut;
  }

  testing::LowBitsFirst twice;
  twice.put(1, 1), twice.put(2, 2);  // subtract green
  twice.put(1, 1), twice.put(2, 2);  // and again
  const std::string repeated = twice.bytes() + std::string(16, '\0');
  EXPECT_EQ(
      webp_lossless_header(std::span(reinterpret_cast<const std::uint8_t*>(repeated.data()), repeated.size()), 8, 8)
          .error(),
      WebpLosslessFault::Invalid);
  testing::LowBitsFirst no_cache;
  no_cache.put(0, 1);                      // no transform
  no_cache.put(1, 1), no_cache.put(0, 4);  // a colour cache of no bits
  const std::string cache = no_cache.bytes() + std::string(16, '\0');
  EXPECT_EQ(
      webp_lossless_header(std::span(reinterpret_cast<const std::uint8_t*>(cache.data()), cache.size()), 8, 8).error(),
      WebpLosslessFault::Invalid);

  std::uint32_t seed = 1;
  for (int i = 0; i < 3000; ++i) {
    std::string noise(std::size_t(seed % 700), '\0');
    for (auto& byte : noise) byte = char((seed = seed * 1103515245 + 12345) >> 16);
    const std::uint32_t w = 1 + seed % 4000, h = 1 + (seed >> 12) % 4000;
    (void)webp_lossless_header(std::span(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size()), w, h);
  }
}

}  // namespace
}  // namespace ovla::system
