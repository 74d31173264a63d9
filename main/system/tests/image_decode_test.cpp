#include "main/system/image_decode.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <fstream>

#include "main/system/paste.hpp"
#include "main/system/tests/fake_programs.hpp"
#include "main/system/tests/image_fixtures.hpp"

namespace ovla::system {
namespace {

using testing::gif_one_pixel;
using testing::hostile_jpeg;
using testing::hostile_png;
using testing::hostile_tiff;
using testing::hostile_webp;
using testing::jpeg_of;
using testing::picture;
using testing::tiff_of;
using testing::webp_of;

TEST(ImageDecode, EveryFormat) {
  testing::FakePrograms temp;
  const auto source = picture();
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
  };
  const std::vector<Case> cases{
      {"png", *image_encode_png(source), ImageFormat::Png},
      {"jpeg", jpeg_of(source), ImageFormat::Jpeg},
      {"webp", webp_of(source), ImageFormat::Webp},
      {"tiff", tiff_of(source, temp.dir() / "p.tiff"), ImageFormat::Tiff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_format_guess(c.bytes), c.format) << c.name;
    auto image = image_decode(c.bytes);
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, 4u) << c.name;
    EXPECT_EQ(image->height, 3u) << c.name;
    // Left red, right blue (JPEG within its loss).
    EXPECT_GT(image->pixels[0], 200) << c.name;
    EXPECT_LT(image->pixels[2], 60) << c.name;
    EXPECT_GT(image->pixels[3 * 4 + 2], 200) << c.name;
  }
  auto gif = image_decode(gif_one_pixel());
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(gif->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST(ImageDecode, HostileInputIsRefusedCleanly) {
  // A PNG header claiming 10000 x 10000 pixels: refused before any pixel is decoded.
  auto png = *image_encode_png(picture());
  const unsigned char huge[] = {0x00, 0x00, 0x27, 0x10};
  std::memcpy(png.data() + 16, huge, 4);
  std::memcpy(png.data() + 20, huge, 4);
  EXPECT_EQ(image_decode(png).error(), "the image is over 64000000 pixels (10000x10000)");
  EXPECT_EQ(image_decode("not an image").error(), "unknown image format");
  EXPECT_FALSE(image_decode(std::string("\x89PNG\r\n\x1a\n", 8) + "garbage").has_value());
  EXPECT_FALSE(image_decode(std::string("II*\0", 4) + "garbage").has_value());
  EXPECT_FALSE(image_decode("RIFF....WEBPVP8 junk").has_value());
  auto truncated = jpeg_of(picture());
  truncated.resize(truncated.size() / 2);
  (void)image_decode(truncated);  // whatever it answers, it must not crash

  testing::FakePrograms temp;
  const auto big = temp.dir() / "big.png";
  std::ofstream(big).close();
  ASSERT_EQ(::truncate(big.c_str(), off_t(image_file_limit) + 1), 0);  // sparse: never read
  EXPECT_EQ(image_decode_file(big).error(), "the image is over 104857600 bytes");
}

TEST(ImageDecode, AFewHeaderBytesBuyNoLargePicture) {
  // Refused from the header, for the screen and at full size: over the limit of the use or over
  // what so few bytes can hold.
  struct Case {
    const char* name;
    std::string bytes;
    const char* shown;
    const char* full;
  };
  const Case cases[] = {
      {"png", hostile_png(), "the image is over 16777216 pixels (8000x8000)",
       "the image is over 1048576 pixels (8000x8000)"},
      {"jpeg", hostile_jpeg(), "the image is over 1048576 pixels (8000x8000)",
       "the image is over 1048576 pixels (8000x8000)"},
      {"webp", hostile_webp(), "the image is over 1048576 pixels (16384x16384)",
       "the image is over 64000000 pixels (16384x16384)"},
      {"tiff", hostile_tiff(), "the image is over 16777216 pixels (8x6619968)",
       "the image is over 1048576 pixels (8x6619968)"},
  };
  for (const auto& c : cases) {
    auto shown = image_decode_scaled(c.bytes, display_pixel_limit);
    ASSERT_FALSE(shown) << c.name;
    EXPECT_EQ(shown.error(), c.shown) << c.name;
    auto full = image_decode(c.bytes);
    ASSERT_FALSE(full) << c.name;
    EXPECT_EQ(full.error(), c.full) << c.name;
  }
  // The budget follows the bytes: a real picture is never refused by it.
  EXPECT_EQ(image_pixel_budget(ImageFormat::Png, 100), 1'048'576u);
  EXPECT_EQ(image_pixel_budget(ImageFormat::Png, 1'000'000), 8'256'000'000u);
  EXPECT_EQ(image_pixel_budget(ImageFormat::Jpeg, 1'000'000), 512'000'000u);
}

// A 64 x 48 picture: red left half, blue right half.
RgbaImage halves() {
  RgbaImage image{64, 48, {}};
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      image.pixels.insert(image.pixels.end(), {std::uint8_t(x < 32 ? 255 : 0), 0, std::uint8_t(x < 32 ? 0 : 255), 255});
  return image;
}

TEST(ImageDecode, ScaledForTheScreen) {
  const auto source = halves();
  // JPEG: the largest of 1/2, 1/4, 1/8 that fits; WebP: scaled to fit, the aspect kept.
  auto jpeg = image_decode_scaled(jpeg_of(source), 1000);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width, 32u);
  EXPECT_EQ(jpeg->height, 24u);
  EXPECT_GT(jpeg->pixels[0], 200);
  EXPECT_GT(jpeg->pixels[31 * 4 + 2], 200);
  auto webp = image_decode_scaled(webp_of(source), 1000);
  ASSERT_TRUE(webp) << webp.error();
  EXPECT_LE(std::uint64_t(webp->width) * webp->height, 1000u);
  EXPECT_EQ(webp->width, 36u);
  EXPECT_EQ(webp->height, 27u);
  EXPECT_EQ(webp->pixels.size(), std::size_t(36 * 27 * 4));
  // Full size when it fits.
  auto whole = image_decode_scaled(jpeg_of(source), 64 * 48);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->width, 64u);
  // Formats the decoders can't scale are refused over the limit.
  EXPECT_EQ(image_decode_scaled(*image_encode_png(source), 1000).error(), "the image is over 1000 pixels (64x48)");
}

TEST(ImageDecode, OnlyTheFormatAsked) {
  const auto jpeg = jpeg_of(picture());
  EXPECT_EQ(image_decode_scaled(jpeg, display_pixel_limit, ImageFormat::Png).error(), "the content isn't a PNG image");
  EXPECT_TRUE(image_decode_scaled(jpeg, display_pixel_limit, ImageFormat::Jpeg));
}

// A file is read as what its content is, whatever its name says: a JPEG under any name is a JPEG,
// and a picture's name doesn't make other content one.
TEST(ImageDecode, AFileIsJudgedByItsContent) {
  testing::FakePrograms temp;
  const auto jpeg = jpeg_of(picture());
  for (const char* name : {"a.png", "a.JPEG", "a.gif", "a.bin", "a"}) {
    std::ofstream(temp.dir() / name, std::ios::binary) << jpeg;
    auto decoded = image_decode_file(temp.dir() / name);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, picture().width) << name;
  }
  std::ofstream(temp.dir() / "b.jpg", std::ios::binary) << "#EXTM3U\nhttp://example.com/x\n";
  EXPECT_EQ(image_decode_file(temp.dir() / "b.jpg").error(), "unknown image format");
}

TEST(ImageDecode, Resize) {
  const auto small = image_resize(picture(), 2, 1);
  ASSERT_EQ(small.pixels.size(), 8u);
  EXPECT_GT(small.pixels[0], 150);      // left stays red
  EXPECT_GT(small.pixels[4 + 2], 150);  // right stays blue
}

TEST(ImageDecode, PastedTiffIsStoredAsPng) {
  testing::FakePrograms temp;
  const auto tiff = tiff_of(picture(), temp.dir() / "p.tiff");
  std::tm local{};
  local.tm_year = 126;
  local.tm_mday = 1;
  auto saved = pasted_image_save(temp.dir() / "attachments", "image/tiff", tiff, local);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->content_type, "image/png");
  EXPECT_EQ(saved->file_name, "clipboard-20260101-000000.png");
  EXPECT_EQ(saved->width, 4u);
  EXPECT_EQ(saved->size, std::filesystem::file_size(saved->path));
  auto bad = pasted_image_save(temp.dir() / "attachments", "image/tiff", "II*\0nonsense", local);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail.starts_with("converting the TIFF image: ")) << bad.error().detail;
}

}  // namespace
}  // namespace ovla::system
