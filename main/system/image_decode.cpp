#include "main/system/image_decode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "main/system/webp_lossless.hpp"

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

// A block and the size before it, as counted.
std::size_t stb_counted(std::size_t size) { return sizeof(StbBlock) + size; }

void* stb_malloc(std::size_t size) {
  StbBudget* budget = stb_budget;
  const std::size_t room = budget ? budget->limit - budget->live : 0;
  if (budget == nullptr || room < sizeof(StbBlock) || size > room - sizeof(StbBlock)) {
    if (budget) budget->refused = true;
    return nullptr;
  }
  auto* block = static_cast<StbBlock*>(::operator new(stb_counted(size), std::nothrow));
  if (block == nullptr) return nullptr;
  block->size = size;
  budget->live += stb_counted(size);
  return block + 1;
}

void stb_free(void* p) {
  if (p == nullptr) return;
  StbBlock* block = static_cast<StbBlock*>(p) - 1;
  if (stb_budget) stb_budget->live -= stb_counted(block->size);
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

// A block stb_image made that its caller now owns (the decoded pixels, handed over): freed outside
// any budget, whatever decode runs on the thread by then.
void stb_release(void* p) { ::operator delete(static_cast<StbBlock*>(p) - 1); }

}  // namespace
}  // namespace ovla::system

// stb_image's decoders of PNG and GIF, compiled here (its names local to this file) so that their
// allocations go through the budget above. What they hold at once is measured below from the
// header, from how this version of stb_image decodes (v2.27).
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

void free_array(void* block) { delete[] static_cast<std::uint8_t*>(block); }

}  // namespace

Pixels::Pixels(std::size_t size) : block_(new std::uint8_t[size](), Release{free_array}), size_(size) {}

Pixels::Pixels(std::span<const std::uint8_t> bytes)
    : block_(new std::uint8_t[bytes.size()], Release{free_array}), size_(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), block_.get());
}

Pixels::Pixels(std::uint8_t* block, std::size_t size, void (*release)(void*))
    : block_(block, Release{release}), size_(size) {}

Pixels& Pixels::operator=(const Pixels& other) {
  if (this != &other) *this = Pixels(other);
  return *this;
}

Pixels::Pixels(Pixels&& other) noexcept : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}

Pixels& Pixels::operator=(Pixels&& other) noexcept {
  block_ = std::move(other.block_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

bool Pixels::operator==(const Pixels& other) const {
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

namespace {

constexpr std::uint64_t mib = std::uint64_t(1) << 20;

// What a decoder holds beside what the picture's size makes it hold: its state and tables
// (libjpeg's Huffman tables, libtiff's directory). stb_image's is its GIF state (35 KB): its
// memory is counted and enforced, so its measure keeps less to spare.
constexpr std::uint64_t decoder_tables = mib;
constexpr std::uint64_t stb_tables = 64 * 1024;
constexpr std::uint64_t stb_beside = 4 * 1024;

// How much of a file is read to measure its decode: enough for the header of nearly every picture
// (a photo's JPEG header follows its metadata, usually tens of KB).
constexpr std::size_t head_bytes = 256 * 1024;

std::string too_many_pixels(std::uint64_t limit, std::uint64_t w, std::uint64_t h) {
  return "the image is over " + std::to_string(limit) + " pixels (" + std::to_string(w) + "x" + std::to_string(h) + ")";
}

std::string over_memory(std::uint64_t limit) {
  return "decoding the image would take over " + std::to_string(limit) + " bytes";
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

// What a decode may produce and hold: `max_pixels` decoded pixels (with `scale`, JPEG and WebP
// pictures larger than that are decoded scaled down instead of refused), and `memory` bytes at
// once, the file's bytes included.
struct Limits {
  std::uint64_t max_pixels = image_pixel_limit;
  bool scale = false;
  std::uint64_t memory = UINT64_MAX;
};

// The limits of a file of `bytes` bytes decoded for the screen.
Limits display_limits(std::uint64_t bytes, std::uint64_t memory) {
  return Limits{std::min(display_pixel_budget(bytes), image_pixel_limit), true, memory};
}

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

// A decode's memory checked against its limit: the file's bytes and what the decoder holds.
std::optional<std::string> memory_problem(std::uint64_t bytes, std::uint64_t memory, const Limits& limits) {
  if (bytes + memory > limits.memory) return over_memory(limits.memory);
  return std::nullopt;
}

// The budget of the stb_image calls on this thread while it lives.
class StbBudgetScope {
 public:
  explicit StbBudgetScope(std::uint64_t limit)
      : budget_{std::size_t(std::min<std::uint64_t>(limit, SIZE_MAX)), 0, false},
        outer_(std::exchange(stb_budget, &budget_)) {}
  StbBudgetScope(const StbBudgetScope&) = delete;
  StbBudgetScope& operator=(const StbBudgetScope&) = delete;
  ~StbBudgetScope() { stb_budget = outer_; }

  // The decoder's failure: over the budget, or its own reason.
  std::string failure() const {
    if (budget_.refused) return over_memory(budget_.limit);
    return stbi_failure_reason() ? stbi_failure_reason() : "unreadable image";
  }

 private:
  StbBudget budget_;
  StbBudget* outer_;
};

// ---------------------------------------------------------------------------------------------
// PNG and GIF (stb_image).

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | std::uint8_t(bytes[at + i]);
  return value;
}

// A PNG's chunks as stb_image reads them after the signature: a length, a type, the data and a
// CRC each. `visit(type, length, data)` sees each chunk (its data cut short where the bytes end)
// until it returns false or the bytes end.
template <typename Visit>
void png_chunks(std::string_view bytes, Visit visit) {
  std::size_t at = 8;
  while (at <= bytes.size() && bytes.size() - at >= 8) {
    const std::uint32_t length = big_endian_32(bytes, at);
    if (!visit(bytes.substr(at + 4, 4), length, bytes.substr(at + 8, length))) return;
    if (std::uint64_t(length) + 12 > bytes.size() - at) return;
    at += 12 + std::size_t(length);
  }
}

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t depth = 0;
  std::uint8_t colour = 0;
  bool interlaced = false;
};

// Samples a pixel of each colour type has in the data (a palette index is one); 0 for none.
std::uint64_t png_samples(std::uint8_t colour) {
  switch (colour) {
    case 0: return 1;  // grey
    case 2: return 3;  // RGB
    case 3: return 1;  // palette
    case 4: return 2;  // grey and alpha
    case 6: return 4;  // RGBA
    default: return 0;
  }
}

// The header (IHDR), which stb_image takes as the first chunk after Apple's CgBI ones, when it
// is one stb_image decodes.
std::optional<PngHeader> png_header(std::string_view bytes) {
  std::optional<PngHeader> header;
  png_chunks(bytes, [&](std::string_view type, std::uint32_t length, std::string_view data) {
    if (type == "CgBI") return true;
    if (type != "IHDR" || length != 13 || data.size() != 13) return false;
    const PngHeader read{big_endian_32(data, 0), big_endian_32(data, 4), std::uint8_t(data[8]), std::uint8_t(data[9]),
                         data[12] == 1};
    const bool depth_known = std::has_single_bit(unsigned{read.depth}) && read.depth <= 16;
    const bool methods_known = data[10] == 0 && data[11] == 0 && std::uint8_t(data[12]) <= 1;
    if (depth_known && methods_known && png_samples(read.colour) > 0 && !(read.colour == 3 && read.depth == 16))
      header = read;
    return false;
  });
  return header;
}

// stb_image copies a first data chunk that is empty into the buffer it gathers the data in before
// it has made one (a null pointer, undefined even for no bytes). Empty ones after it are harmless.
bool png_first_data_chunk_empty(std::string_view bytes) {
  bool empty = false;
  png_chunks(bytes, [&](std::string_view type, std::uint32_t length, std::string_view) {
    if (type == "IDAT") empty = length == 0;
    return type != "IDAT" && type != "IEND";
  });
  return empty;
}

// The bytes of an interlaced picture's rows, pass by pass, each row with its filter byte.
std::uint64_t adam7_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t bits_per_pixel) {
  constexpr std::uint64_t x_origin[] = {0, 4, 0, 2, 0, 1, 0}, y_origin[] = {0, 0, 4, 0, 2, 0, 1};
  constexpr std::uint64_t x_step[] = {8, 8, 4, 4, 2, 2, 1}, y_step[] = {8, 8, 8, 4, 4, 2, 2};
  std::uint64_t total = 0;
  for (std::size_t pass = 0; pass < 7; ++pass) {
    const std::uint64_t w = (width + x_step[pass] - 1 - x_origin[pass]) / x_step[pass];
    const std::uint64_t h = (height + y_step[pass] - 1 - y_origin[pass]) / y_step[pass];
    if (w > 0 && h > 0) total += ((bits_per_pixel * w + 7) / 8 + 1) * h;
  }
  return total;
}

// The most stb_image holds at once decoding a PNG of `file_bytes` bytes with this header into
// RGBA, step by step as it goes:
// - the data chunks gathered into one buffer that doubles as it grows (under twice the file, with
//   the old buffer beside the new one while it grows);
// - the data inflated into a buffer the size of the rows, which doubles when the data is longer
//   (an interlaced picture's is: each pass's rows have their own filter bytes), and may double
//   once more: some encoders write bytes after the image data, which stb_image reads past (the
//   old buffer beside the new one while it grows);
// - the pixels made from the rows, in the samples of the file plus an alpha one (for RGB, or a
//   transparent colour), 16 bits a sample at that depth (interlaced, each pass beside them);
// - a palette's indexes expanded to RGBA, then the pixels converted to RGBA and 16-bit samples to
//   8, each new buffer beside the old.
// A file whose data needs more than this does not hold together, and is refused.
std::uint64_t png_memory(const PngHeader& header, std::uint64_t file_bytes) {
  const std::uint64_t w = header.width, h = header.height, pixels = w * h, depth = header.depth;
  const std::uint64_t samples = png_samples(header.colour);
  const bool palette = header.colour == 3;
  const std::uint64_t sample_bytes = depth == 16 ? 2 : 1;
  const std::uint64_t made = pixels * (palette ? 1 : std::min<std::uint64_t>(samples + 1, 4)) * sample_bytes;

  const std::uint64_t gathered = 2 * file_bytes + 4096;
  const std::uint64_t gathering = gathered + file_bytes;
  const std::uint64_t guessed = (w * depth + 7) / 8 * h * samples + h;
  const std::uint64_t rows = header.interlaced ? adam7_bytes(w, h, samples * depth) : guessed;
  std::uint64_t inflated = guessed;
  while (inflated < rows) inflated *= 2;
  inflated *= 2;  // data running on past the rows
  const std::uint64_t inflating = gathered + inflated + inflated / 2;
  const std::uint64_t making = inflated + made * (header.interlaced ? 2 : 1);
  const std::uint64_t expanding = palette ? inflated + made + 4 * pixels : 0;
  const std::uint64_t converting = made + 4 * pixels * sample_bytes;
  const std::uint64_t narrowing = sample_bytes == 2 ? 8 * pixels + 4 * pixels : 0;
  return std::max({gathering, inflating, making, expanding, converting, narrowing}) + stb_tables;
}

// A GIF's first frame: the RGBA pixels, the background beside them and a byte a pixel of history.
std::uint64_t gif_memory(std::uint64_t w, std::uint64_t h) { return 9 * w * h + stb_tables; }

struct StbHeader {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::optional<PngHeader> png;
};

std::expected<StbHeader, std::string> stb_header(ImageFormat format, std::string_view bytes) {
  if (bytes.size() > std::size_t(INT32_MAX)) return std::unexpected("the image is too large to decode");
  if (format == ImageFormat::Png) {
    const auto header = png_header(bytes);
    if (!header) return std::unexpected("invalid PNG image");
    return StbHeader{header->width, header->height, header};
  }
  int w = 0, h = 0, channels = 0;
  StbBudgetScope budget(stb_tables);
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &channels))
    return std::unexpected(budget.failure());
  return StbHeader{std::uint64_t(w), std::uint64_t(h), std::nullopt};
}

// What the decoder holds at its peak for the header, or why the header is refused.
std::expected<std::uint64_t, std::string> stb_plan(ImageFormat format, const StbHeader& header,
                                                   std::uint64_t file_bytes, const Limits& limits) {
  if (auto problem = size_problem(format, file_bytes, header.width, header.height, limits, false))
    return std::unexpected(*problem);
  return header.png ? png_memory(*header.png, file_bytes) : gif_memory(header.width, header.height);
}

std::expected<RgbaImage, std::string> decode_stb(ImageFormat format, std::string_view bytes, const Limits& limits) {
  const auto header = stb_header(format, bytes);
  if (!header) return std::unexpected(header.error());
  const auto memory = stb_plan(format, *header, bytes.size(), limits);
  if (!memory) return std::unexpected(memory.error());
  if (auto problem = memory_problem(bytes.size(), *memory, limits)) return std::unexpected(*problem);
  if (format == ImageFormat::Png && png_first_data_chunk_empty(bytes))
    return std::unexpected("the PNG image's first data chunk is empty");
  // What else the decode holds beside stb_image (the file's name, the result's record) comes out of
  // its tables' share.
  StbBudgetScope budget(*memory - stb_beside);
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) return std::unexpected(budget.failure());
  // stb_image's block of w * h RGBA pixels becomes the picture's.
  return RgbaImage{std::uint32_t(w), std::uint32_t(h),
                   Pixels(pixels, std::size_t(w) * std::size_t(h) * 4, stb_release)};
}

// ---------------------------------------------------------------------------------------------
// JPEG (libjpeg).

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
std::uint64_t jpeg_memory(std::uint64_t width, std::uint64_t height, std::uint64_t components, bool whole,
                          std::uint64_t out_pixels, std::uint64_t coefficient_limit = jpeg_memory_limit) {
  const std::uint64_t coefficients =
      whole ? std::min<std::uint64_t>(coefficient_limit, 2 * components * (width + 16) * (height + 16)) : 0;
  const std::uint64_t rows = 64 * (width + 16) * (components + 4);
  return coefficients + rows + 4 * out_pixels + decoder_tables;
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
  const bool whole = info.progressive_mode || info.comps_in_scan < info.num_components;
  return JpegPlan{denominator, jpeg_memory(w, h, std::uint64_t(info.num_components), whole, scaled(denominator))};
}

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

// A picture's bytes, read where they lie: in memory, or in its file, of which only what is asked
// for is read (a TIFF's directory, a WebP's chunks and the headers of their streams).
class FileSource {
 public:
  explicit FileSource(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The file at `path`, of `size` bytes.
  static std::expected<std::unique_ptr<FileSource>, std::string> open(const std::filesystem::path& path,
                                                                      std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("reading " + path.string() + " failed");
    return std::unique_ptr<FileSource>(new FileSource(fd, size));
  }

  std::uint64_t size() const { return size_; }

  // Up to `count` bytes at `at`, fewer where the file ends.
  std::size_t read_at(std::uint64_t at, void* buffer, std::size_t count) const {
    if (at >= size_) return 0;
    count = std::size_t(std::min<std::uint64_t>(count, size_ - at));
    if (fd_ < 0) {
      std::memcpy(buffer, bytes_.data() + at, count);
      return count;
    }
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, count - done, off_t(at + done));
      if (n <= 0) break;
      done += std::size_t(n);
    }
    return done;
  }
  std::string read_at(std::uint64_t at, std::size_t count) const {
    std::string out(std::size_t(std::min<std::uint64_t>(count, at < size_ ? size_ - at : 0)), '\0');
    out.resize(read_at(at, out.data(), out.size()));
    return out;
  }

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::string_view bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// WebP (libwebp).

// How far into a lossless stream its header is read. Encoders write headers of a few hundred KB at
// most (libwebp, about 250 KB for a 2048 x 2048 picture whose 16 x 16 blocks each have colours of
// their own, in 1,024 groups of codes); the codes of webp_lossless_group_limit groups, each written
// in full, take under 4 MB. A stream whose header runs on past this is refused.
constexpr std::uint64_t webp_header_bytes = 8 * mib;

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

// ---------------------------------------------------------------------------------------------
// TIFF (libtiff).

// libtiff reads through these callbacks, from where it last sought to.
struct TiffReader {
  const FileSource& source;
  toff_t offset = 0;
};
tsize_t source_read(thandle_t h, tdata_t buffer, tsize_t size) {
  auto* f = static_cast<TiffReader*>(h);
  const std::size_t n = f->source.read_at(f->offset, buffer, std::size_t(size));
  f->offset += n;
  return tsize_t(n);
}
tsize_t source_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t source_seek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<TiffReader*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->offset : f->source.size();
  f->offset = base + offset;
  return f->offset;
}
int source_close(thandle_t) { return 0; }
toff_t source_size(thandle_t h) { return static_cast<TiffReader*>(h)->source.size(); }
int source_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void source_unmap(thandle_t, tdata_t, toff_t) {}

thread_local std::string tiff_error;
void tiff_error_handler(const char*, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  if (tiff_error.empty()) tiff_error = buffer;
}

using TiffHandle = std::unique_ptr<TIFF, void (*)(TIFF*)>;

// Opens the picture `reader` reads (which must outlive it), reading its first directory. The
// offsets and sizes of its strips are read when asked for, not all at once.
std::expected<TiffHandle, std::string> tiff_open(TiffReader& reader) {
  static const bool installed = [] {
    TIFFSetErrorHandler(tiff_error_handler);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)installed;
  tiff_error.clear();
  TiffHandle tiff(TIFFClientOpen("image", "rmO", &reader, source_read, source_write, source_seek, source_close,
                                 source_size, source_map, source_unmap),
                  TIFFClose);
  if (!tiff) return std::unexpected(tiff_error.empty() ? "invalid TIFF image" : tiff_error);
  return tiff;
}

// The bytes of the first directory's tag values that libtiff reads into memory when it opens the
// file (those too large to sit in their entries), the strips' offsets and sizes left out.
std::uint64_t tiff_tag_bytes(const FileSource& source) {
  const std::string header = source.read_at(0, 16);
  if (header.size() < 8) return 0;
  const bool big_endian = header[0] == 'M';
  const auto number = [&](std::string_view b, std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n && at + i < b.size(); ++i) {
      const std::uint64_t byte = std::uint8_t(b[at + i]);
      value |= big_endian ? byte << (8 * (n - 1 - i)) : byte << (8 * i);
    }
    return value;
  };
  const bool big_tiff = number(header, 2, 2) == 43;
  const std::uint64_t directory = big_tiff ? number(header, 8, 8) : number(header, 4, 4);
  const std::size_t count_bytes = big_tiff ? 8 : 2, entry_bytes = big_tiff ? 20 : 12, inline_bytes = big_tiff ? 8 : 4;
  // libtiff reads no more entries than a classic directory's count can name.
  const std::uint64_t entries =
      std::min<std::uint64_t>(number(source.read_at(directory, count_bytes), 0, count_bytes), 65535);
  const std::string table = source.read_at(directory + count_bytes, std::size_t(entries * entry_bytes));
  std::uint64_t total = 0;
  for (std::size_t at = 0; at + entry_bytes <= table.size(); at += entry_bytes) {
    const std::uint64_t tag = number(table, at, 2), type = number(table, at + 2, 2);
    const std::uint64_t count = number(table, at + 4, big_tiff ? 8 : 4);
    constexpr std::uint8_t type_bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    const std::uint64_t size =
        type < std::size(type_bytes) ? std::min<std::uint64_t>(count, 1u << 31) * type_bytes[type] : 0;
    const bool strips = tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_TILEOFFSETS ||
                        tag == TIFFTAG_TILEBYTECOUNTS;
    if (!strips && size > inline_bytes) total += std::min<std::uint64_t>(size, source.size());
  }
  return total;
}

// The compressions whose decoders' memory the header bounds: their state is fixed, or (the fax
// codes') grows with the width, or (JPEG's) is read from each strip's own header. The others
// (old-style JPEG, JBIG, PixarLog, SGILog, LZMA, ZSTD, WebP, LERC) size their buffers from data
// inside the strips, or from the strips' rows without a limit, and are refused.
bool tiff_compression_bounded(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_LZW:
    case COMPRESSION_JPEG:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_NEXT:
    case COMPRESSION_THUNDERSCAN: return true;
    default: return false;
  }
}

bool tiff_fax_coded(std::uint16_t compression) {
  return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
         compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// The widest row of a fax-coded picture decoded: wider than any page scanned (an engineering
// drawing at 600 dpi is about 26,000 pixels wide), and its decoder's runs then take 1 MB, where a
// picture of one row of millions of pixels would make them take hundreds.
constexpr std::uint64_t tiff_fax_widest = 65536;

std::string tiff_compression_refused(std::uint16_t compression) {
  const TIFFCodec* codec = TIFFFindCODEC(compression);
  const std::string name = codec ? codec->name : std::to_string(compression);
  return "the TIFF image's compression (" + name + ") isn't supported";
}

// The layout of a TIFF picture that decides what libtiff holds decoding it.
struct TiffLayout {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t sample_bytes = 0;  // a pixel's samples, each rounded up to bytes
  std::uint64_t block_width = 0;   // a strip's or tile's
  std::uint64_t block_height = 0;
  std::uint64_t blocks = 0;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t predictor = 1;
};

TiffLayout tiff_layout(TIFF* tiff) {
  TiffLayout layout;
  std::uint32_t w = 0, h = 0, block_w = 0, block_h = 0;
  std::uint16_t samples = 1, bits = 1;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &layout.compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &layout.predictor);
  if (TIFFIsTiled(tiff)) {
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &block_w);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &block_h);
    layout.blocks = TIFFNumberOfTiles(tiff);
  } else {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &block_h);
    block_w = w;
    block_h = std::min(block_h, h);
    layout.blocks = TIFFNumberOfStrips(tiff);
  }
  layout.width = w, layout.height = h;
  layout.sample_bytes = std::uint64_t(samples) * ((std::uint64_t(bits) + 7) / 8);
  layout.block_width = block_w, layout.block_height = block_h;
  return layout;
}

// What libjpeg holds decoding the JPEG streams of a TIFF's strips or tiles (each its own stream,
// read afresh): the largest, from each one's header. libtiff sets no limit on libjpeg's memory; its
// own check refuses a stream of several scans estimated over 100 MB, which bounds a header that
// can't be read within its first bytes.
std::uint64_t tiff_jpeg_memory(TIFF* tiff, const FileSource& source, const TiffLayout& layout) {
  std::uint64_t most = 0;
  for (std::uint32_t block = 0; block < layout.blocks; ++block) {
    int unreadable = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, block, &unreadable);
    const std::uint64_t size = TIFFGetStrileByteCountWithErr(tiff, block, &unreadable);
    if (unreadable || size == 0) continue;
    const std::string stream = source.read_at(offset, std::size_t(std::min<std::uint64_t>(size, head_bytes)));
    JpegSession s;
    if (!jpeg_read_header_step(s, stream)) {
      if (stream.size() < size) most = std::max<std::uint64_t>(most, 220 * mib);
      continue;
    }
    const bool whole = s.info.progressive_mode || s.info.comps_in_scan < s.info.num_components;
    most = std::max(most, jpeg_memory(s.info.image_width, s.info.image_height, std::uint64_t(s.info.num_components),
                                      whole, 0, UINT64_MAX));
  }
  return most;
}

// The bytes libtiff reads a strip or tile into before decoding it: the largest strip's, where the
// sizes can be read (libtiff cuts one over 1 MB down to ten times its decoded size), and never more
// than a read of the file's bytes asks for (growing by ten times as it goes).
std::uint64_t tiff_raw_bytes(TIFF* tiff, const TiffLayout& layout, std::uint64_t file_bytes) {
  const std::uint64_t read_at_most = 11 * file_bytes + mib;
  const std::uint64_t decoded = layout.block_width * layout.block_height * layout.sample_bytes;
  std::uint64_t most = 0;
  for (std::uint32_t block = 0; block < layout.blocks; ++block) {
    int unreadable = 0;
    std::uint64_t size = TIFFGetStrileByteCountWithErr(tiff, block, &unreadable);
    if (unreadable) return read_at_most;
    if (size > mib && decoded != 0 && (size - 4096) / 10 > decoded) size = decoded * 10 + 4096;
    most = std::max(most, size);
  }
  return std::min(most, read_at_most);
}

struct TiffPlan {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t memory = 0;
};

// What libtiff holds decoding the picture into RGBA, which it writes into the output itself:
// - the output, and the samples of a strip or tile (of each plane, for separate planes) at the
//   file's bytes a sample; a predictor of floating-point samples works on a copy of them;
// - the strip's or tile's bytes as read, twice while the buffer grows;
// - the directory's tag values, read into memory and copied while they are converted;
// - the offsets and sizes of the strips an uncompressed picture in one strip is cut into (about 8 KB
//   each);
// - the decoder's state: the fax codes' runs, two a pixel of a row for each of the row and the one
//   before, four bytes each; libjpeg's, the largest a strip's stream needs;
// - tables of colours and maps from samples to 8 bits.
std::expected<TiffPlan, std::string> tiff_plan(TIFF* tiff, const FileSource& source, std::uint64_t file_bytes,
                                               const Limits& limits) {
  const TiffLayout layout = tiff_layout(tiff);
  if (auto problem = size_problem(ImageFormat::Tiff, file_bytes, layout.width, layout.height, limits, false))
    return std::unexpected(*problem);
  if (!tiff_compression_bounded(layout.compression))
    return std::unexpected(tiff_compression_refused(layout.compression));
  if (tiff_fax_coded(layout.compression) && layout.block_width > tiff_fax_widest)
    return std::unexpected("the fax-coded TIFF image is over " + std::to_string(tiff_fax_widest) + " pixels wide (" +
                           std::to_string(layout.width) + "x" + std::to_string(layout.height) + ")");
  const std::uint64_t pixels = layout.width * layout.height;
  const std::uint64_t samples =
      layout.block_width * layout.block_height * layout.sample_bytes * (layout.predictor == 3 ? 2 : 1);
  const std::uint64_t raw = 2 * tiff_raw_bytes(tiff, layout, file_bytes);
  const std::uint64_t tags = 3 * tiff_tag_bytes(source);
  const std::uint64_t chopped = pixels * layout.sample_bytes / 512;
  std::uint64_t codec = 0;
  if (tiff_fax_coded(layout.compression)) codec = 16 * ((layout.block_width + 31) / 32 * 32);
  if (layout.compression == COMPRESSION_JPEG) codec = tiff_jpeg_memory(tiff, source, layout);
  return TiffPlan{std::uint32_t(layout.width), std::uint32_t(layout.height),
                  4 * pixels + samples + raw + tags + chopped + codec + decoder_tables};
}

std::expected<RgbaImage, std::string> decode_tiff(std::string_view bytes, const Limits& limits) {
  const FileSource source(bytes);
  TiffReader reader{source};
  auto tiff = tiff_open(reader);
  if (!tiff) return std::unexpected(tiff.error());
  const auto plan = tiff_plan(tiff->get(), source, bytes.size(), limits);
  if (!plan) return std::unexpected(plan.error());
  if (auto problem = memory_problem(bytes.size(), plan->memory, limits)) return std::unexpected(*problem);
  RgbaImage image{plan->width, plan->height, Pixels(std::size_t(plan->width) * plan->height * 4)};
  // Each pixel is written as one 32-bit number, A << 24 | B << 16 | G << 8 | R: in memory R, G, B,
  // A on a little-endian machine, the bytes turned around on a big-endian one.
  auto* raster = reinterpret_cast<std::uint32_t*>(image.pixels.data());
  if (!TIFFReadRGBAImageOriented(tiff->get(), plan->width, plan->height, raster, ORIENTATION_TOPLEFT, 0)) {
    return std::unexpected(tiff_error.empty() ? "invalid TIFF image" : tiff_error);
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::reverse(&image.pixels[i], &image.pixels[i] + 4);
  }
  return image;
}

// What decoding the TIFF in `source` holds, measured from its directory wherever it lies.
std::expected<std::uint64_t, std::string> tiff_file_memory(const FileSource& source, const Limits& limits) {
  TiffReader reader{source};
  const auto tiff = tiff_open(reader);
  if (!tiff) return std::unexpected(tiff.error());
  const auto plan = tiff_plan(tiff->get(), source, source.size(), limits);
  if (!plan) return std::unexpected(plan.error());
  return plan->memory;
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

// What the decoder holds at once decoding the `file_bytes`-byte file at `path`, measured from its
// first bytes `head` (the whole file when they are as many): what its header's plan says. Where the
// header lies beyond the bytes read, the most that a file of its size may take: the most pixels its
// bytes may claim, laid out as costly as the decoder allows. A TIFF's directory (which often ends
// the file), a WebP's chunks and its lossless streams' headers are read from the file wherever they
// lie.
std::expected<std::uint64_t, std::string> decoder_memory(const std::filesystem::path& path, std::string_view head,
                                                         std::uint64_t file_bytes, const Limits& limits) {
  const ImageFormat format = image_format_guess(head);
  const bool whole = head.size() >= file_bytes;
  const std::uint64_t claimable = image_pixel_budget(format, file_bytes);
  const std::uint64_t shown = std::min(claimable, limits.max_pixels);
  switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Gif: {
      const auto header = stb_header(format, head);
      if (!header) return std::unexpected(header.error());
      return stb_plan(format, *header, file_bytes, limits);
    }
    case ImageFormat::Jpeg: {
      JpegSession s;
      if (!jpeg_read_header_step(s, head)) {
        if (whole) return std::unexpected(s.failure());
        return jpeg_memory(jpeg_largest_side, jpeg_largest_side, 4, true, shown);
      }
      const auto plan = jpeg_plan(s.info, file_bytes, limits);
      if (!plan) return std::unexpected(plan.error());
      return plan->memory;
    }
    case ImageFormat::Webp: {
      // libwebp finds a picture's size in its first bytes (an extended file's in its first 30).
      WebPBitstreamFeatures features;
      if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), &features) != VP8_STATUS_OK)
        return std::unexpected("invalid WebP image");
      const auto source = FileSource::open(path, file_bytes);
      if (!source) return std::unexpected(source.error());
      const auto plan = webp_plan(features, **source, limits);
      if (!plan) return std::unexpected(plan.error());
      return plan->memory;
    }
    case ImageFormat::Tiff: {
      const auto source = FileSource::open(path, file_bytes);
      if (!source) return std::unexpected(source.error());
      return tiff_file_memory(**source, limits);
    }
    case ImageFormat::Unknown: break;
  }
  return std::unexpected("unknown image format");
}

// The file's size, refused over the file limit.
std::expected<std::uint64_t, std::string> image_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("reading " + path.string() + ": " + ec.message());
  if (size > image_file_limit)
    return std::unexpected("the image is over " + std::to_string(image_file_limit) + " bytes");
  return size;
}

// The first `size` bytes of the file.
std::expected<std::string, std::string> image_file_read(const std::filesystem::path& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), std::streamsize(size))) return std::unexpected("reading " + path.string() + " failed");
  return bytes;
}

}  // namespace

std::expected<RgbaImage, std::string> image_decode(std::string_view bytes) {
  return decode(bytes, Limits{image_pixel_limit, false, UINT64_MAX}, ImageFormat::Unknown);
}

std::expected<RgbaImage, std::string> image_decode_scaled(std::string_view bytes, std::uint64_t max_pixels,
                                                          ImageFormat only) {
  return decode(bytes, Limits{std::min(max_pixels, image_pixel_limit), true, UINT64_MAX}, only);
}

std::expected<std::uint64_t, std::string> image_file_decode_memory(const std::filesystem::path& path) {
  const auto size = image_file_size(path);
  if (!size) return std::unexpected(size.error());
  const auto head = image_file_read(path, std::min<std::uint64_t>(*size, head_bytes));
  if (!head) return std::unexpected(head.error());
  const auto memory = decoder_memory(path, *head, *size, display_limits(*size, UINT64_MAX));
  if (!memory) return std::unexpected(memory.error());
  return *size + *memory;
}

std::expected<RgbaImage, std::string> image_decode_file(const std::filesystem::path& path, std::uint64_t memory) {
  const auto size = image_file_size(path);
  if (!size) return std::unexpected(size.error());
  if (*size > memory) return std::unexpected(over_memory(memory));
  const auto bytes = image_file_read(path, *size);
  if (!bytes) return std::unexpected(bytes.error());
  // The format is the content's: a name says nothing reliable about what a file holds.
  return decode(*bytes, display_limits(bytes->size(), memory), ImageFormat::Unknown);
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
  RgbaImage out{width, height, Pixels(std::size_t(width) * height * 4)};
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
  stbir_resize_uint8_generic(image.pixels.data(), int(image.width), int(image.height), int(image.width * 4),
                             out.pixels.data(), int(width), int(height), int(width * 4), 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

}  // namespace ovla::system
