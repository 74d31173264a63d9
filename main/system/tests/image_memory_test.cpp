// What decoding a picture for the screen holds at its peak, against the measure its file and header
// give (image_file_decode_memory): in every format and in the shapes that make each decoder hold the
// most, up to the largest sizes the program accepts.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "main/system/image_decode.hpp"
#include "main/system/tests/fake_programs.hpp"
#include "main/system/tests/heap_watch.hpp"
#include "main/system/tests/image_writers.hpp"

namespace ovla::system {
namespace {

struct MemoryCase {
  std::string name;
  std::string bytes;
  std::string refused = "";  // the error when the picture is refused from its header
};

constexpr std::size_t mib = std::size_t(1) << 20;

// Decodes each case from a file within its measure, watching the heap: the peak held (the file's
// bytes included) stays within the measure, or the picture is refused, by its measure and its decode
// alike.
void expect_within_measure(const std::vector<MemoryCase>& cases) {
  testing::FakePrograms temp;
  for (const auto& c : cases) {
    const auto path = temp.dir() / "picture";
    std::ofstream(path, std::ios::binary) << c.bytes;
    const auto measure = image_file_decode_memory(path);
    if (!c.refused.empty()) {
      ASSERT_FALSE(measure) << c.name << ": measured at " << *measure;
      EXPECT_EQ(measure.error(), c.refused) << c.name;
      EXPECT_EQ(image_decode_file(path).error(), c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(measure) << c.name << ": " << measure.error();
    std::expected<RgbaImage, std::string> decoded;
    const auto use = testing::heap_use([&] { decoded = image_decode_file(path, *measure); });
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    if (!use) continue;
    std::printf("%-40s file %9zu  measure %11llu  peak %11zu  largest block %11zu\n", c.name.c_str(), c.bytes.size(),
                (unsigned long long)*measure, use->peak, use->largest);
    EXPECT_LE(use->peak, *measure) << c.name;
  }
}

TEST(ImageMemory, Webp) {
  using testing::LosslessShape;
  const LosslessShape plain_alpha{4096, 4096}, palette_alpha{16383, 15872, 2}, wide_palette_alpha{8000, 8000, 200};
  const LosslessShape plain_alpha_over{8001, 8000}, cached_alpha{8192, 8192, 2, 4};
  std::vector<MemoryCase> cases{
      {"lossless 2048x2048", testing::webp_lossless({2048, 2048}, 600)},
      {"lossless 8000x8000", testing::webp_lossless({8000, 8000}, 8000)},
      {"lossless 8001x8000", testing::webp_lossless({8001, 8000}, 8000),
       "the image is over 64000000 pixels (8001x8000)"},
      {"lossless 4000x3000 palette predictor cache", testing::webp_lossless({4000, 3000, 16, 10, 1, true}, 1500)},
      {"lossless 512x512 16000 groups", testing::webp_lossless({512, 512, 0, 0, 16000})},
      {"lossless 1024x1024 64000 groups", testing::webp_lossless({1024, 1024, 0, 0, 64000})},
      {"lossy 16383x15872", testing::webp_lossy(16383, 15872)},
      {"lossy 4096x4096 plain alpha", testing::webp_lossy(4096, 4096, &plain_alpha)},
      {"lossy 8001x8000 plain alpha", testing::webp_lossy(8001, 8000, &plain_alpha_over),
       "the image is over 64000000 pixels (8001x8000)"},
      {"lossy 8192x8192 cached palette alpha", testing::webp_lossy(8192, 8192, &cached_alpha),
       "the image is over 64000000 pixels (8192x8192)"},
      {"lossy 8000x8000 200-colour alpha", testing::webp_lossy(8000, 8000, &wide_palette_alpha)},
      {"lossy 16383x15872 2-colour alpha", testing::webp_lossy(16383, 15872, &palette_alpha)},
  };
  expect_within_measure(cases);
}

TEST(ImageMemory, Tiff) {
  testing::FakePrograms temp;
  const auto made = temp.dir() / "made.tiff";
  std::vector<MemoryCase> cases{
      {"tiff g4 1000000x1",
       testing::tiff_blank({1'000'000, 1, 1, 1, COMPRESSION_CCITTFAX4, 1, 0, PHOTOMETRIC_MINISWHITE}, made)},
      {"tiff lzw 4096x4096 rgba", testing::tiff_blank({4096, 4096, 4, 8, COMPRESSION_LZW}, made)},
  };
  expect_within_measure(cases);
}

TEST(ImageMemory, Jpeg) {
  std::vector<MemoryCase> cases{
      {"jpeg 65500x16383", testing::jpeg_blank(65500, 16383, false)},
      {"jpeg progressive 7000x7000", testing::jpeg_blank(7000, 7000, true)},
  };
  expect_within_measure(cases);
}

TEST(ImageMemory, PngAndGif) {
  std::vector<MemoryCase> cases{
      {"png 4096x4096 rgba16", testing::png_blank(4096, 4096, 16, 6, 140'000)},
      {"gif 4096x4096", testing::gif_blank(4096, 4096, 140'000)},
  };
  expect_within_measure(cases);
}

}  // namespace
}  // namespace ovla::system
