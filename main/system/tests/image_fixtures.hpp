#pragma once
// Small pictures in every format the program decodes, made by the encoders at test time.

#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "main/system/image_decode.hpp"

// The stb library's deflate, which its header declares only beside its implementation. The
// block it returns is freed with free().
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);

namespace ovla::system::testing {

// A 4x3 picture: red left half, blue right half, opaque.
inline RgbaImage picture() {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      pixels.insert(pixels.end(), {std::uint8_t(x < 2 ? 255 : 0), 0, std::uint8_t(x < 2 ? 0 : 255), 255});
    }
  }
  return RgbaImage{4, 3, Pixels(pixels)};
}

inline std::string jpeg_of(const RgbaImage& image) {
  std::string out;
  stbi_write_jpg_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append((const char*)d, n); }, &out,
                         int(image.width), int(image.height), 4, image.pixels.data(), 100);
  return out;
}

inline std::string webp_of(const RgbaImage& image) {
  std::uint8_t* data = nullptr;
  const auto size =
      WebPEncodeLosslessRGBA(image.pixels.data(), int(image.width), int(image.height), int(image.width * 4), &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

inline std::string tiff_of(const RgbaImage& image, const std::filesystem::path& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(image.pixels.data() + y * image.width * 4), y, 0);
  }
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 1x1 GIF with one red pixel.
inline std::string gif_one_pixel() {
  const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255,  0,    0, 0,  0,
                               0,   ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0, ';'};
  return std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

// Headers that claim far more pixels than their few bytes can hold, as a fuzzer found them.
inline std::string hostile_png() {  // 8000 x 8000 RGBA
  const unsigned char bytes[] = {0x89, 'P', 'N', 'G',  '\r', '\n', 0x1a, '\n', 0,    0,    0,    13,   'I', 'H', 'D',
                                 'R',  0,   0,   0x1f, 0x40, 0,    0,    0x1f, 0x40, 8,    6,    0,    0,   0,   0,
                                 0,    0,   0,   0,    0,    0,    0,    0,    'I',  'D',  'A',  'T',  0,   0,   0,
                                 0,    0,   0,   0,    0,    'I',  'E',  'N',  'D',  0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
inline std::string hostile_jpeg() {  // 8000 x 8000 grey, frame and scan headers only
  const unsigned char bytes[] = {0xff, 0xd8, 0xff, 0xc0, 0, 11, 8, 0x1f, 0x40, 0x1f, 0x40, 1, 1,
                                 0x11, 0,    0xff, 0xda, 0, 8,  1, 1,    0,    0,    0x3f, 0};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
inline std::string hostile_webp() {  // lossless, 16384 x 16384
  const unsigned char bytes[] = {'R', 'I', 'F', 'F', 18, 0, 0, 0,    'W',  'E',  'B',  'P',  'V',
                                 'P', '8', 'L', 5,   0,  0, 0, 0x2f, 0xff, 0xff, 0xff, 0x0f, 0};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
inline std::string hostile_tiff() {  // 8 x 6,619,968 grey in one strip of one byte
  std::string t("II*\0\x08\0\0\0", 8);
  const auto u16 = [&](std::uint16_t v) { t += char(v & 0xff), t += char(v >> 8); };
  const auto u32 = [&](std::uint32_t v) { u16(std::uint16_t(v & 0xffff)), u16(std::uint16_t(v >> 16)); };
  const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    u16(tag), u16(type), u32(1), type == 3 ? (u16(std::uint16_t(value)), u16(0)) : u32(value);
  };
  u16(9);
  entry(256, 3, 8);          // width
  entry(257, 4, 6'619'968);  // length
  entry(258, 3, 8);          // bits per sample
  entry(259, 3, 1);          // no compression
  entry(262, 3, 1);          // black is zero
  entry(273, 4, 8 + 2 + 9 * 12 + 4);
  entry(277, 3, 1);          // samples per pixel
  entry(278, 4, 6'619'968);  // rows per strip
  entry(279, 4, 1);          // strip byte count
  u32(0);
  t += '\x7f';
  return t;
}

// A 1x1 PNG whose only data chunk (IDAT) is empty: 57 bytes.
inline std::string png_with_an_empty_data_chunk() {
  const std::string one = *image_encode_png(RgbaImage{1, 1, {255, 0, 0, 255}});
  const std::string empty_idat("\0\0\0\0IDAT\x35\xaf\x06\x1e", 12);
  const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return one.substr(0, one.find("IDAT") - 4) + empty_idat + iend;
}

// A 4x3 PNG whose data chunk's length field claims 2^31 - 1 bytes: a valid header over a few bytes.
inline std::string png_claiming_a_huge_chunk() {
  std::string png = *image_encode_png(picture());
  const std::size_t idat = png.find("IDAT") - 4;
  png.replace(idat, 4, "\x7f\xff\xff\xff");
  return png;
}

// A 4x3 PNG header over the data of a 2048 x 2048 one: a few KB that inflate to 16 MiB.
inline std::string png_inflating_far_beyond_its_header() {
  const std::string small = *image_encode_png(picture());
  const std::string big = *image_encode_png(RgbaImage{2048, 2048, Pixels(2048 * 2048 * 4)});
  return small.substr(0, small.find("IDAT") - 4) + big.substr(big.find("IDAT") - 4);
}

// The CRC of a PNG chunk's type and data.
inline std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xffffffff;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline std::string big_endian_32(std::uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return big_endian_32(std::uint32_t(data.size())) + body + big_endian_32(png_crc(body));
}

// A PNG of `width` x `height` pixels in any colour type (0 grey, 2 RGB, 3 palette, 4 grey and
// alpha, 6 RGBA) and bit depth, interlaced or not, with a transparent colour (tRNS) or not: its
// samples all zero, a palette of one colour. With `trailing`, its data inflates to that many zero
// bytes more after the rows, as some encoders write.
inline std::string png_shaped(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
                              bool interlaced, bool transparent, std::size_t trailing = 0) {
  const unsigned samples[] = {1, 0, 3, 1, 2, 0, 4};
  std::string rows;
  const auto add_rows = [&](std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return;
    const std::size_t row = (std::size_t(w) * samples[colour] * depth + 7) / 8;
    rows.append(std::size_t(h) * (row + 1), '\0');  // each row: filter byte "none", then zeros
  };
  if (interlaced) {
    const std::uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
    const std::uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass)
      add_rows((width + dx[pass] - 1 - x0[pass]) / dx[pass], (height + dy[pass] - 1 - y0[pass]) / dy[pass]);
  } else {
    add_rows(width, height);
  }
  rows.append(trailing, '\0');
  int compressed_size = 0;
  unsigned char* compressed =
      stbi_zlib_compress(reinterpret_cast<unsigned char*>(rows.data()), int(rows.size()), &compressed_size, 5);
  const std::string data(reinterpret_cast<const char*>(compressed), std::size_t(compressed_size));
  std::free(compressed);
  const std::string header = big_endian_32(width) + big_endian_32(height) + char(depth) + char(colour) + '\0' + '\0' +
                             char(interlaced ? 1 : 0);
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header);
  if (colour == 3) png += png_chunk("PLTE", std::string("\x10\x20\x30", 3));
  if (transparent) png += png_chunk("tRNS", std::string(colour == 3 ? 1 : colour == 2 ? 6 : 2, '\0'));
  return png + png_chunk("IDAT", data) + png_chunk("IEND", "");
}

}  // namespace ovla::system::testing
