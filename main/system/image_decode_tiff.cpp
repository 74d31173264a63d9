// TIFF, by libtiff, which writes the picture as RGBA itself. What it holds follows its directory,
// read from the file wherever it lies.

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/system/image_decode_formats.hpp"

namespace ovla::system::image_detail {
namespace {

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

// An entry of a TIFF's first directory as the file holds it.
struct TiffEntry {
  std::uint64_t tag = 0;
  std::uint64_t type = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // of its values
  bool held = false;        // whether they sit in the entry itself
  std::uint64_t first = 0;  // the first, where it does
};

// Gives `visit` each entry of the first directory of the TIFF in `source`, reading no further
// than libtiff reads.
template <class Visit>
void tiff_entries(const FileSource& source, Visit&& visit) {
  const std::string header = source.read_at(0, 16);
  if (header.size() < 8) return;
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
  for (std::size_t at = 0; at + entry_bytes <= table.size(); at += entry_bytes) {
    TiffEntry entry{number(table, at, 2), number(table, at + 2, 2), number(table, at + 4, big_tiff ? 8 : 4)};
    constexpr std::uint8_t type_bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    const std::uint64_t one = entry.type < std::size(type_bytes) ? type_bytes[entry.type] : 0;
    entry.bytes = std::min<std::uint64_t>(entry.count, 1u << 31) * one;
    entry.held = entry.bytes <= inline_bytes;
    if (entry.held) entry.first = number(table, at + entry_bytes - inline_bytes, std::size_t(one));
    visit(entry);
  }
}

bool tiff_strip_tag(std::uint64_t tag) {
  return tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_TILEOFFSETS ||
         tag == TIFFTAG_TILEBYTECOUNTS;
}

// The bytes of the first directory's tag values that libtiff reads into memory when it opens the
// file (those too large to sit in their entries), the strips' offsets and sizes left out.
std::uint64_t tiff_tag_bytes(const FileSource& source) {
  std::uint64_t total = 0;
  tiff_entries(source, [&](const TiffEntry& entry) {
    if (!tiff_strip_tag(entry.tag) && !entry.held) total += std::min<std::uint64_t>(entry.bytes, source.size());
  });
  return total;
}

// The strips or tiles the first directory names, as libtiff counts them, read before libtiff opens
// the file: opening it may already ask about a strip (its JPEG codec reads the first strip's
// sampling where the directory doesn't give it). None where a value that decides isn't a single
// 16- or 32-bit number, comes twice, or is one libtiff takes no strips from: libtiff counts those.
struct TiffBlocksNamed {
  std::uint64_t blocks = 0;
  bool tiled = false;
};
TiffBlocksNamed tiff_blocks_named(const FileSource& source) {
  constexpr std::uint64_t tags[] = {TIFFTAG_IMAGEWIDTH,   TIFFTAG_IMAGELENGTH,  TIFFTAG_SAMPLESPERPIXEL,
                                    TIFFTAG_ROWSPERSTRIP, TIFFTAG_PLANARCONFIG, TIFFTAG_TILEWIDTH,
                                    TIFFTAG_TILELENGTH};
  std::optional<std::uint64_t> values[std::size(tags)];
  bool plain = true;
  tiff_entries(source, [&](const TiffEntry& entry) {
    const auto* tag = std::find(std::begin(tags), std::end(tags), entry.tag);
    if (tag == std::end(tags)) return;
    plain = plain && !values[tag - tags] && entry.count == 1 && (entry.type == TIFF_SHORT || entry.type == TIFF_LONG);
    values[tag - tags] = entry.first;
  });
  const auto& [width, length, samples, rows, planar, tile_width, tile_length] = values;
  if (!plain || !width || !length) return {};
  const auto across = [](std::uint64_t size, std::uint64_t block) { return (size + block - 1) / block; };
  TiffBlocksNamed named;
  if (tile_width || tile_length) {
    if (!tile_width || !tile_length || *tile_width == 0 || *tile_length == 0) return {};
    named = {across(*width, *tile_width) * across(*length, *tile_length), true};
  } else {
    if (rows && *rows == 0) return {};
    named.blocks = rows ? across(*length, *rows) : 1;
  }
  if (planar == std::uint64_t(PLANARCONFIG_SEPARATE) && samples && *samples > 0) named.blocks *= *samples;
  return named;
}

// A strip the directory lists takes at least 4 bytes of the file, its offset and its size 16 bits
// each (libtiff reads a list it reads a strip at a time in no smaller numbers).
constexpr std::uint64_t tiff_listing_bytes = 4;

std::optional<std::string> tiff_unlisted(std::uint64_t blocks, bool tiled, std::uint64_t file_bytes) {
  if (blocks <= file_bytes / tiff_listing_bytes) return std::nullopt;
  return "the TIFF image names " + std::to_string(blocks) + (tiled ? " tiles" : " strips") + ", more than its " +
         std::to_string(file_bytes) + " bytes can list";
}

// Opens the picture `reader` reads (which must outlive it), reading its first directory, unless it
// names more strips than its bytes can list. The offsets and sizes of its strips are read when
// asked for, not all at once.
std::expected<TiffHandle, std::string> tiff_open(TiffReader& reader) {
  static const bool installed = [] {
    TIFFSetErrorHandler(tiff_error_handler);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)installed;
  const TiffBlocksNamed named = tiff_blocks_named(reader.source);
  if (auto problem = tiff_unlisted(named.blocks, named.tiled, reader.source.size())) return std::unexpected(*problem);
  tiff_error.clear();
  TiffHandle tiff(TIFFClientOpen("image", "rmO", &reader, source_read, source_write, source_seek, source_close,
                                 source_size, source_map, source_unmap),
                  TIFFClose);
  if (!tiff) return std::unexpected(tiff_error.empty() ? "invalid TIFF image" : tiff_error);
  return tiff;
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
    if (const auto memory = jpeg_stream_memory(stream)) {
      most = std::max(most, *memory);
    } else if (stream.size() < size) {
      most = std::max<std::uint64_t>(most, 220 * mib);
    }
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

// libtiff's tables of the strips' (or tiles') offsets and sizes, 8 bytes a strip each, made for
// every strip the layout names (however few the directory lists) once any is asked about. Past 2^20
// strips they grow as strips are asked about, each copied into one up to twice as large: three
// tables' worth at once at most.
std::uint64_t tiff_strip_tables(const TiffLayout& layout) {
  return layout.blocks * (layout.blocks < (std::uint64_t(1) << 20) ? 16 : 24);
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
// - the tables of the strips' offsets and sizes (an uncompressed picture in one strip is cut into
//   strips of about 8 KB when it is opened), which the strips' sizes can't be asked for without;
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
  // Counted again as libtiff counts them, with an uncompressed picture in one strip cut up.
  if (auto problem = tiff_unlisted(layout.blocks, TIFFIsTiled(tiff), file_bytes)) return std::unexpected(*problem);
  const std::uint64_t pixels = layout.width * layout.height;
  const std::uint64_t samples =
      layout.block_width * layout.block_height * layout.sample_bytes * (layout.predictor == 3 ? 2 : 1);
  const std::uint64_t tags = 3 * tiff_tag_bytes(source);
  std::uint64_t memory = 4 * pixels + samples + tags + tiff_strip_tables(layout) + decoder_tables;
  if (tiff_fax_coded(layout.compression)) memory += 16 * ((layout.block_width + 31) / 32 * 32);
  // What is known so far is checked before the strips are asked about, which loads their tables.
  if (auto problem = memory_problem(file_bytes, memory, limits)) return std::unexpected(*problem);
  memory += 2 * tiff_raw_bytes(tiff, layout, file_bytes);
  if (layout.compression == COMPRESSION_JPEG) memory += tiff_jpeg_memory(tiff, source, layout);
  return TiffPlan{std::uint32_t(layout.width), std::uint32_t(layout.height), memory};
}

}  // namespace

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

}  // namespace ovla::system::image_detail
