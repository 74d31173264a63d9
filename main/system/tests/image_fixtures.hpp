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

}  // namespace ovla::system::testing
