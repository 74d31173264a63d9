// What decoding a picture for the screen holds at its peak, against the measure its file and header
// give (image_file_decode_memory): in every format and in the shapes that make each decoder hold the
// most, up to the largest sizes the program accepts.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>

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
  std::string failed = "";   // the error when the decoder gives up on it, within its measure
};

constexpr std::size_t mib = std::size_t(1) << 20;

// Measures and decodes each case from a file within its measure, watching the heap: the peak held
// (the file's bytes included) stays within the measure, in measuring as in decoding, whether the
// decoder succeeds or gives up, or the picture is refused, by its measure and its decode alike.
void expect_within_measure(const std::vector<MemoryCase>& cases) {
  testing::FakePrograms temp;
  for (const auto& c : cases) {
    const auto path = temp.dir() / "picture";
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::expected<std::uint64_t, std::string> measure;
    const auto measuring = testing::heap_use([&] { measure = image_file_decode_memory(path); });
    if (!c.refused.empty()) {
      ASSERT_FALSE(measure) << c.name << ": measured at " << *measure;
      EXPECT_EQ(measure.error(), c.refused) << c.name;
      EXPECT_EQ(image_decode_file(path).error(), c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(measure) << c.name << ": " << measure.error();
    if (measuring) {
      EXPECT_LE(measuring->peak, *measure) << c.name << ": measuring";
    }
    std::expected<RgbaImage, std::string> decoded;
    const auto use = testing::heap_use([&] { decoded = image_decode_file(path, *measure); });
    if (c.failed.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error(), c.failed) << c.name;
    }
    if (!use) continue;
    std::printf("%-40s file %9zu  measure %11llu  peak %11zu  largest block %11zu\n", c.name.c_str(), c.bytes.size(),
                (unsigned long long)*measure, use->peak, use->largest);
    EXPECT_LE(use->peak, *measure) << c.name;
  }
}

// A picture an encoder has work with: a gradient under some noise, its alpha a gradient too.
RgbaImage varied(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const std::size_t x = i / 4 % width, y = i / 4 / width;
    seed = seed * 1103515245 + 12345;
    pixels[i] = std::uint8_t(x * 255 / width + (seed >> 28));
    pixels[i + 1] = std::uint8_t(y * 255 / height);
    pixels[i + 2] = std::uint8_t((x + y) / 8 % 3 * 100);
    pixels[i + 3] = std::uint8_t(x * 255 / width);
  }
  return RgbaImage{width, height, Pixels(pixels)};
}

std::string webp_encoded(const RgbaImage& image, bool lossless) {
  std::uint8_t* data = nullptr;
  const int stride = int(image.width * 4);
  const std::size_t size =
      lossless ? WebPEncodeLosslessRGBA(image.pixels.data(), int(image.width), int(image.height), stride, &data)
               : WebPEncodeRGBA(image.pixels.data(), int(image.width), int(image.height), stride, 75, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

TEST(ImageMemory, Webp) {
  using testing::LosslessShape;
  const LosslessShape plain_alpha{4096, 4096}, palette_alpha{16383, 15872, 2}, wide_palette_alpha{8000, 8000, 200};
  const LosslessShape plain_alpha_over{8001, 8000}, cached_alpha{8192, 8192, 2, 4};
  const LosslessShape long_header_alpha{12000, 12000, 200, 0, 300};  // an entropy image of 18 MB
  const RgbaImage picture = varied(1024, 768);
  std::vector<MemoryCase> cases{
      {"lossless encoded 1024x768", webp_encoded(picture, true)},
      {"lossy encoded 1024x768 with alpha", webp_encoded(picture, false)},
      {"lossless 2048x2048", testing::webp_lossless({2048, 2048}, 600)},
      {"lossless 2048x2048 after 300 KB of metadata", testing::webp_lossless({2048, 2048}, 300'000)},
      {"lossless 8000x8000", testing::webp_lossless({8000, 8000}, 8000)},
      {"lossless 8001x8000", testing::webp_lossless({8001, 8000}, 8000),
       "the image is over 64000000 pixels (8001x8000)"},
      {"lossless 4000x3000 palette predictor cache", testing::webp_lossless({4000, 3000, 16, 10, 1, true}, 1500)},
      // Its header (the entropy image naming the groups) takes 512 KB.
      {"lossless 2048x2048 4096 groups", testing::webp_lossless({2048, 2048, 0, 0, 4096})},
      {"lossless 1024x1024 64000 groups", testing::webp_lossless({1024, 1024, 0, 0, 64000}),
       "the WebP image uses more than 4096 groups of codes"},
      {"lossy 16383x15872", testing::webp_lossy(16383, 15872)},
      {"lossy 4096x4096 plain alpha", testing::webp_lossy(4096, 4096, &plain_alpha)},
      {"lossy 1024x1024 uncompressed alpha",
       testing::webp_file(1024, 1024, true, testing::riff_chunk("VP8 ", testing::lossy_frame(1024, 1024)),
                          std::string(1, '\0') + std::string(1024 * 1024, '\x80'))},
      {"lossy 8001x8000 plain alpha", testing::webp_lossy(8001, 8000, &plain_alpha_over),
       "the image is over 64000000 pixels (8001x8000)"},
      {"lossy 8192x8192 cached palette alpha", testing::webp_lossy(8192, 8192, &cached_alpha),
       "the image is over 64000000 pixels (8192x8192)"},
      {"lossy 8000x8000 200-colour alpha", testing::webp_lossy(8000, 8000, &wide_palette_alpha)},
      {"lossy 16383x15872 2-colour alpha", testing::webp_lossy(16383, 15872, &palette_alpha)},
      {"lossy 12000x12000 alpha, 18 MB header", testing::webp_lossy(12000, 12000, &long_header_alpha),
       "the WebP image's header is too long"},
  };
  expect_within_measure(cases);
}

TEST(ImageMemory, Tiff) {
  testing::FakePrograms temp;
  const auto made = temp.dir() / "made.tiff";
  using testing::TiffShape;
  const auto tiff = [&](TiffShape shape) { return testing::tiff_blank(shape, made); };
  // Bilevel, as fax codes take them; its bytes enough to be shown at that many pixels.
  const auto bilevel = [](std::uint32_t w, std::uint32_t h, std::uint16_t compression) {
    return TiffShape{w, h, 1, 1, compression, 0, 0, PHOTOMETRIC_MINISWHITE, 0, false, std::size_t(w) * h / 128};
  };
  // Strips written as they stand, for compressions libtiff only decodes (and those refused).
  const auto coded = [](std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint16_t compression,
                        std::string strip) {
    TiffShape shape{w, h, 1, bits, compression, 0, 0, PHOTOMETRIC_MINISWHITE};
    shape.strip = std::move(strip);
    return shape;
  };
  const auto refused = [&](std::uint16_t compression) { return coded(64, 64, 8, compression, std::string(64, '\0')); };
  // Rows of 1728 white pixels (a fax page's width): that run's make-up and terminating codes,
  // padded to a byte or to two.
  std::string rle, rle_words, next, thunder;
  for (int row = 0; row < 2048; ++row) {
    rle += std::string("\x4d\x9a\x80", 3);
    rle_words += std::string("\x4d\x9a\x80\x00", 4);
    next += '\0' + std::string(512, '\0');                        // a literal row of 2048 two-bit pixels
    thunder += std::string(32, '\x3f') + std::string(1, '\x20');  // runs of 63 pixels, then of 32
  }
  // Strips of one row or tiles of one pixel, a million and more named: libtiff holds the offset and
  // size of every one named, however few the file lists, and 4 bytes of the file list one. The
  // largest: a million strips, the most libtiff makes tables for from a shorter list, in the fewest
  // bytes that can list them; just past 2^20, where libtiff grows its tables as it reads.
  const std::string tall = testing::tiff_blocks({4, 383'904, 1, 0, 1, 186});
  const std::string tall_padded = testing::tiff_blocks({4, 1'000'000, 1, 0, 1, 4'000'000});
  const std::string tall_short = testing::tiff_blocks({4, 1'000'000, 1, 0, 1, 3'999'999});
  const std::string tiles_one_listed = testing::tiff_blocks({1024, 1024, 0, 1, 1});
  const auto unlisted = [](const std::string& bytes, std::uint64_t named, const std::string& what) {
    return "the TIFF image names " + std::to_string(named) + " " + what + ", more than its " +
           std::to_string(bytes.size()) + " bytes can list";
  };
  std::vector<MemoryCase> cases{
      {"tiff 4x383904 one-row strips, one listed", tall, unlisted(tall, 383'904, "strips")},
      {"tiff 4x1000000 one-row strips, one listed, 4 MB", tall_padded},
      {"tiff 4x1000000 one-row strips, a byte short", tall_short, unlisted(tall_short, 1'000'000, "strips")},
      {"tiff 4x1048577 one-row strips", testing::tiff_blocks({4, 1'048'577})},
      {"tiff 1024x1024 one-pixel tiles, one listed", tiles_one_listed,
       unlisted(tiles_one_listed, 1024 * 1024, "tiles")},
      {"tiff 1025x1024 one-pixel tiles", testing::tiff_blocks({1025, 1024, 0, 1})},
      {"tiff none 4096x4096 rgba", tiff({4096, 4096, 4, 8, COMPRESSION_NONE})},
      {"tiff lzw 2048x2048 rgba", tiff({2048, 2048, 4, 8, COMPRESSION_LZW})},
      {"tiff lzw predictor 2048x2048 rgb16", tiff({2048, 2048, 3, 16, COMPRESSION_LZW, 0, 0, PHOTOMETRIC_RGB, 2})},
      {"tiff deflate 2048x2048 grey one strip",
       tiff({2048, 2048, 1, 8, COMPRESSION_ADOBE_DEFLATE, 2048, 0, PHOTOMETRIC_MINISBLACK, 0, false, 4000})},
      {"tiff deflate 2048x2048 rgba tiles", tiff({2048, 2048, 4, 8, COMPRESSION_ADOBE_DEFLATE, 0, 256})},
      {"tiff packbits 2048x2048 rgba planes",
       tiff({2048, 2048, 4, 8, COMPRESSION_PACKBITS, 64, 0, PHOTOMETRIC_RGB, 0, true})},
      {"tiff jpeg 2048x2048 rgb", tiff({2048, 2048, 3, 8, COMPRESSION_JPEG, 64, 0, PHOTOMETRIC_RGB})},
      {"tiff jpeg 2048x2048 grey one strip", tiff({2048, 2048, 1, 8, COMPRESSION_JPEG, 2048})},
      {"tiff g3 65536x64", tiff(bilevel(65536, 64, COMPRESSION_CCITTFAX3))},
      {"tiff g4 65536x256", tiff(bilevel(65536, 256, COMPRESSION_CCITTFAX4))},
      {"tiff g4 65537x1", tiff(bilevel(65537, 1, COMPRESSION_CCITTFAX4)),
       "the fax-coded TIFF image is over 65536 pixels wide (65537x1)"},
      {"tiff g4 2048x2048", tiff(bilevel(2048, 2048, COMPRESSION_CCITTFAX4))},
      {"tiff rle 1728x2048", tiff(coded(1728, 2048, 1, COMPRESSION_CCITTRLE, rle))},
      {"tiff rlew 1728x2048", tiff(coded(1728, 2048, 1, COMPRESSION_CCITTRLEW, rle_words))},
      {"tiff next 2048x2048", tiff(coded(2048, 2048, 2, COMPRESSION_NEXT, next))},
      {"tiff thunderscan 2048x2048", tiff(coded(2048, 2048, 4, COMPRESSION_THUNDERSCAN, thunder))},
      {"tiff lzma", tiff(refused(COMPRESSION_LZMA)), "the TIFF image's compression (LZMA) isn't supported"},
      {"tiff zstd", tiff(refused(COMPRESSION_ZSTD)), "the TIFF image's compression (ZSTD) isn't supported"},
      {"tiff webp", tiff(refused(COMPRESSION_WEBP)), "the TIFF image's compression (WEBP) isn't supported"},
      {"tiff pixarlog", tiff(refused(COMPRESSION_PIXARLOG)), "the TIFF image's compression (PixarLog) isn't supported"},
      {"tiff jbig", tiff(refused(COMPRESSION_JBIG)), "the TIFF image's compression (ISO JBIG) isn't supported"},
      {"tiff old jpeg", tiff(refused(COMPRESSION_OJPEG)),
       "the TIFF image's compression (Old-style JPEG) isn't supported"},
      {"tiff lerc", tiff(refused(COMPRESSION_LERC)), "the TIFF image's compression (LERC) isn't supported"},
      {"tiff sgilog", tiff(refused(COMPRESSION_SGILOG)), "the TIFF image's compression (SGILog) isn't supported"},
  };
  expect_within_measure(cases);
}

// libtiff's JPEG codec reads the first strip while it opens a YCbCr picture that doesn't say how
// its colours are sampled, loading the tables of every strip named: a picture naming more strips
// than its bytes can list is refused before libtiff opens it, holding next to nothing.
TEST(ImageMemory, TiffNamingMoreStripsThanItsBytesListIsRefusedUnopened) {
  testing::TiffBlocks shape{4, 1'000'000, 1, 0, 1};
  shape.compression = COMPRESSION_JPEG, shape.photometric = PHOTOMETRIC_YCBCR, shape.samples = 3;
  const std::string bytes = testing::tiff_blocks(shape);
  testing::FakePrograms temp;
  const auto path = temp.dir() / "picture";
  std::ofstream(path, std::ios::binary) << bytes;
  std::expected<std::uint64_t, std::string> measure;
  const auto measuring = testing::heap_use([&] { measure = image_file_decode_memory(path); });
  ASSERT_FALSE(measure) << "measured at " << *measure;
  EXPECT_EQ(measure.error(),
            "the TIFF image names 1000000 strips, more than its " + std::to_string(bytes.size()) + " bytes can list");
  if (measuring) {
    EXPECT_LT(measuring->peak, mib);
  }
}

TEST(ImageMemory, Jpeg) {
  std::vector<std::uint8_t> noise(std::size_t(2048) * 2048 * 4);
  std::uint32_t seed = 7;
  for (auto& byte : noise) byte = std::uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  std::vector<MemoryCase> cases{
      {"jpeg photo 2048x2048", testing::jpeg_of(RgbaImage{2048, 2048, Pixels(noise)})},
      {"jpeg 65500x16383", testing::jpeg_blank(65500, 16383, false)},
      {"jpeg 65500x16383 ycbcr 2x4", testing::jpeg_blank(65500, 16383, false, 3, 2, 4)},
      {"jpeg progressive 7000x7000", testing::jpeg_blank(7000, 7000, true)},
      // Past libjpeg's limit for the coefficients of several scans, it fails.
      {"jpeg progressive 8000x8000", testing::jpeg_blank(8000, 8000, true), "", "Backing store not supported"},
      {"jpeg progressive 65500x16383 ycbcr 2x2", testing::jpeg_blank(65500, 16383, true, 3, 2, 2), "",
       "Backing store not supported"},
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
