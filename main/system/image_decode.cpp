/*
 * Picks a decoder by the content's first bytes and holds decoding to limits on pixels and memory.
 * A caller either hands over bytes in memory or names a file. For a file the size is checked
 * first, then the bytes are read and passed to the same dispatch. The measuring path reads only
 * the file's head, and further parts where the format needs them, under the same display limits as
 * the decode, so both choose the same scaling. Failures travel back as error texts, and decoded
 * pixels as a block that carries its own release function.
 */
#include "main/system/image_decode.hpp"

#include <fcntl.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include "main/system/image_decode_formats.hpp"

// Each format's decoder lives in a file of its own (image_decode_stb.cpp for PNG and GIF,
// image_decode_jpeg.cpp, image_decode_webp.cpp, image_decode_tiff.cpp); here are what they share and
// the choice among them by the content's signature.

namespace ovla::system {

namespace {

// The cast restores the element type, since delete[] must match the new[] of the two constructors
// below that allocate.
void free_array(void* block) { delete[] static_cast<std::uint8_t*>(block); }

}  // namespace

// The trailing () zeroes the block; image_resize relies on this to return transparent black when
// its source is empty.
Pixels::Pixels(std::size_t size) : block_(new std::uint8_t[size](), Release{free_array}), size_(size) {}

// The block is left unzeroed because the copy overwrites every byte of it. An empty span still
// gets a block, of size 0.
Pixels::Pixels(std::span<const std::uint8_t> bytes)
    : block_(new std::uint8_t[bytes.size()], Release{free_array}), size_(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), block_.get());
}

// Takes ownership: `release` must match the allocator that made `block`, and the caller must not
// free it again. A null block is never passed to `release`.
Pixels::Pixels(std::uint8_t* block, std::size_t size, void (*release)(void*))
    : block_(block, Release{release}), size_(size) {}

Pixels& Pixels::operator=(const Pixels& other) {
  // The copy is complete before the move assignment replaces the old block, so a failed allocation
  // leaves this object as it was.
  if (this != &other) *this = Pixels(other);
  return *this;
}

// The size is zeroed along with the pointer, so a moved-from object reads as empty instead of
// claiming bytes it no longer has.
Pixels::Pixels(Pixels&& other) noexcept : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}

Pixels& Pixels::operator=(Pixels&& other) noexcept {
  // Frees the old block with its own release function, then takes over the other's block and
  // function together.
  block_ = std::move(other.block_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

bool Pixels::operator==(const Pixels& other) const {
  // Sizes are compared first because std::equal gets no end for `other` and would read past a
  // shorter block.
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

namespace image_detail {

std::string too_many_pixels(std::uint64_t limit, std::uint64_t w, std::uint64_t h) {
  return "the image is over " + std::to_string(limit) + " pixels (" + std::to_string(w) + "x" + std::to_string(h) + ")";
}

std::string over_memory(std::uint64_t limit) {
  return "decoding the image would take over " + std::to_string(limit) + " bytes";
}

// The pixel limit is waived only when the format can scale and the caller allows it; the budget
// drawn from the file's bytes is never waived. A 1,000-byte JPEG claiming 2000x1000 is refused
// even with scaling: its budget is 1,048,576 pixels and it claims 2,000,000.
std::optional<std::string> size_problem(ImageFormat format, std::uint64_t bytes, std::uint64_t w, std::uint64_t h,
                                        const Limits& limits, bool scalable) {
  if (w == 0 || h == 0) return too_many_pixels(limits.max_pixels, w, h);
  const std::uint64_t pixels = w * h;  // both at most 2^32 - 1
  if (!(scalable && limits.scale) && pixels > limits.max_pixels) return too_many_pixels(limits.max_pixels, w, h);
  const std::uint64_t budget = image_pixel_budget(format, bytes);
  if (pixels > budget) return too_many_pixels(budget, w, h);
  return std::nullopt;
}

std::optional<std::string> memory_problem(std::uint64_t bytes, std::uint64_t memory, const Limits& limits) {
  if (bytes + memory > limits.memory) return over_memory(limits.memory);
  return std::nullopt;
}

FileSource::~FileSource() {
  // A source over bytes in memory keeps fd_ at -1 and has nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::filesystem::path& path,
                                                                         std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("reading " + path.string() + " failed");
  // The constructor is private, which rules out make_unique, and the source can be neither copied
  // nor moved, so it is handed out by pointer.
  return std::unique_ptr<FileSource>(new FileSource(fd, size));
}

std::size_t FileSource::read_at(std::uint64_t at, void* buffer, std::size_t count) const {
  // Must come before the subtraction below, which would wrap around for an offset past the end.
  if (at >= size_) return 0;
  // With size 100, a request for 20 bytes at 90 becomes 10.
  count = std::size_t(std::min<std::uint64_t>(count, size_ - at));
  if (fd_ < 0) {
    std::memcpy(buffer, bytes_.data() + at, count);
    return count;
  }
  std::size_t done = 0;
  while (done < count) {
    // pread may return fewer bytes than asked, hence the loop. It leaves the file's offset alone,
    // so reads at different places don't affect each other. The end of the file or an error stops
    // it, and the caller sees a short count.
    const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, count - done, off_t(at + done));
    if (n <= 0) break;
    done += std::size_t(n);
  }
  return done;
}

std::string FileSource::read_at(std::uint64_t at, std::size_t count) const {
  // Capped before allocating, so a huge count taken from a header costs no more than the bytes
  // that remain.
  std::string out(std::size_t(std::min<std::uint64_t>(count, at < size_ ? size_ - at : 0)), '\0');
  out.resize(read_at(at, out.data(), out.size()));
  return out;
}

namespace {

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

// The limits of a file of `bytes` bytes decoded for the screen.
Limits display_limits(std::uint64_t bytes, std::uint64_t memory) {
  return Limits{std::min(display_pixel_budget(bytes), image_pixel_limit), true, memory};
}

std::expected<RgbaImage, std::string> decode(std::string_view bytes, const Limits& limits, ImageFormat only) {
  if (bytes.size() > image_file_limit) {
    return std::unexpected("the image is over " + std::to_string(image_file_limit) + " bytes");
  }
  const ImageFormat format = image_format_guess(bytes);
  // Unknown in `only` means that any format will do. Otherwise unrecognised content also fails
  // here, with the text naming the wanted format.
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
// first bytes `head` (the whole file when they are as many), which hold the header of nearly every
// picture. A TIFF's directory (which often ends the file), a WebP's chunks and its lossless streams'
// headers are read from the file wherever they lie.
std::expected<std::uint64_t, std::string> decoder_memory(const std::filesystem::path& path, std::string_view head,
                                                         std::uint64_t file_bytes, const Limits& limits) {
  const ImageFormat format = image_format_guess(head);
  switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Gif: return stb_file_memory(format, head, file_bytes, limits);
    case ImageFormat::Jpeg: return jpeg_file_memory(head, file_bytes, limits);
    case ImageFormat::Webp:
    case ImageFormat::Tiff: {
      // `head` may not reach what these two formats need, so the file is opened again; it is
      // closed on return.
      const auto source = FileSource::open(path, file_bytes);
      if (!source) return std::unexpected(source.error());
      if (format == ImageFormat::Webp) return webp_file_memory(**source, head, limits);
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
  // A file that has become shorter than `size` since it was measured fails here instead of
  // yielding zero padding.
  if (!in.read(bytes.data(), std::streamsize(size))) return std::unexpected("reading " + path.string() + " failed");
  return bytes;
}

}  // namespace
}  // namespace image_detail

ImageFormat image_format_guess(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (b.starts_with("\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::Gif;
  // The length check keeps substr within the content; bytes 4 to 7 hold the RIFF size and are not
  // compared.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  // The explicit length 4 keeps the zero byte, at which a plain literal would end.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) {
    return ImageFormat::Tiff;
  }
  return ImageFormat::Unknown;
}

std::uint64_t image_pixel_budget(ImageFormat format, std::uint64_t bytes) {
  constexpr std::uint64_t floor = 1'048'576;
  const std::uint64_t per_byte = format == ImageFormat::Jpeg ? 512 : 8'256;
  // Returns early so that the product below can't overflow. For 1,000 bytes, PNG gets 8,256,000
  // pixels, while JPEG's 512,000 is raised to the floor.
  if (bytes > (std::uint64_t(1) << 40)) return UINT64_MAX;
  return std::max(floor, bytes * per_byte);
}

std::uint64_t display_pixel_budget(std::uint64_t bytes) {
  constexpr std::uint64_t floor = 4'194'304, per_byte = 128;
  // Dividing the limit avoids overflow for huge sizes. Files up to 32,768 bytes get the floor,
  // 65,536 bytes give 8,388,608 pixels, and from 131,072 bytes on the limit applies.
  if (bytes >= display_pixel_limit / per_byte) return display_pixel_limit;
  return std::max(floor, bytes * per_byte);
}

std::expected<RgbaImage, std::string> image_decode(std::string_view bytes) {
  return image_detail::decode(bytes, image_detail::Limits{image_pixel_limit, false, UINT64_MAX}, ImageFormat::Unknown);
}

std::expected<RgbaImage, std::string> image_decode_scaled(std::string_view bytes, std::uint64_t max_pixels,
                                                          ImageFormat only) {
  return image_detail::decode(bytes, image_detail::Limits{std::min(max_pixels, image_pixel_limit), true, UINT64_MAX},
                              only);
}

std::expected<std::uint64_t, std::string> image_file_decode_memory(const std::filesystem::path& path) {
  using namespace image_detail;
  const auto size = image_file_size(path);
  if (!size) return std::unexpected(size.error());
  const auto head = image_file_read(path, std::min<std::uint64_t>(*size, head_bytes));
  if (!head) return std::unexpected(head.error());
  // Measured with no memory limit, so the caller learns the need and can compare it with its own
  // allowance.
  const auto memory = decoder_memory(path, *head, *size, display_limits(*size, UINT64_MAX));
  if (!memory) return std::unexpected(memory.error());
  // The same sum that memory_problem checks, so the result can be passed to image_decode_file as
  // `memory`.
  return *size + *memory;
}

std::expected<RgbaImage, std::string> image_decode_file(const std::filesystem::path& path, std::uint64_t memory) {
  using namespace image_detail;
  const auto size = image_file_size(path);
  if (!size) return std::unexpected(size.error());
  // Refused before the read, so a file that alone exceeds the allowance is never loaded; the
  // decoder's own share is checked later, from the header.
  if (*size > memory) return std::unexpected(over_memory(memory));
  const auto bytes = image_file_read(path, *size);
  if (!bytes) return std::unexpected(bytes.error());
  // The format is the content's: a name says nothing reliable about what a file holds.
  return decode(*bytes, display_limits(bytes->size(), memory), ImageFormat::Unknown);
}

std::expected<std::string, std::string> image_encode_png(const RgbaImage& image) {
  std::string out;
  // Captures nothing, so it converts to the C callback; `out` arrives through `context`, and
  // appending works for any number of calls.
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
  };
  // Rows are packed with no padding, so the stride is width * 4, which must fit in an int.
  if (!stbi_write_png_to_func(sink, &out, int(image.width), int(image.height), 4, image.pixels.data(),
                              int(image.width * 4))) {
    return std::unexpected("encoding PNG failed");
  }
  return out;
}

RgbaImage image_resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  // Widened before multiplying, since 40000 x 40000 x 4 exceeds 32 bits.
  RgbaImage out{width, height, Pixels(std::size_t(width) * height * 4)};
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
  // Channel 3 is named as alpha with no premultiplied flag, so colours are weighted by alpha and
  // transparent pixels don't bleed into the edges. Values are filtered as stored, without sRGB
  // conversion.
  stbir_resize_uint8_generic(image.pixels.data(), int(image.width), int(image.height), int(image.width * 4),
                             out.pixels.data(), int(width), int(height), int(width * 4), 4, 3, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

}  // namespace ovla::system
