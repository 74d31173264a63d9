// PNG and GIF, by stb_image, within a budget of what it may hold.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "main/system/image_decode_formats.hpp"

namespace ovla::system::image_detail {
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
}  // namespace ovla::system::image_detail

// stb_image's decoders of PNG and GIF, compiled here (its names local to this file) so that their
// allocations go through the budget above. What they hold at once is measured below from the
// header, from how this version of stb_image decodes (v2.27).
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_MALLOC(size) ::ovla::system::image_detail::stb_malloc(size)
#define STBI_REALLOC(p, size) ::ovla::system::image_detail::stb_realloc(p, size)
#define STBI_FREE(p) ::ovla::system::image_detail::stb_free(p)
#include <stb/stb_image.h>

namespace ovla::system::image_detail {
namespace {

// What stb_image holds beside what the picture's size makes it hold: its GIF state (35 KB). Its
// memory is counted and enforced, so its measure keeps less to spare than decoder_tables; of it,
// stb_beside is left for what the decode holds beside stb_image.
constexpr std::uint64_t stb_tables = 64 * 1024;
constexpr std::uint64_t stb_beside = 4 * 1024;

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

}  // namespace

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

std::expected<std::uint64_t, std::string> stb_file_memory(ImageFormat format, std::string_view head,
                                                          std::uint64_t file_bytes, const Limits& limits) {
  const auto header = stb_header(format, head);
  if (!header) return std::unexpected(header.error());
  return stb_plan(format, *header, file_bytes, limits);
}

}  // namespace ovla::system::image_detail
