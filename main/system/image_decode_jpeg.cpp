// JPEG, by libjpeg, scaled down by its decoder where the picture is larger than asked for.

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
// jpeglib.h needs the C standard types declared first.
#include <cstdio>
#include <jpeglib.h>

#include "main/system/image_decode_formats.hpp"

namespace ovla::system::image_detail {
namespace {

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the step
// that was running. Each step below keeps only plain data in its frame, so the jump skips no
// destructor.
struct JpegSession {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool created = false;

  JpegSession() {
    info.err = jpeg_std_error(&errors);
    info.client_data = this;  // kept by jpeg_create_decompress
    errors.error_exit = [](j_common_ptr common) {
      auto* session = reinterpret_cast<JpegSession*>(common->client_data);
      (*common->err->format_message)(common, session->message);
      std::longjmp(session->jump, 1);
    };
    errors.emit_message = [](j_common_ptr, int) {};  // warnings (corrupt data) are not reported
  }
  JpegSession(const JpegSession&) = delete;
  JpegSession& operator=(const JpegSession&) = delete;
  ~JpegSession() {
    if (created) jpeg_destroy_decompress(&info);
  }

  std::string failure() const { return message[0] ? message : "invalid JPEG image"; }
};

// Progressive pictures keep every coefficient in memory; past this libjpeg fails instead.
constexpr long jpeg_memory_limit = 96L << 20;
// The widest JPEG libjpeg decodes.
constexpr std::uint64_t jpeg_largest_side = 65500;

bool jpeg_read_header_step(JpegSession& s, std::string_view bytes) {
  if (setjmp(s.jump)) return false;
  jpeg_create_decompress(&s.info);
  s.created = true;
  s.info.mem->max_memory_to_use = jpeg_memory_limit;
  jpeg_mem_src(&s.info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&s.info, TRUE);
  return true;
}

bool jpeg_start_step(JpegSession& s, unsigned denominator) {
  if (setjmp(s.jump)) return false;
  s.info.scale_num = 1;
  s.info.scale_denom = denominator;
  s.info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&s.info);
  return true;
}

bool jpeg_rows_step(JpegSession& s, std::uint8_t* pixels, std::size_t stride) {
  if (setjmp(s.jump)) return false;
  while (s.info.output_scanline < s.info.output_height) {
    JSAMPROW row = pixels + std::size_t(s.info.output_scanline) * stride;
    jpeg_read_scanlines(&s.info, &row, 1);
  }
  jpeg_finish_decompress(&s.info);
  return true;
}

// What libjpeg holds decoding a picture `width` pixels wide in `components` components to
// `out_pixels` RGBA pixels: every coefficient when the picture comes in several scans
// (progressive, or a component a scan), which libjpeg keeps within `coefficient_limit`; a few rows
// of blocks of each component and of the output; and the output.
std::uint64_t jpeg_memory(std::uint64_t width, std::uint64_t height, std::uint64_t components, bool several_scans,
                          std::uint64_t out_pixels, std::uint64_t coefficient_limit = jpeg_memory_limit) {
  const std::uint64_t coefficients =
      several_scans ? std::min<std::uint64_t>(coefficient_limit, 2 * components * (width + 16) * (height + 16)) : 0;
  const std::uint64_t rows = 64 * (width + 16) * (components + 4);
  return coefficients + rows + 4 * out_pixels + decoder_tables;
}

// Whether the picture comes in several scans (progressive, or a component a scan), whose
// coefficients libjpeg keeps.
bool jpeg_several_scans(const jpeg_decompress_struct& info) {
  return info.progressive_mode || info.comps_in_scan < info.num_components;
}

struct JpegPlan {
  unsigned denominator = 1;  // the picture is decoded at 1/denominator of its size
  std::uint64_t memory = 0;
};

std::expected<JpegPlan, std::string> jpeg_plan(const jpeg_decompress_struct& info, std::uint64_t file_bytes,
                                               const Limits& limits) {
  const std::uint64_t w = info.image_width, h = info.image_height;
  if (auto problem = size_problem(ImageFormat::Jpeg, file_bytes, w, h, limits, true)) return std::unexpected(*problem);
  // The largest of full, 1/2, 1/4 and 1/8 size that fits the limit.
  unsigned denominator = 1;
  const auto scaled = [&](unsigned d) { return ((w + d - 1) / d) * ((h + d - 1) / d); };
  while (scaled(denominator) > limits.max_pixels && denominator < 8) denominator *= 2;
  if (scaled(denominator) > limits.max_pixels) return std::unexpected(too_many_pixels(limits.max_pixels, w, h));
  return JpegPlan{denominator,
                  jpeg_memory(w, h, std::uint64_t(info.num_components), jpeg_several_scans(info), scaled(denominator))};
}

}  // namespace

std::expected<RgbaImage, std::string> decode_jpeg(std::string_view bytes, const Limits& limits) {
  JpegSession s;
  if (!jpeg_read_header_step(s, bytes)) return std::unexpected(s.failure());
  const auto plan = jpeg_plan(s.info, bytes.size(), limits);
  if (!plan) return std::unexpected(plan.error());
  if (auto problem = memory_problem(bytes.size(), plan->memory, limits)) return std::unexpected(*problem);
  if (!jpeg_start_step(s, plan->denominator)) return std::unexpected(s.failure());
  if (s.info.output_components != 4) return std::unexpected("invalid JPEG image");
  RgbaImage image{s.info.output_width, s.info.output_height,
                  Pixels(std::size_t(s.info.output_width) * s.info.output_height * 4)};
  if (!jpeg_rows_step(s, image.pixels.data(), std::size_t(image.width) * 4)) return std::unexpected(s.failure());
  return image;
}

std::expected<std::uint64_t, std::string> jpeg_file_memory(std::string_view head, std::uint64_t file_bytes,
                                                           const Limits& limits) {
  JpegSession s;
  if (!jpeg_read_header_step(s, head)) {
    if (head.size() >= file_bytes) return std::unexpected(s.failure());
    // The header lies past the bytes read: the most pixels a file of its size may claim, shown.
    const std::uint64_t shown = std::min(image_pixel_budget(ImageFormat::Jpeg, file_bytes), limits.max_pixels);
    return jpeg_memory(jpeg_largest_side, jpeg_largest_side, 4, true, shown);
  }
  const auto plan = jpeg_plan(s.info, file_bytes, limits);
  if (!plan) return std::unexpected(plan.error());
  return plan->memory;
}

std::optional<std::uint64_t> jpeg_stream_memory(std::string_view head) {
  JpegSession s;
  if (!jpeg_read_header_step(s, head)) return std::nullopt;
  return jpeg_memory(s.info.image_width, s.info.image_height, std::uint64_t(s.info.num_components),
                     jpeg_several_scans(s.info), 0, UINT64_MAX);
}

}  // namespace ovla::system::image_detail
