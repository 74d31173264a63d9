#pragma once
// Decoding pictures for display and paste: PNG, JPEG and GIF (stb_image), WebP (libwebp) and TIFF
// (libtiff) into 8-bit RGBA. Files and pictures over fixed limits are refused before any pixel is
// decoded, and a bad or hostile file gives an error text, never a crash.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovla::system {

// Refused before decoding: files over 100 MiB and pictures over 64 megapixels.
inline constexpr std::uint64_t image_file_limit = 104'857'600;
inline constexpr std::uint64_t image_pixel_limit = 64'000'000;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom
};

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, Webp, Tiff, Unknown };

// The format from the content's signature.
ImageFormat image_format_guess(std::string_view bytes);

// Decodes the bytes. Errors: "the image is over {} bytes", "the image is over {} pixels ({}x{})",
// "unknown image format", or the decoder's text.
std::expected<RgbaImage, std::string> image_decode(std::string_view bytes);

// Reads a file (refusing it unread when over the file limit) and decodes it.
std::expected<RgbaImage, std::string> image_decode_file(const std::filesystem::path& path);

// The picture as PNG bytes.
std::expected<std::string, std::string> image_encode_png(const RgbaImage& image);

// Scales to exactly width x height with a linear (triangle) filter.
RgbaImage image_resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace ovla::system
