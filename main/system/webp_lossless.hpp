#pragma once
// The header of a WebP lossless stream (a lossless picture, or a lossy picture's alpha plane), read
// the way libwebp (1.2) reads it, for what its decoder will hold: the transforms' data, the entropy
// image that picks a group of prefix codes for each block, the groups' code tables and the colour
// cache, and how the pixels are then decoded (one byte each for an alpha plane coded as palette
// indexes with single-symbol red, blue and alpha codes, four otherwise). Only the header is read
// (its sub-images decoded for their lengths and the entropy image's groups), not the pixels.
//
// libwebp gives every group of codes in use room for the largest tables its alphabets may need,
// 12 to 20 KB whatever the codes are, and the format lets a stream name up to 65,536 of them: a
// few hundred KB of stream could make it hold over a GB. Encoders make far fewer (libwebp's at most
// 2,600, one for each block of its histogram image at most), so a stream using more than
// webp_lossless_group_limit is refused before its codes are read.

#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>

namespace ovla::system {

// The most groups of prefix codes a stream may use.
inline constexpr std::uint32_t webp_lossless_group_limit = 4096;

struct WebpLosslessHeader {
  // The width of the coded pixels: the picture's, or fewer where a small palette packs two, four
  // or eight pixels into one.
  std::uint32_t coded_width = 0;
  // Whether libwebp decodes an alpha plane of this stream into one byte a pixel rather than four.
  bool alpha_in_bytes = false;
  // The groups of prefix codes in use, which libwebp keeps tables for.
  std::uint32_t groups = 1;
  // What the header's data holds in the decoder, kept while the pixels decode: the transforms'
  // data, the entropy image, the groups and their code tables, the colour cache.
  std::uint64_t kept = 0;
  // The most held besides, for a while, reading it: a sub-image's codes, the table of groups in use.
  std::uint64_t passing = 0;
};

enum class WebpLosslessFault : std::uint8_t {
  Invalid,        // libwebp refuses it
  Truncated,      // the header runs on past the bytes given
  TooManyGroups,  // it uses more than webp_lossless_group_limit groups of codes
};

// Reads the stream's bytes from `at` into `into`: how many it read, fewer only where the stream
// ends.
using WebpLosslessRead = std::function<std::size_t(std::uint64_t at, std::span<std::uint8_t> into)>;

// Reads the header of the stream (after the five-byte signature and size of a lossless picture, or
// the one-byte header of an alpha chunk) for a picture of `width` x `height` pixels, through `read`,
// a window of its bytes at a time.
std::expected<WebpLosslessHeader, WebpLosslessFault> webp_lossless_header(const WebpLosslessRead& read,
                                                                          std::uint32_t width, std::uint32_t height);
// The same, of the stream `bits`.
std::expected<WebpLosslessHeader, WebpLosslessFault> webp_lossless_header(std::span<const std::uint8_t> bits,
                                                                          std::uint32_t width, std::uint32_t height);

}  // namespace ovla::system
