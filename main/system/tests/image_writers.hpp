#pragma once
// Pictures written by hand, in the shapes that make a decoder hold the most: up to the largest sizes
// the program accepts, with blank pixels coded in a few bits each (or none), so that making them
// takes no time that an encoder would need for millions of pixels.

#include <tiffio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "main/system/tests/image_fixtures.hpp"

namespace ovla::system::testing {

// Bits packed from the lowest bit of each byte up (deflate, GIF's LZW, WebP's lossless streams).
class LowBitsFirst {
 public:
  // Up to 24 bits.
  void put(std::uint32_t value, unsigned count) {
    pending_ |= std::uint64_t(value & ((std::uint32_t(1) << count) - 1)) << used_;
    for (used_ += count; used_ >= 8; used_ -= 8, pending_ >>= 8) bytes_ += char(pending_ & 0xff);
  }
  // A Huffman code's bits, its first bit first.
  void put_code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) put(code >> i & 1, 1);
  }
  std::string bytes() const { return used_ > 0 ? bytes_ + char(pending_ & 0xff) : bytes_; }

 private:
  std::string bytes_;
  std::uint64_t pending_ = 0;  // the bits not yet in a whole byte
  unsigned used_ = 0;
};

// Bits packed from the highest bit of each byte down, a 0xff byte followed by a zero one (JPEG's
// entropy-coded data).
class HighBitsFirst {
 public:
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      byte_ = std::uint8_t(byte_ << 1 | (value >> i & 1));
      if (++used_ == 8) flush();
    }
  }
  std::string bytes() {
    while (used_ != 0) put(1, 1);  // the last byte filled with ones
    return bytes_;
  }

 private:
  void flush() {
    bytes_ += char(byte_);
    if (byte_ == 0xff) bytes_ += '\0';
    byte_ = 0;
    used_ = 0;
  }
  std::string bytes_;
  std::uint8_t byte_ = 0;
  unsigned used_ = 0;
};

inline std::string little_endian(std::uint64_t value, unsigned bytes) {
  std::string out;
  for (unsigned i = 0; i < bytes; ++i) out += char(value >> (8 * i) & 0xff);
  return out;
}

// ---------------------------------------------------------------------------------------------
// PNG

// `count` zero bytes as a zlib stream: one literal, then copies of 258 bytes at distance 1, in
// deflate's fixed codes (13 bits for each 258 bytes).
inline std::string zlib_zeros(std::uint64_t count) {
  LowBitsFirst bits;
  bits.put(1, 1);  // the last block
  bits.put(1, 2);  // fixed codes
  std::uint64_t left = count;
  const auto literal_zero = [&] { bits.put_code(0x30, 8), --left; };
  if (left > 0) literal_zero();
  for (; left >= 258; left -= 258) bits.put_code(0xc5, 8), bits.put_code(0, 5);  // length 258, distance 1
  while (left > 0) literal_zero();
  bits.put_code(0, 7);  // end of block
  const std::uint32_t adler = std::uint32_t(count % 65521) << 16 | 1;
  return std::string("\x78\x01", 2) + bits.bytes() + big_endian_32(adler);
}

// A PNG of `width` x `height` zero pixels in one colour type and depth, not interlaced, with a text
// chunk of `padding` bytes before its data.
inline std::string png_blank(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
                             std::size_t padding = 0) {
  const unsigned samples[] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint64_t row = (std::uint64_t(width) * samples[colour] * depth + 7) / 8 + 1;
  const std::string header =
      big_endian_32(width) + big_endian_32(height) + char(depth) + char(colour) + '\0' + '\0' + '\0';
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header);
  if (colour == 3) png += png_chunk("PLTE", std::string("\x10\x20\x30", 3));
  if (padding > 0) png += png_chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(padding, 'x'));
  return png + png_chunk("IDAT", zlib_zeros(row * height)) + png_chunk("IEND", "");
}

// ---------------------------------------------------------------------------------------------
// GIF

// A GIF of `width` x `height` pixels of its first colour, with a comment of `padding` bytes.
inline std::string gif_blank(std::uint16_t width, std::uint16_t height, std::size_t padding = 0) {
  std::string gif = "GIF89a" + little_endian(width, 2) + little_endian(height, 2) + std::string("\x80\0\0", 3) +
                    std::string("\xff\0\0\0\0\xff", 6);
  if (padding > 0) {
    gif += "\x21\xfe";
    for (std::size_t left = padding; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, 255);
      gif += char(n) + std::string(n, 'x');
      left -= n;
    }
    gif += '\0';
  }
  gif += "\x2c" + little_endian(0, 4) + little_endian(width, 2) + little_endian(height, 2) + '\0';
  // The pixels in LZW codes of two-bit symbols: each code after a clear names a run one longer than
  // the last (the code the decoder is about to add), tracking the width the decoder reads at.
  LowBitsFirst bits;
  constexpr std::uint32_t clear = 4, end = 5;
  unsigned size = 3;
  std::uint32_t avail = 6;
  std::uint64_t run = 0, left = std::uint64_t(width) * height;
  const auto restart = [&] {
    bits.put(clear, size);
    size = 3, avail = 6, run = 0;
  };
  restart();
  while (left > 0) {
    if (run == 0) {
      bits.put(0, size);  // a run of one, adding nothing
      run = 1, left -= 1;
      continue;
    }
    const bool longer = left > run;
    bits.put(longer ? avail : 0, size);
    run = longer ? run + 1 : 1;
    left -= run;
    ++avail;
    if ((avail & ((1u << size) - 1)) == 0 && avail <= 0xfff) ++size;
    if (avail >= 4000) restart();
  }
  bits.put(end, size);
  const std::string data = bits.bytes();
  gif += '\x02';
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    gif += char(block.size()) + block;
  }
  return gif + '\0' + '\x3b';
}

// ---------------------------------------------------------------------------------------------
// JPEG

// A JPEG of `width` x `height` blank pixels in one component (grey) or three (the first sampled at
// `across` and `down` times the others' resolution): each 8x8 block costs two bits (one for a
// progressive picture, whose only scan holds the blocks' first coefficients).
inline std::string jpeg_blank(std::uint16_t width, std::uint16_t height, bool progressive, unsigned components = 1,
                              unsigned across = 1, unsigned down = 1) {
  const auto segment = [](std::uint8_t marker, const std::string& body) {
    return std::string{'\xff', char(marker)} + char((body.size() + 2) >> 8) + char((body.size() + 2) & 0xff) + body;
  };
  // One code of one bit: "0", for symbol 0 (a DC difference of nothing; the end of a block).
  const std::string one_code = std::string(1, '\x01') + std::string(15, '\0') + '\0';
  std::string frame = std::string(1, '\x08') + char(height >> 8) + char(height & 0xff) + char(width >> 8) +
                      char(width & 0xff) + char(components);
  std::string scan(1, char(components));
  for (unsigned c = 1; c <= components; ++c) {
    frame += std::string{char(c), char(c == 1 ? across << 4 | down : 0x11), '\0'};
    scan += std::string{char(c), '\0'};
  }
  scan += std::string{'\0', char(progressive ? 0 : 63), '\0'};
  std::string jpeg = "\xff\xd8";
  jpeg += segment(0xdb, std::string(1, '\0') + std::string(64, '\x01'));
  jpeg += segment(progressive ? 0xc2 : 0xc0, frame);
  jpeg += segment(0xc4, std::string(1, '\x00') + one_code);
  jpeg += segment(0xc4, std::string(1, '\x10') + one_code);
  jpeg += segment(0xda, scan);
  const unsigned mcu_w = 8 * (components > 1 ? across : 1), mcu_h = 8 * (components > 1 ? down : 1);
  const std::uint64_t mcus = std::uint64_t((width + mcu_w - 1) / mcu_w) * ((height + mcu_h - 1) / mcu_h);
  const std::uint64_t blocks = mcus * (components > 1 ? across * down + components - 1 : 1);
  const std::uint64_t bits = blocks * (progressive ? 1 : 2);
  return jpeg + std::string((bits + 7) / 8, '\0') + "\xff\xd9";
}

// ---------------------------------------------------------------------------------------------
// WebP

// The parts of a lossless stream: codes that leave the pixels no bits at all.
class LosslessStream {
 public:
  // A prefix code with one symbol, which costs no bits.
  void single_code(std::uint32_t symbol) {
    bits_.put(1, 1);  // simple
    bits_.put(0, 1);  // one symbol
    bits_.put(symbol > 1, 1);
    bits_.put(symbol, symbol > 1 ? 8 : 1);
  }
  // A prefix code of the first 256 symbols at eight bits each, the symbol its own code.
  void flat_code() {
    bits_.put(0, 1);  // normal
    bits_.put(8, 4);  // twelve code length codes, up to the one for length 8
    const unsigned lengths[12] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // lengths 0 and 8, one bit each
    for (unsigned length : lengths) bits_.put(length, 3);
    bits_.put(1, 1);                                     // a count of lengths follows
    bits_.put(3, 3);                                     // in eight bits
    bits_.put(254, 8);                                   // 256 of them
    for (int i = 0; i < 256; ++i) bits_.put_code(1, 1);  // each 8
  }
  // The five codes of a group whose pixels are all `argb`.
  void constant_codes(std::uint32_t argb) {
    single_code(argb >> 8 & 0xff);
    single_code(argb >> 16 & 0xff);
    single_code(argb & 0xff);
    single_code(argb >> 24);
    single_code(0);
  }
  LowBitsFirst& bits() { return bits_; }
  std::string bytes() const { return bits_.bytes() + std::string(8, '\0'); }

 private:
  LowBitsFirst bits_;
};

// A lossless picture (or an alpha plane) of blank pixels: with a palette of `colours` entries (the
// pixels packed up to eight a byte for two colours), a colour cache of `cache_bits`, and `groups`
// groups of codes over the picture in blocks of 4 x 4 (their codes' indexes in the entropy image at
// eight or sixteen bits a block).
struct LosslessShape {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  unsigned colours = 0;
  unsigned cache_bits = 0;
  unsigned groups = 1;
  bool predictor = false;  // a predictor transform in blocks of 4 x 4
};

inline std::uint32_t subsampled(std::uint32_t size, unsigned bits) { return (size + (1u << bits) - 1) >> bits; }

// The stream after its header (as an alpha chunk holds it).
inline std::string lossless_body(const LosslessShape& s) {
  LosslessStream out;
  auto& bits = out.bits();
  std::uint32_t width = s.width;
  if (s.predictor) {
    bits.put(1, 1), bits.put(0, 2), bits.put(0, 3);  // predictor, blocks of 4
    bits.put(0, 1);                                  // no colour cache
    out.constant_codes(0xff000000);
  }
  if (s.colours > 0) {
    bits.put(1, 1), bits.put(3, 2), bits.put(s.colours - 1, 8);  // colour indexing
    bits.put(0, 1);
    out.constant_codes(0xff000000);
    const unsigned pack = s.colours > 16 ? 0 : s.colours > 4 ? 1 : s.colours > 2 ? 2 : 3;
    width = subsampled(width, pack);
  }
  bits.put(0, 1);  // no more transforms
  if (s.cache_bits > 0)
    bits.put(1, 1), bits.put(s.cache_bits, 4);
  else
    bits.put(0, 1);
  if (s.groups > 1) {
    bits.put(1, 1), bits.put(0, 3);  // an entropy image in blocks of 4
    bits.put(0, 1);
    const bool wide = s.groups > 256;
    out.flat_code();
    if (wide)
      out.flat_code();
    else
      out.single_code(0);
    out.single_code(0), out.single_code(0), out.single_code(0);
    const auto reversed = [](std::uint32_t b) {
      std::uint32_t r = 0;
      for (int i = 0; i < 8; ++i) r |= (b >> i & 1) << (7 - i);
      return r;
    };
    const std::uint64_t blocks = std::uint64_t(subsampled(width, 2)) * subsampled(s.height, 2);
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const std::uint32_t group = std::uint32_t(i % s.groups);
      bits.put(reversed(group & 0xff), 8);
      if (wide) bits.put(reversed(group >> 8), 8);
    }
  } else {
    bits.put(0, 1);
  }
  for (unsigned g = 0; g < s.groups; ++g) {
    out.single_code(0);  // green (or the palette index)
    out.single_code(0), out.single_code(0), out.single_code(0xff), out.single_code(0);
  }
  return out.bytes();
}

inline std::string lossless_stream(const LosslessShape& s) {
  LowBitsFirst header;
  header.put(0x2f, 8);
  header.put(s.width - 1, 14);
  header.put(s.height - 1, 14);
  header.put(1, 1);  // uses alpha
  header.put(0, 3);
  return header.bytes() + lossless_body(s);
}

// A lossy key frame of `width` x `height` blank pixels: all of its data zero bytes, which read as
// the first choice everywhere (no filter, no coefficients, every block predicted from its edges).
inline std::string lossy_frame(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t macroblocks = std::uint64_t((width + 15) / 16) * ((height + 15) / 16);
  // The modes take about four bits a block, in a first part of at most 2^19 - 1 bytes.
  const std::uint64_t modes = std::min<std::uint64_t>(macroblocks + 4096, (1 << 19) - 1);
  const std::uint64_t tokens = 8 * macroblocks + 4096;
  const std::uint32_t tag = std::uint32_t(modes) << 5 | 1 << 4;  // a key frame, shown
  return little_endian(tag, 3) + "\x9d\x01\x2a" + little_endian(width, 2) + little_endian(height, 2) +
         std::string(modes + tokens, '\0');
}

inline std::string riff_chunk(std::string_view fourcc, const std::string& data) {
  return std::string(fourcc) + little_endian(data.size(), 4) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}

// A WebP file of the chunks; with `padding`, an unknown chunk of that many bytes first.
inline std::string webp_file(std::uint32_t width, std::uint32_t height, bool alpha, const std::string& image_chunk,
                             const std::string& alpha_chunk = "", std::size_t padding = 0) {
  std::string body;
  if (alpha || padding > 0 || !alpha_chunk.empty()) {
    body += riff_chunk("VP8X", std::string(1, char(alpha ? 0x10 : 0)) + std::string(3, '\0') +
                                   little_endian(width - 1, 3) + little_endian(height - 1, 3));
    if (padding > 0) body += riff_chunk("XPAD", std::string(padding, 'x'));
    if (!alpha_chunk.empty()) body += riff_chunk("ALPH", alpha_chunk);
  }
  body += image_chunk;
  return "RIFF" + little_endian(body.size() + 4, 4) + "WEBP" + body;
}

inline std::string webp_lossless(const LosslessShape& shape, std::size_t padding = 0) {
  return webp_file(shape.width, shape.height, false, riff_chunk("VP8L", lossless_stream(shape)), "", padding);
}

// A lossy picture, its alpha (when given) coded losslessly in `alpha`'s shape.
inline std::string webp_lossy(std::uint32_t width, std::uint32_t height, const LosslessShape* alpha = nullptr,
                              std::size_t padding = 0) {
  const std::string alpha_chunk = alpha ? std::string(1, '\x01') + lossless_body(*alpha) : "";
  return webp_file(width, height, alpha != nullptr, riff_chunk("VP8 ", lossy_frame(width, height)), alpha_chunk,
                   padding);
}

// ---------------------------------------------------------------------------------------------
// TIFF

struct TiffShape {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint16_t samples = 1;
  std::uint16_t bits = 8;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t rows_per_strip = 0;  // 0: libtiff's choice
  std::uint32_t tile = 0;            // the side of square tiles, or strips
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t predictor = 0;
  bool separate = false;        // one plane a sample
  std::size_t description = 0;  // the bytes of a description
  std::string strip = "";       // when given, the one strip's bytes as they stand, not encoded
};

// A TIFF of blank pixels written by libtiff at `path`, its bytes.
inline std::string tiff_blank(const TiffShape& s, const std::filesystem::path& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  if (s.samples == 4 || s.samples == 2) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (s.predictor) TIFFSetField(tiff, TIFFTAG_PREDICTOR, s.predictor);
  if (s.compression == COMPRESSION_JPEG) TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 75);
  if (s.description > 0) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, std::string(s.description, 'x').c_str());
  const std::uint16_t planes = s.separate ? s.samples : 1;
  if (!s.strip.empty()) {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, s.height);
    TIFFWriteRawStrip(tiff, 0, const_cast<char*>(s.strip.data()), tmsize_t(s.strip.size()));
  } else if (s.tile > 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, s.tile);
    std::vector<std::uint8_t> blank(TIFFTileSize(tiff));
    for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tiff); ++t) TIFFWriteEncodedTile(tiff, t, blank.data(), -1);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip ? s.rows_per_strip : TIFFDefaultStripSize(tiff, 0));
    std::vector<std::uint8_t> blank(TIFFScanlineSize(tiff));
    for (std::uint16_t plane = 0; plane < planes; ++plane)
      for (std::uint32_t y = 0; y < s.height; ++y) TIFFWriteScanline(tiff, blank.data(), y, plane);
  }
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TIFF written by hand of grey pixels in strips or tiles, each coded by PackBits and all of them
// the same bytes, so that millions take 4 bytes of the file each: its directory lists the offsets
// and sizes of `listed` of them in 16 bits each (of every one its layout names, when 0), and the
// file is padded to `bytes` where that is more.
struct TiffBlocks {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t rows_per_strip = 1;
  std::uint32_t tile = 0;  // the side of square tiles, or strips
  std::uint32_t listed = 0;
  std::size_t bytes = 0;
  std::uint16_t compression = COMPRESSION_PACKBITS;  // the blocks' bytes PackBits codes either way
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t samples = 1;
};

inline std::string tiff_blocks(const TiffBlocks& s) {
  const auto across = [](std::uint64_t size, std::uint64_t block) { return (size + block - 1) / block; };
  const std::uint64_t named =
      s.tile ? across(s.width, s.tile) * across(s.height, s.tile) : across(s.height, s.rows_per_strip);
  const std::uint64_t listed = s.listed ? s.listed : named;
  std::uint64_t left = s.tile ? std::uint64_t(s.tile) * s.tile : std::uint64_t(s.width) * s.rows_per_strip;
  std::string block;  // runs of up to 128 bytes of 0x80, a last single byte as a literal
  for (; left >= 2; left -= std::min<std::uint64_t>(left, 128))
    block += char(257 - std::min<std::uint64_t>(left, 128)) + std::string(1, '\x80');
  if (left == 1) block += std::string("\0\x80", 2);
  std::string t = "II*" + std::string(1, '\0') + little_endian(0, 4) + block;
  // Two 16-bit values sit in their entry; more lie after the block.
  const auto values = [&](std::uint16_t value) {
    if (listed <= 2) return little_endian(value, 2) + little_endian(listed == 2 ? value : 0, 2);
    const std::uint64_t at = t.size();
    for (std::uint64_t i = 0; i < listed; ++i) t += little_endian(value, 2);
    return little_endian(at, 4);
  };
  const std::string offsets = values(8), sizes = values(std::uint16_t(block.size()));
  struct Entry {
    std::uint16_t tag, type;
    std::uint64_t count;
    std::string value;
  };
  const auto number = [](std::uint16_t tag, std::uint32_t value) {
    return Entry{tag, TIFF_LONG, 1, little_endian(value, 4)};
  };
  const auto small = [](std::uint16_t tag, std::uint16_t value) {
    return Entry{tag, TIFF_SHORT, 1, little_endian(value, 4)};
  };
  std::vector<Entry> entries{number(TIFFTAG_IMAGEWIDTH, s.width),       number(TIFFTAG_IMAGELENGTH, s.height),
                             small(TIFFTAG_BITSPERSAMPLE, 8),           small(TIFFTAG_COMPRESSION, s.compression),
                             small(TIFFTAG_PHOTOMETRIC, s.photometric), small(TIFFTAG_SAMPLESPERPIXEL, s.samples)};
  if (s.tile) {
    entries.insert(entries.end(), {number(TIFFTAG_TILEWIDTH, s.tile),
                                   number(TIFFTAG_TILELENGTH, s.tile),
                                   {TIFFTAG_TILEOFFSETS, TIFF_SHORT, listed, offsets},
                                   {TIFFTAG_TILEBYTECOUNTS, TIFF_SHORT, listed, sizes}});
  } else {
    entries.insert(entries.end(), {{TIFFTAG_STRIPOFFSETS, TIFF_SHORT, listed, offsets},
                                   number(TIFFTAG_ROWSPERSTRIP, s.rows_per_strip),
                                   {TIFFTAG_STRIPBYTECOUNTS, TIFF_SHORT, listed, sizes}});
  }
  if (t.size() % 2) t += '\0';
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  t.replace(4, 4, little_endian(t.size(), 4));
  t += little_endian(entries.size(), 2);
  for (const auto& e : entries)
    t += little_endian(e.tag, 2) + little_endian(e.type, 2) + little_endian(e.count, 4) + e.value;
  t += little_endian(0, 4);
  if (t.size() < s.bytes) t.resize(s.bytes, '\0');
  return t;
}

}  // namespace ovla::system::testing
