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
