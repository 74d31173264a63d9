#pragma once
// Small pictures in every format the program decodes, made by the encoders at test time.

#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "main/system/image_decode.hpp"

namespace ovla::system::testing {

// A 4x3 picture: red left half, blue right half, opaque.
inline RgbaImage picture() {
  RgbaImage image{4, 3, {}};
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      image.pixels.insert(image.pixels.end(), {std::uint8_t(x < 2 ? 255 : 0), 0, std::uint8_t(x < 2 ? 0 : 255), 255});
    }
  }
  return image;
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
  const std::string big = *image_encode_png(RgbaImage{2048, 2048, std::vector<std::uint8_t>(2048 * 2048 * 4)});
  return small.substr(0, small.find("IDAT") - 4) + big.substr(big.find("IDAT") - 4);
}

}  // namespace ovla::system::testing
