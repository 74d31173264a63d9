#pragma once
// Decoding pictures for display and paste: PNG and GIF (stb_image), JPEG (libjpeg), WebP (libwebp)
// and TIFF (libtiff) into 8-bit RGBA. What a picture may cost is settled from its header before
// any pixel is decoded: files and pictures over fixed limits are refused, and so is a picture that
// claims more pixels than its bytes can hold (a few header bytes must not buy hundreds of MB or
// seconds of work). Sizes further inside the file (a PNG chunk's length, how far its data
// inflates) buy no more memory than the header's size needs: the PNG and GIF decoder works within
// what its header's measure says (`image_file_decode_memory`) and fails past it. libjpeg, libwebp
// and libtiff allocate for themselves: their measures follow what each holds for the shape its
// headers give, and the shapes whose memory nothing in the headers bounds are refused. A bad or
// hostile file gives an error text, never a crash.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ovla::system {

// Refused before decoding: files over 100 MiB and pictures over 64 megapixels.
inline constexpr std::uint64_t image_file_limit = 104'857'600;
inline constexpr std::uint64_t image_pixel_limit = 64'000'000;
// Pictures for the screen are decoded to at most 4096 x 4096 pixels (64 MiB as RGBA): more than a
// terminal window shows.
inline constexpr std::uint64_t display_pixel_limit = 16'777'216;

// The bytes of a picture's pixels. A decoder may hand over the block it decoded them into, with
// the function that frees it, so that a picture of up to 64 MiB is never copied once more.
class Pixels {
 public:
  Pixels() = default;
  // `size` bytes, zeroed.
  explicit Pixels(std::size_t size);
  explicit Pixels(std::span<const std::uint8_t> bytes);
  Pixels(std::initializer_list<std::uint8_t> bytes) : Pixels(std::span<const std::uint8_t>(bytes)) {}
  // The block of `size` bytes at `block`, which `release` frees.
  Pixels(std::uint8_t* block, std::size_t size, void (*release)(void*));
  Pixels(const Pixels& other) : Pixels(std::span<const std::uint8_t>(other.data(), other.size())) {}
  Pixels& operator=(const Pixels& other);
  Pixels(Pixels&& other) noexcept;
  Pixels& operator=(Pixels&& other) noexcept;
  ~Pixels() = default;

  std::uint8_t* data() { return block_.get(); }
  const std::uint8_t* data() const { return block_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) { return block_.get()[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return block_.get()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

  // The same bytes.
  bool operator==(const Pixels& other) const;

 private:
  struct Release {
    void (*free)(void*);
    void operator()(std::uint8_t* block) const { free(block); }
  };
  std::unique_ptr<std::uint8_t, Release> block_;
  std::size_t size_ = 0;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Pixels pixels;  // width * height * 4, rows top to bottom
};

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, Webp, Tiff, Unknown };

// The format from the content's signature.
ImageFormat image_format_guess(std::string_view bytes);

// The most pixels a picture of `bytes` bytes in `format` may claim: 8,256 per byte (deflate
// expands at most 1,032 times and a pixel takes at least one bit), 512 per byte for JPEG (every
// 8x8 block costs at least one bit), and never less than 1,048,576.
std::uint64_t image_pixel_budget(ImageFormat format, std::uint64_t bytes);

// The most pixels a file of `bytes` bytes is decoded to for the screen: up to 2048 x 2048 (16 MiB
// as RGBA) whatever its size, above that 128 pixels a byte, up to display_pixel_limit. Real
// pictures of those sizes take far more bytes (a photo about a byte a pixel or more, a screenshot
// seldom under a byte for every 50), while a file of a few KB could otherwise have the decoder
// fill 64 MiB, on each of the pool threads that prepare pictures side by side (up to one per
// core). JPEG and WebP over it are decoded scaled down, the other formats refused.
std::uint64_t display_pixel_budget(std::uint64_t bytes);

// Decodes the bytes at full size. Errors: "the image is over {} bytes", "the image is over {}
// pixels ({}x{})", "unknown image format", "decoding the image would take over {} bytes" (PNG and
// GIF past what their header's measure allows), "the PNG image's first data chunk is empty" (which
// the PNG decoder would mishandle), "the TIFF image's compression ({}) isn't supported" (all but
// none, LZW, Deflate, PackBits, JPEG, NeXT, ThunderScan and the fax codes, whose decoders size
// their buffers from what lies inside the strips), "the fax-coded TIFF image is over 65536 pixels
// wide ({}x{})", "the WebP image uses more than 4096 groups of codes" (a lossless stream's, whose
// code tables libwebp holds, far more than encoders make), "the WebP image's header is too long" (a
// lossless stream's, read up to 16 MiB), or the decoder's text.
std::expected<RgbaImage, std::string> image_decode(std::string_view bytes);

// Decodes the bytes for showing, into at most `max_pixels` pixels: JPEG and WebP are scaled down
// by their decoders, other formats over it are refused. A WebP that libwebp decodes whole at four
// bytes a pixel before scaling it (lossless, or with an alpha plane coded otherwise than as palette
// indexes alone) is refused over image_pixel_limit. With `only`, content in any other format is
// refused ("the content isn't a {} image").
std::expected<RgbaImage, std::string> image_decode_scaled(std::string_view bytes, std::uint64_t max_pixels,
                                                          ImageFormat only = ImageFormat::Unknown);

// The most memory decoding a file for showing holds at once, in bytes: the file's bytes, the
// decoder's working memory and the decoded pixels. Read from the file's size and its first bytes,
// which hold the header; where they don't (a JPEG's header after long metadata), the most that a
// file of its size and format may take. A TIFF's directory (often at the file's end), a WebP's
// chunks and its lossless streams' headers are read where they lie. Errors: those of reading the
// file, and of a header that the decode would refuse.
std::expected<std::uint64_t, std::string> image_file_decode_memory(const std::filesystem::path& path);

// Reads a file (refusing it unread when over the file limit) and decodes it for showing, within
// display_pixel_budget, in the format its content's signature names, whatever its name says.
// A picture that would hold more than `memory` bytes (as image_file_decode_memory measures it) is
// refused: "decoding the image would take over {memory} bytes".
std::expected<RgbaImage, std::string> image_decode_file(const std::filesystem::path& path,
                                                        std::uint64_t memory = UINT64_MAX);

// The picture as PNG bytes.
std::expected<std::string, std::string> image_encode_png(const RgbaImage& image);

// Scales to exactly width x height with a linear (triangle) filter.
RgbaImage image_resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace ovla::system
