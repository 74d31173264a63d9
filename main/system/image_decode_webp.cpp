// WebP, by libwebp, scaled down by its decoder where the picture is larger than asked for. What it
// holds follows its chunks and the headers of its lossless streams (webp_lossless.hpp).

#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main/system/image_decode_formats.hpp"
#include "main/system/webp_lossless.hpp"

namespace ovla::system::image_detail {
namespace {

// How far into a lossless stream its header is read, a window at a time. Encoders write headers of
// a few hundred KB at most (libwebp, about 250 KB for a 2048 x 2048 picture whose 16 x 16 blocks
// each have colours of their own, in 1,024 groups of codes); the codes of webp_lossless_group_limit
// groups take under 12 MB, each code's every length written in full at the largest colour cache.
// A stream whose header runs on past this is refused.
constexpr std::uint64_t webp_header_bytes = 16 * mib;

// Where a chunk's data lies in the file: `size` bytes from `at`, fewer than the chunk names where the
// file ends first.
struct WebpStream {
  std::uint64_t at = 0;
  std::uint64_t size = 0;

  // The data after its first `count` bytes.
  WebpStream after(std::uint64_t count) const {
    count = std::min(count, size);
    return WebpStream{at + count, size - count};
  }
};

// The chunks of a WebP file that decide what libwebp holds, found as libwebp finds them: the
// picture's own (lossy or lossless), and before it, in the extended layout, the last alpha chunk.
// None when libwebp would find no picture.
struct WebpChunks {
  bool lossless = false;
  WebpStream image;
  std::optional<WebpStream> alpha;
};

std::optional<WebpChunks> webp_chunks(const FileSource& source) {
  // The chunks' headers, read through a window of the file.
  std::string window;
  std::uint64_t window_at = 0;
  const auto header_at = [&](std::uint64_t at) -> std::string_view {
    if (at < window_at || at + 8 > window_at + window.size()) {
      window = source.read_at(at, 64 * 1024);
      window_at = at;
    }
    return std::string_view(window).substr(std::size_t(at - window_at), 8);
  };
  const auto size_of = [](std::string_view header) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) size |= std::uint64_t(std::uint8_t(header[4 + i])) << (8 * i);
    return size;
  };
  const auto stream_at = [&](std::uint64_t at, std::uint64_t size) {
    return WebpStream{at + 8, std::min(size, source.size() - (at + 8))};
  };
  std::uint64_t at = 12;
  const bool extended = header_at(at).size() == 8 && header_at(at).starts_with("VP8X");
  if (extended) at += 8 + 10;
  WebpChunks chunks;
  while (at + 8 <= source.size()) {
    const std::string_view header = header_at(at);
    const std::uint64_t size = size_of(header);
    if (header.starts_with("VP8 ") || header.starts_with("VP8L")) {
      chunks.lossless = header.starts_with("VP8L");
      chunks.image = stream_at(at, size);
      return chunks;
    }
    if (!extended || size + 8 > source.size() - at) return std::nullopt;
    if (header.starts_with("ALPH")) chunks.alpha = stream_at(at, size);
    at += 8 + size + size % 2;
  }
  return std::nullopt;
}

// What libwebp holds decoding a lossless stream's pixels, `coded_width` of them a row (a small
// palette packs several into one): all of them at once, four bytes each, and 17 rows more.
std::uint64_t webp_lossless_pixels(std::uint64_t width, std::uint64_t coded_width, std::uint64_t height) {
  return 4 * (coded_width * height + 17 * width);
}

// What libwebp holds decoding a `width` x `height` picture to `out_pixels` RGBA pixels, besides the
// pixels of lossless streams: rows of the lossy decoder's macroblocks and of the scaler, a lossy
// picture's alpha plane (twice: libwebp keeps room for it it doesn't use), and the output.
std::uint64_t webp_frame_memory(std::uint64_t width, std::uint64_t height, bool alpha, std::uint64_t out_pixels) {
  return 256 * (width + 16) + (alpha ? 2 * width * height : 0) + 4 * out_pixels + decoder_tables;
}

struct WebpPlan {
  std::uint64_t width = 0;  // decoded to
  std::uint64_t height = 0;
  std::uint64_t memory = 0;
};

// What decoding a lossless stream (a picture, or an alpha plane at `alpha`) in `source` holds for its
// header and pixels, the header read from the file up to webp_header_bytes. Refused: a stream using
// more groups of codes than encoders make, a header longer than that, and a stream whose pixels
// libwebp decodes at four bytes each over the pixel limit of pictures decoded whole.
std::expected<std::uint64_t, std::string> webp_lossless_memory(const FileSource& source, WebpStream stream,
                                                               std::uint64_t width, std::uint64_t height, bool alpha) {
  const std::uint64_t readable = std::min(stream.size, webp_header_bytes);
  const WebpLosslessRead read = [&](std::uint64_t at, std::span<std::uint8_t> into) -> std::size_t {
    if (at >= readable) return 0;
    return source.read_at(stream.at + at, into.data(),
                          std::size_t(std::min<std::uint64_t>(into.size(), readable - at)));
  };
  const auto header = webp_lossless_header(read, std::uint32_t(width), std::uint32_t(height));
  if (!header) {
    switch (header.error()) {
      case WebpLosslessFault::TooManyGroups:
        return std::unexpected("the WebP image uses more than " + std::to_string(webp_lossless_group_limit) +
                               " groups of codes");
      case WebpLosslessFault::Truncated:
        if (stream.size > readable) return std::unexpected("the WebP image's header is too long");
        break;
      case WebpLosslessFault::Invalid: break;
    }
    return std::unexpected("invalid WebP image");
  }
  if (!(alpha && header->alpha_in_bytes) && width * height > image_pixel_limit)
    return std::unexpected(too_many_pixels(image_pixel_limit, width, height));
  const std::uint64_t pixels = alpha && header->alpha_in_bytes
                                   ? std::uint64_t(header->coded_width) * height
                                   : webp_lossless_pixels(width, header->coded_width, height);
  return header->kept + header->passing + pixels;
}

// What decoding the WebP file in `source` holds, beside the file: the plan of its output and the
// memory, from its features and the headers of its streams.
std::expected<WebpPlan, std::string> webp_plan(const WebPBitstreamFeatures& features, const FileSource& source,
                                               const Limits& limits) {
  const std::uint64_t w = std::uint64_t(features.width), h = std::uint64_t(features.height);
  if (auto problem = size_problem(ImageFormat::Webp, source.size(), w, h, limits, true))
    return std::unexpected(*problem);
  std::uint64_t out_w = w, out_h = h;
  if (w * h > limits.max_pixels) {
    // Scaled by the decoder, the aspect kept, to fit the limit.
    const double factor = std::sqrt(double(limits.max_pixels) / double(w * h));
    out_w = std::max<std::uint64_t>(1, std::uint64_t(double(w) * factor));
    out_h = std::max<std::uint64_t>(1, std::uint64_t(double(h) * factor));
    while (out_w * out_h > limits.max_pixels) (out_w > out_h ? out_w : out_h) -= 1;
  }
  const auto chunks = webp_chunks(source);
  if (!chunks) return std::unexpected("invalid WebP image");
  // An alpha chunk's first byte says how its plane is coded: 1 is a lossless stream.
  const bool coded_alpha = !chunks->lossless && chunks->alpha && chunks->alpha->size > 0 &&
                           (source.read_at(chunks->alpha->at, 1)[0] & 3) == 1;
  std::uint64_t streams = 0;
  if (chunks->lossless || coded_alpha) {
    // A lossless picture's stream starts with its signature and size; an alpha chunk's, a byte of
    // its own.
    const WebpStream stream = chunks->lossless ? chunks->image.after(5) : chunks->alpha->after(1);
    const auto memory = webp_lossless_memory(source, stream, w, h, !chunks->lossless);
    if (!memory) return std::unexpected(memory.error());
    streams = *memory;
  }
  const bool alpha_plane = !chunks->lossless && chunks->alpha.has_value();
  return WebpPlan{out_w, out_h, streams + webp_frame_memory(w, h, alpha_plane, out_w * out_h)};
}

}  // namespace

std::expected<RgbaImage, std::string> decode_webp(std::string_view bytes, const Limits& limits) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected("invalid WebP image");
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) return std::unexpected("invalid WebP image");
  const auto plan = webp_plan(config.input, FileSource(bytes), limits);
  if (!plan) return std::unexpected(plan.error());
  if (auto problem = memory_problem(bytes.size(), plan->memory, limits)) return std::unexpected(*problem);
  if (plan->width != std::uint64_t(config.input.width) || plan->height != std::uint64_t(config.input.height)) {
    config.options.use_scaling = 1;
    config.options.scaled_width = int(plan->width);
    config.options.scaled_height = int(plan->height);
  }
  RgbaImage image{std::uint32_t(plan->width), std::uint32_t(plan->height), Pixels(plan->width * plan->height * 4)};
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = int(plan->width * 4);
  config.output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected("invalid WebP image");
  return image;
}

std::expected<std::uint64_t, std::string> webp_file_memory(const FileSource& source, std::string_view head,
                                                           const Limits& limits) {
  // libwebp finds a picture's size in its first bytes (an extended file's in its first 30).
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), &features) != VP8_STATUS_OK)
    return std::unexpected("invalid WebP image");
  const auto plan = webp_plan(features, source, limits);
  if (!plan) return std::unexpected(plan.error());
  return plan->memory;
}

}  // namespace ovla::system::image_detail
