#include "main/system/image_decode.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace ovla::system {

namespace {

std::string too_many_pixels(std::uint64_t w, std::uint64_t h) {
  return "the image is over " + std::to_string(image_pixel_limit) + " pixels (" + std::to_string(w) + "x" +
         std::to_string(h) + ")";
}

bool within(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w * h <= image_pixel_limit; }

std::expected<RgbaImage, std::string> decode_stb(std::string_view bytes) {
  if (bytes.size() > std::size_t(INT32_MAX)) return std::unexpected("the image is too large to decode");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, int(bytes.size()), &w, &h, &channels)) {
    return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "unreadable image"));
  }
  if (!within(std::uint64_t(w), std::uint64_t(h))) return std::unexpected(too_many_pixels(w, h));
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, int(bytes.size()), &w, &h, &channels, 4),
                                                   stbi_image_free);
  if (!pixels) return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "unreadable image"));
  RgbaImage image{std::uint32_t(w), std::uint32_t(h), {}};
  image.pixels.assign(pixels.get(), pixels.get() + std::size_t(w) * std::size_t(h) * 4);
  return image;
}

std::expected<RgbaImage, std::string> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes.size(), &w, &h)) return std::unexpected("invalid WebP image");
  if (!within(std::uint64_t(w), std::uint64_t(h))) return std::unexpected(too_many_pixels(w, h));
  RgbaImage image{std::uint32_t(w), std::uint32_t(h), {}};
  image.pixels.resize(std::size_t(w) * std::size_t(h) * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), w * 4)) {
    return std::unexpected("invalid WebP image");
  }
  return image;
}

// libtiff reads from memory through these callbacks.
struct MemoryFile {
  std::string_view bytes;
  toff_t offset = 0;
};
tsize_t mem_read(thandle_t h, tdata_t buffer, tsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->offset >= f->bytes.size()) return 0;
  const auto n = std::min<toff_t>(toff_t(size), f->bytes.size() - f->offset);
  std::memcpy(buffer, f->bytes.data() + f->offset, n);
  f->offset += n;
  return tsize_t(n);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->offset : f->bytes.size();
  f->offset = base + offset;
  return f->offset;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

thread_local std::string tiff_error;
void tiff_error_handler(const char*, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  if (tiff_error.empty()) tiff_error = buffer;
}

std::expected<RgbaImage, std::string> decode_tiff(std::string_view bytes) {
  static const bool installed = [] {
    TIFFSetErrorHandler(tiff_error_handler);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)installed;
  tiff_error.clear();
  MemoryFile file{bytes, 0};
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
      TIFFClientOpen("image", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map, mem_unmap),
      TIFFClose);
  if (!tiff) return std::unexpected(tiff_error.empty() ? "invalid TIFF image" : tiff_error);
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &h);
  if (!within(w, h)) return std::unexpected(too_many_pixels(w, h));
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  if (!TIFFReadRGBAImageOriented(tiff.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    return std::unexpected(tiff_error.empty() ? "invalid TIFF image" : tiff_error);
  }
  RgbaImage image{w, h, {}};
  image.pixels.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    image.pixels[4 * i] = std::uint8_t(TIFFGetR(raster[i]));
    image.pixels[4 * i + 1] = std::uint8_t(TIFFGetG(raster[i]));
    image.pixels[4 * i + 2] = std::uint8_t(TIFFGetB(raster[i]));
    image.pixels[4 * i + 3] = std::uint8_t(TIFFGetA(raster[i]));
  }
  return image;
}

}  // namespace

ImageFormat image_format_guess(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (b.starts_with("\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::Gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) {
    return ImageFormat::Tiff;
  }
  return ImageFormat::Unknown;
}

std::expected<RgbaImage, std::string> image_decode(std::string_view bytes) {
  if (bytes.size() > image_file_limit) {
    return std::unexpected("the image is over " + std::to_string(image_file_limit) + " bytes");
  }
  switch (image_format_guess(bytes)) {
    case ImageFormat::Png:
    case ImageFormat::Jpeg:
    case ImageFormat::Gif: return decode_stb(bytes);
    case ImageFormat::Webp: return decode_webp(bytes);
    case ImageFormat::Tiff: return decode_tiff(bytes);
    case ImageFormat::Unknown: break;
  }
  return std::unexpected("unknown image format");
}

std::expected<RgbaImage, std::string> image_decode_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("reading " + path.string() + ": " + ec.message());
  if (size > image_file_limit)
    return std::unexpected("the image is over " + std::to_string(image_file_limit) + " bytes");
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), std::streamsize(size))) return std::unexpected("reading " + path.string() + " failed");
  return image_decode(bytes);
}

std::expected<std::string, std::string> image_encode_png(const RgbaImage& image) {
  std::string out;
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
  };
  if (!stbi_write_png_to_func(sink, &out, int(image.width), int(image.height), 4, image.pixels.data(),
                              int(image.width * 4))) {
    return std::unexpected("encoding PNG failed");
  }
  return out;
}

RgbaImage image_resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
  stbir_resize_uint8_generic(image.pixels.data(), int(image.width), int(image.height), int(image.width * 4),
                             out.pixels.data(), int(width), int(height), int(width * 4), 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

}  // namespace ovla::system
