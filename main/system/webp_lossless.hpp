#pragma once
// The header of a WebP lossless stream (a lossless picture, or a lossy picture's alpha plane), read
// the way libwebp (1.2) reads it, for what its decoder will hold: the transforms' data, the entropy
// image that picks a group of prefix codes for each block, the groups' code tables and the colour
// cache, and how the pixels are then decoded (one byte each for an alpha plane coded as palette
// indexes with single-symbol red, blue and alpha codes, four otherwise). Only the header is read
// (its sub-images decoded for their lengths and the entropy image's groups), not the pixels.

#include <cstdint>
#include <expected>
#include <span>

namespace ovla::system {

struct WebpLosslessHeader {
  // The width of the coded pixels: the picture's, or fewer where a small palette packs two, four
  // or eight pixels into one.
  std::uint32_t coded_width = 0;
  // Whether libwebp decodes an alpha plane of this stream into one byte a pixel rather than four.
  bool alpha_in_bytes = false;
  // What the header's data holds in the decoder, kept while the pixels decode: the transforms'
  // data, the entropy image, the groups and their code tables, the colour cache.
  std::uint64_t kept = 0;
  // The most held besides, for a while, reading it: a sub-image's codes, the table of groups in use.
  std::uint64_t passing = 0;
  // False when the bytes end among the groups' codes: their tables are then counted at the most
  // they may take, and the alpha plane at four bytes a pixel.
  bool codes_read = true;
};

enum class WebpLosslessFault : std::uint8_t {
  Invalid,    // libwebp refuses it
  Truncated,  // the header runs on past the bytes given
};

// Reads the header of the stream whose bits start at `bits` (after the five-byte signature and size
// of a lossless picture, or the one-byte header of an alpha chunk) for a picture of `width` x
// `height` pixels.
std::expected<WebpLosslessHeader, WebpLosslessFault> webp_lossless_header(std::span<const std::uint8_t> bits,
                                                                          std::uint32_t width, std::uint32_t height);

}  // namespace ovla::system
