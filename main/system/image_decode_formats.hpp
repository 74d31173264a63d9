#pragma once
// What the decoders of each picture format share, and what each gives image_decode.cpp: the decode
// of a picture within limits, and the measure of what decoding a file holds. For image decoding
// only (image_decode.hpp is what others use).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/system/image_decode.hpp"

namespace ovla::system::image_detail {

inline constexpr std::uint64_t mib = std::uint64_t(1) << 20;

// What a decoder holds beside what the picture's size makes it hold: its state and tables
// (libjpeg's Huffman tables, libtiff's directory).
inline constexpr std::uint64_t decoder_tables = mib;

// How much of a file is read to measure its decode: enough for the header of nearly every picture
// (a photo's JPEG header follows its metadata, usually tens of KB).
inline constexpr std::size_t head_bytes = 256 * 1024;

std::string too_many_pixels(std::uint64_t limit, std::uint64_t w, std::uint64_t h);
std::string over_memory(std::uint64_t limit);

// What a decode may produce and hold: `max_pixels` decoded pixels (with `scale`, JPEG and WebP
// pictures larger than that are decoded scaled down instead of refused), and `memory` bytes at
// once, the file's bytes included.
struct Limits {
  std::uint64_t max_pixels = image_pixel_limit;
  bool scale = false;
  std::uint64_t memory = UINT64_MAX;
};

// The checks on a header's size that every format shares: some pixels, no more than the bytes
// can hold, and (unless the decoder scales) no more than the limit.
std::optional<std::string> size_problem(ImageFormat format, std::uint64_t bytes, std::uint64_t w, std::uint64_t h,
                                        const Limits& limits, bool scalable);

// A decode's memory checked against its limit: the file's bytes and what the decoder holds.
std::optional<std::string> memory_problem(std::uint64_t bytes, std::uint64_t memory, const Limits& limits);

// A picture's bytes, read where they lie: in memory, or in its file, of which only what is asked
// for is read (a TIFF's directory, a WebP's chunks and the headers of their streams).
class FileSource {
 public:
  explicit FileSource(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource();

  // The file at `path`, of `size` bytes.
  static std::expected<std::unique_ptr<FileSource>, std::string> open(const std::filesystem::path& path,
                                                                      std::uint64_t size);

  std::uint64_t size() const { return size_; }

  // Up to `count` bytes at `at`, fewer where the file ends.
  std::size_t read_at(std::uint64_t at, void* buffer, std::size_t count) const;
  std::string read_at(std::uint64_t at, std::size_t count) const;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::string_view bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// PNG and GIF, by stb_image (image_decode_stb.cpp). A measure is read from the file's first bytes,
// `head`, which hold the header.
std::expected<RgbaImage, std::string> decode_stb(ImageFormat format, std::string_view bytes, const Limits& limits);
std::expected<std::uint64_t, std::string> stb_file_memory(ImageFormat format, std::string_view head,
                                                          std::uint64_t file_bytes, const Limits& limits);

// JPEG, by libjpeg (image_decode_jpeg.cpp). Where the header lies past `head`, the measure is the
// most a file of its size may take.
std::expected<RgbaImage, std::string> decode_jpeg(std::string_view bytes, const Limits& limits);
std::expected<std::uint64_t, std::string> jpeg_file_memory(std::string_view head, std::uint64_t file_bytes,
                                                           const Limits& limits);
// What libjpeg holds decoding the stream whose header `head` holds into rows of its own (a TIFF's
// strip), every coefficient counted when it comes in several scans; none when the header can't be
// read from `head`.
std::optional<std::uint64_t> jpeg_stream_memory(std::string_view head);

// WebP, by libwebp (image_decode_webp.cpp). Its chunks are read from `source` wherever they lie.
std::expected<RgbaImage, std::string> decode_webp(std::string_view bytes, const Limits& limits);
std::expected<std::uint64_t, std::string> webp_file_memory(const FileSource& source, std::string_view head,
                                                           const Limits& limits);

// TIFF, by libtiff (image_decode_tiff.cpp). Its directory is read from `source` wherever it lies.
std::expected<RgbaImage, std::string> decode_tiff(std::string_view bytes, const Limits& limits);
std::expected<std::uint64_t, std::string> tiff_file_memory(const FileSource& source, const Limits& limits);

}  // namespace ovla::system::image_detail
