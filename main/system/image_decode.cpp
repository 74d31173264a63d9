#include "main/system/image_decode.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <utility>

namespace ovla::system {
namespace {

// What the decoder of PNG and GIF (stb_image) may hold at once while it decodes one picture, and
// what it holds. stb_image sizes its buffers from numbers inside the file (a chunk's length, the
// inflated data) before it has read what they describe, so every block it asks for is counted
// against this budget and refused beyond it: the decode then fails instead of allocating.
struct StbBudget {
  std::size_t limit = 0;
  std::size_t live = 0;
  bool refused = false;
};
thread_local StbBudget* stb_budget = nullptr;

// Each block carries its size before it, so that a free can give it back to the budget.
struct alignas(std::max_align_t) StbBlock {
  std::size_t size;
};

void* stb_malloc(std::size_t size) {
  StbBudget* budget = stb_budget;
  if (budget == nullptr || size > budget->limit - budget->live) {
    if (budget) budget->refused = true;
    return nullptr;
  }
  auto* block = static_cast<StbBlock*>(::operator new(sizeof(StbBlock) + size, std::nothrow));
  if (block == nullptr) return nullptr;
  block->size = size;
  budget->live += size;
  return block + 1;
}

void stb_free(void* p) {
  if (p == nullptr) return;
  StbBlock* block = static_cast<StbBlock*>(p) - 1;
  if (stb_budget) stb_budget->live -= block->size;
  ::operator delete(block);
}

// A new block before the old one is given back, as realloc may need: both count meanwhile.
void* stb_realloc(void* p, std::size_t size) {
  void* grown = stb_malloc(size);
  if (grown == nullptr || p == nullptr) return grown;
  std::memcpy(grown, p, std::min(size, (static_cast<StbBlock*>(p) - 1)->size));
  stb_free(p);
  return grown;
}

}  // namespace
}  // namespace ovla::system

// stb_image's decoders of PNG and GIF, compiled here (its names local to this file) so that their
// allocations go through the budget above.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_MALLOC(size) ::ovla::system::stb_malloc(size)
#define STBI_REALLOC(p, size) ::ovla::system::stb_realloc(p, size)
#define STBI_FREE(p) ::ovla::system::stb_free(p)
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>

// jpeglib.h needs the C standard types declared first.
#include <cstdio>
#include <jpeglib.h>

namespace ovla::system {

namespace {

std::string too_many_pixels(std::uint64_t limit, std::uint64_t w, std::uint64_t h) {
  return "the image is over " + std::to_string(limit) + " pixels (" + std::to_string(w) + "x" + std::to_string(h) + ")";
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Unknown: break;
  }
  return "known";
}

// What a decode may produce: `max_pixels` decoded pixels; with `scale`, JPEG and WebP pictures
// larger than that are decoded scaled down instead of refused.
struct Limits {
  std::uint64_t max_pixels = image_pixel_limit;
  bool scale = false;
};

// The checks on a header's size that every format shares: some pixels, no more than the bytes
// can hold, and (unless the decoder scales) no more than the limit.
std::optional<std::string> size_problem(ImageFormat format, std::uint64_t bytes, std::uint64_t w, std::uint64_t h,
                                        const Limits& limits, bool scalable) {
  if (w == 0 || h == 0) return too_many_pixels(limits.max_pixels, w, h);
  const std::uint64_t pixels = w * h;  // both at most 2^32 - 1
  if (!(scalable && limits.scale) && pixels > limits.max_pixels) return too_many_pixels(limits.max_pixels, w, h);
  const std::uint64_t budget = image_pixel_budget(format, bytes);
  if (pixels > budget) return too_many_pixels(budget, w, h);
  return std::nullopt;
}

// What stb_image may hold at once for a picture of `bytes` bytes and `pixels` pixels: the
// compressed data gathered from the file (at most its bytes, in a buffer that grows by doubling),
// the inflated rows and the pixels at up to 16-bit RGBA with the copies its conversions make (under
// 40 bytes a pixel in all), and its tables. More can only be asked for by sizes inside the file
// that its bytes don't back.
std::size_t stb_budget_for(std::uint64_t bytes, std::uint64_t pixels) {
  return std::size_t(2 * bytes + 40 * pixels + (std::uint64_t(1) << 20));
}

// The budget of the stb_image calls on this thread while it lives.
class StbBudgetScope {
 public:
  explicit StbBudgetScope(std::size_t limit) : budget_{limit, 0, false}, outer_(std::exchange(stb_budget, &budget_)) {}
  StbBudgetScope(const StbBudgetScope&) = delete;
  StbBudgetScope& operator=(const StbBudgetScope&) = delete;
  ~StbBudgetScope() { stb_budget = outer_; }

  // The decoder's failure: over the budget, or its own reason.
  std::string failure() const {
    if (budget_.refused) return "decoding the image would take over " + std::to_string(budget_.limit) + " bytes";
    return stbi_failure_reason() ? stbi_failure_reason() : "unreadable image";
  }

 private:
  StbBudget budget_;
  StbBudget* outer_;
};

std::expected<RgbaImage, std::string> decode_stb(ImageFormat format, std::string_view bytes, const Limits& limits) {
  if (bytes.size() > std::size_t(INT32_MAX)) return std::unexpected("the image is too large to decode");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int w = 0, h = 0, channels = 0;
  {
    StbBudgetScope header(stb_budget_for(bytes.size(), 0));
    if (!stbi_info_from_memory(data, int(bytes.size()), &w, &h, &channels)) return std::unexpected(header.failure());
  }
  if (auto problem = size_problem(format, bytes.size(), std::uint64_t(w), std::uint64_t(h), limits, false))
    return std::unexpected(*problem);
  StbBudgetScope budget(stb_budget_for(bytes.size(), std::uint64_t(w) * std::uint64_t(h)));
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, int(bytes.size()), &w, &h, &channels, 4),
                                                   stbi_image_free);
  if (!pixels) return std::unexpected(budget.failure());
  RgbaImage image{std::uint32_t(w), std::uint32_t(h), {}};
  image.pixels.assign(pixels.get(), pixels.get() + std::size_t(w) * std::size_t(h) * 4);
  return image;
}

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
};

// Progressive pictures keep every coefficient in memory; past this libjpeg fails instead.
constexpr long jpeg_memory_limit = 96L << 20;

bool jpeg_read_header_step(JpegSession& s, const unsigned char* data, unsigned long size) {
  if (setjmp(s.jump)) return false;
  jpeg_create_decompress(&s.info);
  s.created = true;
  s.info.mem->max_memory_to_use = jpeg_memory_limit;
  jpeg_mem_src(&s.info, data, size);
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

std::expected<RgbaImage, std::string> decode_jpeg(std::string_view bytes, const Limits& limits) {
  JpegSession s;
  const auto failed = [&] { return std::unexpected(std::string(s.message[0] ? s.message : "invalid JPEG image")); };
  if (!jpeg_read_header_step(s, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) return failed();
  const std::uint64_t w = s.info.image_width, h = s.info.image_height;
  if (auto problem = size_problem(ImageFormat::Jpeg, bytes.size(), w, h, limits, true))
    return std::unexpected(*problem);
  // The largest of full, 1/2, 1/4 and 1/8 size that fits the limit.
  unsigned denominator = 1;
  const auto scaled = [&](unsigned d) { return ((w + d - 1) / d) * ((h + d - 1) / d); };
  while (scaled(denominator) > limits.max_pixels && denominator < 8) denominator *= 2;
  if (scaled(denominator) > limits.max_pixels) return std::unexpected(too_many_pixels(limits.max_pixels, w, h));
  if (!jpeg_start_step(s, denominator)) return failed();
  if (s.info.output_components != 4) return std::unexpected("invalid JPEG image");
  RgbaImage image{s.info.output_width, s.info.output_height, {}};
  image.pixels.resize(std::size_t(image.width) * image.height * 4);
  if (!jpeg_rows_step(s, image.pixels.data(), std::size_t(image.width) * 4)) return failed();
  return image;
}

std::expected<RgbaImage, std::string> decode_webp(std::string_view bytes, const Limits& limits) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected("invalid WebP image");
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) return std::unexpected("invalid WebP image");
  const std::uint64_t w = std::uint64_t(config.input.width), h = std::uint64_t(config.input.height);
  if (auto problem = size_problem(ImageFormat::Webp, bytes.size(), w, h, limits, true))
    return std::unexpected(*problem);
  std::uint64_t out_w = w, out_h = h;
  if (w * h > limits.max_pixels) {
    // Scaled by the decoder, the aspect kept, to fit the limit.
    const double factor = std::sqrt(double(limits.max_pixels) / double(w * h));
    out_w = std::max<std::uint64_t>(1, std::uint64_t(double(w) * factor));
    out_h = std::max<std::uint64_t>(1, std::uint64_t(double(h) * factor));
    while (out_w * out_h > limits.max_pixels) (out_w > out_h ? out_w : out_h) -= 1;
    config.options.use_scaling = 1;
    config.options.scaled_width = int(out_w);
    config.options.scaled_height = int(out_h);
  }
  RgbaImage image{std::uint32_t(out_w), std::uint32_t(out_h), {}};
  image.pixels.resize(std::size_t(out_w) * out_h * 4);
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = int(out_w * 4);
  config.output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected("invalid WebP image");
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

std::expected<RgbaImage, std::string> decode_tiff(std::string_view bytes, const Limits& limits) {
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
  if (auto problem = size_problem(ImageFormat::Tiff, bytes.size(), w, h, limits, false))
    return std::unexpected(*problem);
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

std::uint64_t image_pixel_budget(ImageFormat format, std::uint64_t bytes) {
  constexpr std::uint64_t floor = 1'048'576;
  const std::uint64_t per_byte = format == ImageFormat::Jpeg ? 512 : 8'256;
  if (bytes > (std::uint64_t(1) << 40)) return UINT64_MAX;
  return std::max(floor, bytes * per_byte);
}

std::uint64_t display_pixel_budget(std::uint64_t bytes) {
  constexpr std::uint64_t floor = 4'194'304, per_byte = 128;
  if (bytes >= display_pixel_limit / per_byte) return display_pixel_limit;
  return std::max(floor, bytes * per_byte);
}

namespace {

std::expected<RgbaImage, std::string> decode(std::string_view bytes, const Limits& limits, ImageFormat only) {
  if (bytes.size() > image_file_limit) {
    return std::unexpected("the image is over " + std::to_string(image_file_limit) + " bytes");
  }
  const ImageFormat format = image_format_guess(bytes);
  if (only != ImageFormat::Unknown && format != only)
    return std::unexpected("the content isn't a " + std::string(format_name(only)) + " image");
  switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Gif: return decode_stb(format, bytes, limits);
    case ImageFormat::Jpeg: return decode_jpeg(bytes, limits);
    case ImageFormat::Webp: return decode_webp(bytes, limits);
    case ImageFormat::Tiff: return decode_tiff(bytes, limits);
    case ImageFormat::Unknown: break;
  }
  return std::unexpected("unknown image format");
}

}  // namespace

std::expected<RgbaImage, std::string> image_decode(std::string_view bytes) {
  return decode(bytes, Limits{image_pixel_limit, false}, ImageFormat::Unknown);
}

std::expected<RgbaImage, std::string> image_decode_scaled(std::string_view bytes, std::uint64_t max_pixels,
                                                          ImageFormat only) {
  return decode(bytes, Limits{std::min(max_pixels, image_pixel_limit), true}, only);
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
  // The format is the content's: a name says nothing reliable about what a file holds.
  return image_decode_scaled(bytes, display_pixel_budget(bytes.size()));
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
