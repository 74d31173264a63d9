#include "main/system/image_decode.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

#include "main/system/paste.hpp"
#include "main/system/tests/fake_programs.hpp"
#include "main/system/tests/heap_watch.hpp"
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
  EXPECT_EQ(gif->pixels, (Pixels{255, 0, 0, 255}));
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

TEST(ImageDecode, SizesInsideTheFileBuyNoMemory) {
  // Past their headers, sizes the bytes don't back: a data chunk that claims 2 GiB, data that
  // inflates to 16 MiB under a 4x3 header. The decoder's memory stays within what the header
  // measures (a few bytes a byte of the file and a pixel of the header, and 64 KiB): what it asks
  // for beyond fails the decode.
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"huge chunk", testing::png_claiming_a_huge_chunk()},
      {"inflating data", testing::png_inflating_far_beyond_its_header()},
  };
  const std::string refused = "decoding the image would take over ";
  for (const auto& c : cases) {
    for (const bool shown : {false, true}) {
      std::expected<RgbaImage, std::string> decoded;
      const auto use = testing::heap_use(
          [&] { decoded = shown ? image_decode_scaled(c.bytes, display_pixel_limit) : image_decode(c.bytes); });
      ASSERT_FALSE(decoded) << c.name;
      ASSERT_TRUE(decoded.error().starts_with(refused)) << c.name << ": " << decoded.error();
      const std::size_t budget = std::stoull(decoded.error().substr(refused.size()));
      EXPECT_LE(budget, 3 * c.bytes.size() + 4096 + 16 * 12 + 64 * 1024) << c.name;
      if (use) {
        EXPECT_LE(use->peak, budget) << c.name;
      }
    }
  }
  EXPECT_EQ(testing::png_claiming_a_huge_chunk().size(), 82u);
}

// stb_image copies a first data chunk that is empty to a buffer it has not made yet (a null
// pointer): such a PNG is refused before it reaches the decoder, at full size and for the screen.
// An empty data chunk after one with data is harmless and decodes.
TEST(ImageDecode, APngWhoseFirstDataChunkIsEmptyIsRefused) {
  const std::string empty = testing::png_with_an_empty_data_chunk();
  ASSERT_EQ(empty.size(), 57u);
  const std::string refused = "the PNG image's first data chunk is empty";
  EXPECT_EQ(image_decode(empty).error(), refused);
  EXPECT_EQ(image_decode_scaled(empty, display_pixel_limit).error(), refused);
  // The empty chunk before the real one, and after it.
  const std::string one = *image_encode_png(RgbaImage{1, 1, {255, 0, 0, 255}});
  const std::size_t idat = one.find("IDAT") - 4;
  const std::string empty_idat = empty.substr(idat, 12);
  EXPECT_EQ(image_decode(one.substr(0, idat) + empty_idat + one.substr(idat)).error(), refused);
  auto after = image_decode(one.substr(0, one.find("IEND") - 4) + empty_idat + one.substr(one.find("IEND") - 4));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->pixels, (Pixels{255, 0, 0, 255}));
}

// stb_image decodes within what a PNG's header measures whatever its layout: every colour type
// at each of its bit depths, interlaced or not, with a transparent colour or not. These are what
// make it hold the most: 16-bit samples, the rows of interlaced passes, palettes it expands. Its
// allocations past the measure would fail the decode.
TEST(ImageDecode, EveryPngLayoutDecodesWithinItsMeasure) {
  struct Shape {
    std::uint8_t colour;
    std::vector<std::uint8_t> depths;
    std::vector<bool> transparency;
  };
  const Shape shapes[] = {
      {0, {1, 2, 4, 8, 16}, {false, true}},
      {2, {8, 16}, {false, true}},
      {3, {1, 2, 4, 8}, {false, true}},
      {4, {8, 16}, {false}},
      {6, {8, 16}, {false}},
  };
  for (const auto& shape : shapes) {
    for (const std::uint8_t depth : shape.depths) {
      for (const bool interlaced : {false, true}) {
        for (const bool transparent : shape.transparency) {
          const auto decoded =
              image_decode(testing::png_shaped(201, 151, depth, shape.colour, interlaced, transparent));
          ASSERT_TRUE(decoded) << "colour " << int(shape.colour) << ", depth " << int(depth) << ", interlaced "
                               << interlaced << ", transparent " << transparent << ": " << decoded.error();
          EXPECT_EQ(decoded->width, 201u);
          EXPECT_EQ(decoded->pixels.size(), std::size_t(201) * 151 * 4);
        }
      }
    }
  }
}

// Some encoders write bytes after the image data inside the data chunks, which stb_image reads
// past: its buffer for the inflated data, the size of the rows (doubled for an interlaced
// picture's passes), then doubles once more. Data that runs on up to as long again as the rows
// decodes; data that would need that buffer to double again is refused, as any data the header
// doesn't account for.
TEST(ImageDecode, APngWhoseDataRunsOnPastItsRowsDecodesWithinItsMeasure) {
  struct Case {
    bool interlaced;
    std::size_t trailing;  // in rows' sizes: 1 is as much again as the rows
    std::size_t bytes;     // and bytes
    bool decodes;
  };
  const Case cases[] = {
      {false, 0, 1, true}, {false, 1, 0, true},  {true, 0, 1, true},
      {true, 1, 0, true},  {false, 4, 0, false}, {true, 4, 0, false},
  };
  constexpr std::size_t rows = (256 * 4 + 1) * 256;  // 8-bit RGBA, a filter byte a row
  const std::string refused = "decoding the image would take over ";
  for (const auto& c : cases) {
    const std::string png = testing::png_shaped(256, 256, 8, 6, c.interlaced, false, c.trailing * rows + c.bytes);
    for (const bool shown : {false, true}) {
      const auto decoded = shown ? image_decode_scaled(png, display_pixel_limit) : image_decode(png);
      if (c.decodes) {
        ASSERT_TRUE(decoded) << c.interlaced << " " << c.trailing << ": " << decoded.error();
        EXPECT_EQ(decoded->pixels, Pixels(std::size_t(256) * 256 * 4));
      } else {
        ASSERT_FALSE(decoded) << c.interlaced << " " << c.trailing;
        EXPECT_TRUE(decoded.error().starts_with(refused)) << decoded.error();
      }
    }
  }
}

// A 64 x 48 picture: red left half, blue right half.
RgbaImage halves() {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x)
      pixels.insert(pixels.end(), {std::uint8_t(x < 32 ? 255 : 0), 0, std::uint8_t(x < 32 ? 0 : 255), 255});
  return RgbaImage{64, 48, Pixels(pixels)};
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

// For the screen, a picture may have no more pixels than its bytes buy: 2048 x 2048 whatever its
// size, 128 a byte above that, up to 4096 x 4096.
TEST(ImageDecode, AFileForTheScreenIsDecodedWithinWhatItsBytesBuy) {
  const std::pair<std::uint64_t, std::uint64_t> budgets[] = {
      {0, 4'194'304}, {32'768, 4'194'304}, {40'000, 5'120'000}, {131'072, 16'777'216}, {1ull << 30, 16'777'216}};
  for (const auto& [bytes, pixels] : budgets) EXPECT_EQ(display_pixel_budget(bytes), pixels) << bytes;

  // A 2200 x 2200 gradient takes under 2 KB as WebP: it is decoded scaled down to the budget.
  testing::FakePrograms temp;
  std::vector<std::uint8_t> pixels(std::size_t(2200) * 2200 * 4, 0xff);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = std::uint8_t(i / 4 % 2200);
    pixels[i + 1] = std::uint8_t(i / 4 / 2200);
  }
  const RgbaImage gradient{2200, 2200, Pixels(pixels)};
  const std::string webp = webp_of(gradient);
  ASSERT_LT(webp.size(), 2048u);
  std::ofstream(temp.dir() / "gradient.webp", std::ios::binary) << webp;
  auto scaled = image_decode_file(temp.dir() / "gradient.webp");
  ASSERT_TRUE(scaled) << scaled.error();
  EXPECT_LE(std::uint64_t(scaled->width) * scaled->height, 4'194'304u);
  EXPECT_GT(scaled->width, 2000u);
  EXPECT_EQ(scaled->width, scaled->height);

  // A 2 KB PNG that claims 2200 x 2200 pixels (within what its bytes could hold at full size) is
  // refused from its header.
  std::string png = *image_encode_png(picture());
  const unsigned char side[] = {0x00, 0x00, 0x08, 0x98};
  std::memcpy(png.data() + 16, side, 4);
  std::memcpy(png.data() + 20, side, 4);
  png.insert(33, std::string("\0\0\x07\xd0tEXt", 8) + std::string(2000, 'x') + std::string(4, '\0'));
  std::ofstream(temp.dir() / "claiming.png", std::ios::binary) << png;
  EXPECT_EQ(image_decode_file(temp.dir() / "claiming.png").error(), "the image is over 4194304 pixels (2200x2200)");
}

// What a file's decode is measured to hold is what it may hold: it decodes within exactly that
// and is refused within a byte less, in every format.
TEST(ImageDecode, AFileDecodesWithinItsMeasureAndNotWithinLess) {
  testing::FakePrograms temp;
  const auto source = halves();
  const std::pair<const char*, std::string> files[] = {
      {"a.png", *image_encode_png(source)}, {"a.jpg", jpeg_of(source)},
      {"a.webp", webp_of(source)},          {"a.tiff", tiff_of(source, temp.dir() / "made.tiff")},
      {"a.gif", gif_one_pixel()},
  };
  for (const auto& [name, bytes] : files) {
    const auto path = temp.dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const auto memory = image_file_decode_memory(path);
    ASSERT_TRUE(memory) << name << ": " << memory.error();
    EXPECT_GT(*memory, bytes.size()) << name;
    EXPECT_LT(*memory, bytes.size() + 2 * (1 << 20)) << name;  // a small picture takes little
    const auto decoded = image_decode_file(path, *memory);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error();
    EXPECT_EQ(image_decode_file(path, *memory - 1).error(),
              "decoding the image would take over " + std::to_string(*memory - 1) + " bytes")
        << name;
  }
}

// A header the first 256 KiB of the file don't hold (a JPEG's after long metadata) is not read for
// the measure: the file is measured at the most a file of its size may take, and decodes within it.
// A TIFF's directory, which often follows its pixels, is read where it lies: the file is measured
// as closely as when it leads.
TEST(ImageDecode, AHeaderPastTheFirstBytesIsMeasuredAtTheMost) {
  testing::FakePrograms temp;
  std::string commented = jpeg_of(halves());
  for (int i = 0; i < 5; ++i) commented.insert(2, std::string("\xff\xfe\xff\xff", 4) + std::string(65533, 'c'));
  ASSERT_GT(commented.size(), 256u * 1024);
  std::ofstream(temp.dir() / "long.jpg", std::ios::binary) << commented;
  const auto memory = image_file_decode_memory(temp.dir() / "long.jpg");
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_GT(*memory, std::uint64_t(64) << 20);
  const auto decoded = image_decode_file(temp.dir() / "long.jpg", *memory);
  ASSERT_TRUE(decoded) << decoded.error();

  std::vector<std::uint8_t> noise(std::size_t(300) * 300 * 4);
  std::uint32_t seed = 7;
  for (auto& byte : noise) byte = std::uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  const std::string tiff = tiff_of(RgbaImage{300, 300, Pixels(noise)}, temp.dir() / "made.tiff");
  ASSERT_GT(tiff.size(), 256u * 1024);
  ASSERT_GT(std::uint32_t(std::uint8_t(tiff[4]) | std::uint8_t(tiff[5]) << 8 | std::uint8_t(tiff[6]) << 16),
            256u * 1024);
  std::ofstream(temp.dir() / "long.tiff", std::ios::binary) << tiff;
  const auto tiff_memory = image_file_decode_memory(temp.dir() / "long.tiff");
  ASSERT_TRUE(tiff_memory) << tiff_memory.error();
  EXPECT_LT(*tiff_memory, tiff.size() + 2 * (1 << 20));
  EXPECT_TRUE(image_decode_file(temp.dir() / "long.tiff", *tiff_memory));
  EXPECT_FALSE(image_decode_file(temp.dir() / "long.tiff", *tiff_memory - 1));
}

// A file the decode would refuse is refused by its measure, before any room is found for it.
TEST(ImageDecode, WhatTheDecodeRefusesItsMeasureRefuses) {
  testing::FakePrograms temp;
  std::string claiming = *image_encode_png(testing::picture());
  const unsigned char side[] = {0x00, 0x00, 0x08, 0x98};
  std::memcpy(claiming.data() + 16, side, 4);
  std::memcpy(claiming.data() + 20, side, 4);
  const std::pair<const char*, std::string> files[] = {
      {"note.png", "not a picture"},
      {"claiming.png", claiming},
      {"broken.webp", "RIFF....WEBPVP8 junk"},
      {"broken.jpg", "\xff\xd8\xff junk"},
  };
  for (const auto& [name, bytes] : files) {
    const auto path = temp.dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const auto measured = image_file_decode_memory(path);
    const auto decoded = image_decode_file(path);
    ASSERT_FALSE(measured) << name;
    ASSERT_FALSE(decoded) << name;
    EXPECT_EQ(measured.error(), decoded.error()) << name;
  }
  EXPECT_TRUE(image_file_decode_memory(temp.dir() / "missing.png").error().starts_with("reading "));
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
