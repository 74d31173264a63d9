#include "main/system/webp_lossless.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

namespace ovla::system {
namespace {

constexpr unsigned literal_codes = 256, length_codes = 24, distance_codes = 40;
constexpr unsigned longest_code = 15;
constexpr unsigned max_cache_bits = 11;
// Groups are named by 16 bits of the entropy image's pixels.
constexpr std::size_t group_names = 65536;
// The order in which a code's lengths' own code lengths are written.
constexpr std::array<std::uint8_t, 19> length_code_order = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                            7,  8,  9, 10, 11, 12, 13, 14, 15};

// libwebp's decoding tables: a first level of 2^8 entries of 4 bytes, and second levels for longer
// codes. A group of five codes gets room for the largest tables its alphabets can need, which
// grows with the colour cache; a group's own record takes 568 bytes.
constexpr unsigned root_bits = 8;
constexpr std::uint64_t table_entry_bytes = 4;
constexpr std::uint64_t group_bytes = 568;
constexpr std::uint64_t segment_bytes = 32;
constexpr std::uint32_t fixed_table = 630 * 3 + 410;
constexpr std::array<std::uint32_t, max_cache_bits + 1> group_table_size = {
    fixed_table + 654, fixed_table + 656,  fixed_table + 658,  fixed_table + 662,
    fixed_table + 670, fixed_table + 686,  fixed_table + 718,  fixed_table + 782,
    fixed_table + 912, fixed_table + 1168, fixed_table + 1680, fixed_table + 2704};

std::uint64_t subsampled(std::uint64_t size, unsigned bits) { return (size + (1u << bits) - 1) >> bits; }

// The stream's bits, lowest first, read through a window of its bytes; past the end they read as
// zero, and the reader remembers it.
class Bits {
 public:
  explicit Bits(const WebpLosslessRead& read) : read_(read), window_(64 * 1024) {}

  std::uint32_t peek(unsigned count) {
    const std::uint64_t at = position_ / 8;
    if (at + 8 > window_at_ + window_size_ && !ended_) fill(at);
    std::uint64_t value = 0;
    const std::size_t from = std::size_t(at - window_at_);
    if (from + 8 <= window_size_) {
      std::memcpy(&value, window_.data() + from, 8);
      if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    } else {
      for (std::size_t i = 0; from + i < window_size_; ++i) value |= std::uint64_t(window_[from + i]) << (8 * i);
    }
    return std::uint32_t(value >> (position_ % 8)) & ((std::uint32_t(1) << count) - 1);
  }
  void skip(unsigned count) { position_ += count; }
  // Up to 24 bits.
  std::uint32_t read(unsigned count) {
    const std::uint32_t value = peek(count);
    skip(count);
    return value;
  }
  bool past_end() {
    if (!ended_ && position_ > 8 * (window_at_ + window_size_)) fill(position_ / 8);
    return ended_ && position_ > 8 * (window_at_ + window_size_);
  }

 private:
  // The window moved to start at byte `at`; a read short of the window's size is the stream's end.
  void fill(std::uint64_t at) {
    window_at_ = at;
    window_size_ = read_(at, window_);
    ended_ = window_size_ < window_.size();
  }

  const WebpLosslessRead& read_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_at_ = 0;
  std::size_t window_size_ = 0;
  bool ended_ = false;
  std::uint64_t position_ = 0;
};

// A prefix code read from the stream: whether libwebp takes it, how large its tables are there, and
// (when asked for) a table to decode its symbols with.
class PrefixCode {
 public:
  // From each symbol's code length; false for lengths that make no code libwebp builds: none, or
  // an incomplete or oversubscribed code of more than one symbol.
  bool build(std::span<const std::uint8_t> lengths, bool decodable) {
    std::array<std::uint32_t, longest_code + 1> count{};
    std::uint32_t used = 0;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      ++count[lengths[s]];
      if (lengths[s] != 0) used++, single_symbol_ = std::uint32_t(s);
    }
    single_ = used == 1;
    libwebp_entries_ = 1u << root_bits;
    if (used == 0) return false;
    if (single_) return true;
    std::int64_t open = 1;
    for (unsigned length = 1; length <= longest_code; ++length) {
      open = 2 * open - count[length];
      if (open < 0) return false;
    }
    if (open != 0) return false;
    libwebp_entries_ = libwebp_table_size(count);
    if (decodable) make_table(lengths, count);
    return true;
  }

  bool single() const { return single_; }
  // The entries libwebp sizes its tables for this code at.
  std::uint32_t libwebp_entries() const { return libwebp_entries_; }

  std::uint32_t read(Bits& bits) const {
    if (single_) return single_symbol_;
    const std::uint32_t entry = table_[bits.peek(longest_)];
    bits.skip(entry & 0xf);
    return entry >> 4;
  }

 private:
  // libwebp's count of its tables' entries, as it sizes them before building them: its first
  // level, and a second-level table for each run of longer codes that share their first 8 bits
  // (the first-level codes left out of the walk, as libwebp leaves them when it only counts).
  static std::uint32_t libwebp_table_size(std::array<std::uint32_t, longest_code + 1> count) {
    std::uint32_t total = 1u << root_bits;
    const std::uint32_t mask = total - 1;
    std::uint32_t key = 0, low = ~0u;
    for (unsigned length = root_bits + 1; length <= longest_code; ++length) {
      for (; count[length] > 0; --count[length]) {
        if ((key & mask) != low) {
          unsigned bits_of_table = length;
          for (std::int64_t left = std::int64_t(1) << (length - root_bits); bits_of_table < longest_code; left <<= 1) {
            left -= count[bits_of_table];
            if (left <= 0) break;
            ++bits_of_table;
          }
          total += 1u << (bits_of_table - root_bits);
          low = key & mask;
        }
        std::uint32_t step = 1u << (length - 1);
        while (key & step) step >>= 1;
        key = step ? (key & (step - 1)) + step : key;
      }
    }
    return total;
  }

  // A table of every `longest_` bits: the symbol whose code they start with, and its length.
  void make_table(std::span<const std::uint8_t> lengths, const std::array<std::uint32_t, longest_code + 1>& count) {
    longest_ = 1;
    for (unsigned length = 1; length <= longest_code; ++length)
      if (count[length] != 0) longest_ = length;
    std::array<std::uint32_t, longest_code + 2> next{};
    for (unsigned length = 1; length <= longest_code; ++length) next[length + 1] = (next[length] + count[length]) << 1;
    table_.assign(std::size_t(1) << longest_, 0);
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      const unsigned length = lengths[s];
      if (length == 0) continue;
      const std::uint32_t code = next[length]++;
      std::uint32_t reversed = 0;
      for (unsigned i = 0; i < length; ++i) reversed |= (code >> i & 1) << (length - 1 - i);
      for (std::size_t at = reversed; at < table_.size(); at += std::size_t(1) << length)
        table_[at] = std::uint32_t(s) << 4 | length;
    }
  }

  bool single_ = false;
  std::uint32_t single_symbol_ = 0;
  std::uint32_t libwebp_entries_ = 0;
  unsigned longest_ = 0;
  std::vector<std::uint32_t> table_;
};

using Fault = WebpLosslessFault;

// The fault of a read that went wrong: the bytes ran out, or libwebp refuses what they say.
Fault fault_of(Bits& bits) { return bits.past_end() ? Fault::Truncated : Fault::Invalid; }

// Reads one prefix code over an alphabet of `alphabet` symbols, as libwebp reads it.
std::expected<PrefixCode, Fault> read_code(Bits& bits, std::size_t alphabet, bool decodable,
                                           std::vector<std::uint8_t>& lengths) {
  lengths.assign(alphabet, 0);
  if (bits.read(1)) {  // one or two symbols, named
    const bool two = bits.read(1);
    const std::uint32_t first = bits.read(bits.read(1) ? 8 : 1);
    if (first < alphabet) lengths[first] = 1;
    if (two) {
      const std::uint32_t second = bits.read(8);
      if (second < alphabet) lengths[second] = 1;
    }
  } else {  // every symbol's length, in a code of their own
    std::array<std::uint8_t, length_code_order.size()> length_lengths{};
    const unsigned written = bits.read(4) + 4;
    for (unsigned i = 0; i < written; ++i) length_lengths[length_code_order[i]] = std::uint8_t(bits.read(3));
    PrefixCode length_code;
    if (!length_code.build(length_lengths, true)) return std::unexpected(fault_of(bits));
    std::size_t tokens = alphabet;
    if (bits.read(1)) {
      tokens = 2 + bits.read(2 + 2 * bits.read(3));
      if (tokens > alphabet) return std::unexpected(fault_of(bits));
    }
    std::uint8_t previous = 8;
    for (std::size_t symbol = 0; symbol < alphabet && tokens-- > 0;) {
      const std::uint32_t token = length_code.read(bits);
      if (token < 16) {
        lengths[symbol++] = std::uint8_t(token);
        if (token != 0) previous = std::uint8_t(token);
        continue;
      }
      constexpr unsigned extra[] = {2, 3, 7}, offset[] = {3, 3, 11};
      const std::size_t repeat = bits.read(extra[token - 16]) + offset[token - 16];
      if (symbol + repeat > alphabet) return std::unexpected(fault_of(bits));
      std::fill_n(lengths.begin() + std::ptrdiff_t(symbol), repeat, token == 16 ? previous : 0);
      symbol += repeat;
    }
  }
  if (bits.past_end()) return std::unexpected(Fault::Truncated);
  PrefixCode code;
  if (!code.build(lengths, decodable)) return std::unexpected(Fault::Invalid);
  return code;
}

// The five codes of a group: green (with the lengths of copies and the colour cache's indexes),
// red, blue, alpha, and the distances of copies.
struct Group {
  std::array<PrefixCode, 5> codes;
  const PrefixCode& green() const { return codes[0]; }
};

std::size_t green_alphabet(unsigned cache_bits) {
  return literal_codes + length_codes + (cache_bits > 0 ? std::size_t(1) << cache_bits : 0);
}

std::expected<Group, Fault> read_group(Bits& bits, unsigned cache_bits, bool decodable,
                                       std::vector<std::uint8_t>& lengths) {
  Group group;
  const std::size_t alphabets[] = {green_alphabet(cache_bits), literal_codes, literal_codes, literal_codes,
                                   distance_codes};
  for (std::size_t i = 0; i < 5; ++i) {
    auto code = read_code(bits, alphabets[i], decodable, lengths);
    if (!code) return std::unexpected(code.error());
    group.codes[i] = std::move(*code);
  }
  return group;
}

// libwebp's tables for a stream's groups: one block with room for every group's largest tables,
// and a further block (as large as the last, or the table) whenever a table would reach its end.
class Tables {
 public:
  explicit Tables(std::uint64_t room) : block_(room), total_(room) {}
  void add(std::uint64_t entries) {
    if (used_ + entries >= block_) {
      block_ = std::max<std::uint64_t>(entries, block_);
      total_ += block_;
      used_ = 0;
      ++blocks_;
    }
    used_ += entries;
  }
  std::uint64_t bytes() const { return total_ * table_entry_bytes + blocks_ * segment_bytes; }

 private:
  std::uint64_t block_, total_;
  std::uint64_t used_ = 0, blocks_ = 0;
};

// The two-bit number of a copy's length or distance, with its extra bits.
std::uint64_t copy_size(std::uint32_t symbol, Bits& bits) {
  if (symbol < 4) return symbol + 1;
  const unsigned extra = (symbol - 2) >> 1;
  return ((2 + (symbol & 1)) << extra) + bits.read(extra) + 1;
}

// What reading a sub-image held for a while: its codes' tables and colour cache.
struct SubImage {
  std::uint64_t passing = 0;
};

// Decodes a sub-image of `width` x `height` pixels (a transform's data, the entropy image) for its
// length, handing each literal pixel's red and green to `literal` (every other pixel repeats one
// before it). Its pixels' values are not kept.
template <typename Literal>
std::expected<SubImage, Fault> read_sub_image(Bits& bits, std::uint64_t width, std::uint64_t height,
                                              std::vector<std::uint8_t>& lengths, Literal literal) {
  unsigned cache_bits = 0;
  if (bits.read(1)) {
    cache_bits = bits.read(4);
    if (cache_bits < 1 || cache_bits > max_cache_bits) return std::unexpected(fault_of(bits));
  }
  auto group = read_group(bits, cache_bits, true, lengths);
  if (!group) return std::unexpected(group.error());
  Tables tables(group_table_size[cache_bits]);
  for (const auto& code : group->codes) tables.add(code.libwebp_entries());
  const std::uint64_t cache = cache_bits > 0 ? std::uint64_t(4) << cache_bits : 0;
  const SubImage sub{tables.bytes() + group_bytes + cache + 4 * green_alphabet(cache_bits) + 512};

  const auto& [green, red, blue, alpha, distance] = group->codes;
  const std::uint64_t total = width * height;
  // A picture of one literal colour reads no bits at all.
  if (green.single() && red.single() && blue.single() && alpha.single() && green.read(bits) < literal_codes) {
    if (total > 0) literal(red.read(bits), green.read(bits));
    return sub;
  }
  for (std::uint64_t at = 0; at < total;) {
    if (bits.past_end()) return std::unexpected(Fault::Truncated);
    const std::uint32_t symbol = green.read(bits);
    if (symbol < literal_codes) {
      const std::uint32_t r = red.read(bits);
      blue.read(bits), alpha.read(bits);
      literal(r, symbol);
      ++at;
    } else if (symbol < literal_codes + length_codes) {
      const std::uint64_t length = copy_size(symbol - literal_codes, bits);
      copy_size(distance.read(bits), bits);
      if (length > total - at) return std::unexpected(fault_of(bits));
      at += length;
    } else {
      ++at;  // from the colour cache
    }
  }
  if (bits.past_end()) return std::unexpected(Fault::Truncated);
  return sub;
}

}  // namespace

std::expected<WebpLosslessHeader, WebpLosslessFault> webp_lossless_header(const WebpLosslessRead& read,
                                                                          std::uint32_t width, std::uint32_t height) {
  Bits bits(read);
  std::vector<std::uint8_t> lengths;
  WebpLosslessHeader header;
  std::uint64_t coded_width = width;
  const auto no_literal = [](std::uint32_t, std::uint32_t) {};

  // The transforms, each at most once, in the order they are undone.
  unsigned transforms = 0, seen = 0;
  bool palette_first = false;
  while (bits.read(1)) {
    const unsigned type = bits.read(2);
    if (seen & (1u << type)) return std::unexpected(fault_of(bits));
    seen |= 1u << type;
    if (transforms++ == 0) palette_first = type == 3;
    if (type == 0 || type == 1) {  // predictor, cross-colour: a sub-image of blocks
      const unsigned block_bits = bits.read(3) + 2;
      const std::uint64_t w = subsampled(coded_width, block_bits), h = subsampled(height, block_bits);
      auto sub = read_sub_image(bits, w, h, lengths, no_literal);
      if (!sub) return std::unexpected(sub.error());
      header.passing = std::max(header.passing, sub->passing);
      header.kept += 4 * w * h;
    } else if (type == 3) {  // colour indexing: a palette, which packs pixels when small
      const unsigned colours = bits.read(8) + 1;
      auto sub = read_sub_image(bits, colours, 1, lengths, no_literal);
      if (!sub) return std::unexpected(sub.error());
      header.passing = std::max(header.passing, sub->passing + 4 * colours);
      const unsigned pack = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
      header.kept += 4 * (std::uint64_t(1) << (8 >> pack));
      coded_width = subsampled(coded_width, pack);
    }
  }

  unsigned cache_bits = 0;
  if (bits.read(1)) {
    cache_bits = bits.read(4);
    if (cache_bits < 1 || cache_bits > max_cache_bits) return std::unexpected(fault_of(bits));
  }

  // The entropy image, whose pixels name the group of codes for each block. Its distinct values
  // are those of its literal pixels, since every other pixel repeats an earlier one.
  std::vector<bool> named;
  std::uint32_t highest = 0;
  std::uint64_t groups = 1;
  bool renamed = false;
  if (bits.read(1)) {
    const unsigned block_bits = bits.read(3) + 2;
    const std::uint64_t w = subsampled(coded_width, block_bits), h = subsampled(height, block_bits);
    named.assign(group_names, false);
    auto sub = read_sub_image(bits, w, h, lengths, [&](std::uint32_t red, std::uint32_t green) {
      const std::uint32_t name = red << 8 | green;
      named[name] = true;
      highest = std::max(highest, name);
    });
    if (!sub) return std::unexpected(sub.error());
    header.kept += 4 * w * h;
    groups = std::uint64_t(highest) + 1;
    // Past 1000 groups (or more than the picture's pixels) libwebp keeps only those named.
    if (groups > 1000 || groups > coded_width * height) {
      renamed = true;
      header.passing = std::max(header.passing, sub->passing + 4 * groups);
      groups = std::uint64_t(std::count(named.begin(), named.end(), true));
    } else {
      header.passing = std::max(header.passing, sub->passing);
    }
  }
  if (bits.past_end()) return std::unexpected(Fault::Truncated);
  if (groups > webp_lossless_group_limit) return std::unexpected(Fault::TooManyGroups);

  // Every group's codes, read for their tables' sizes; those of names not in use are read and
  // dropped.
  Tables tables(groups * group_table_size[cache_bits]);
  bool single_red_blue_alpha = true;
  for (std::uint32_t name = 0; name <= highest; ++name) {
    auto group = read_group(bits, cache_bits, false, lengths);
    if (!group) return std::unexpected(group.error());
    if (renamed && !named[name]) continue;
    for (const auto& code : group->codes) tables.add(code.libwebp_entries());
    single_red_blue_alpha =
        single_red_blue_alpha && group->codes[1].single() && group->codes[2].single() && group->codes[3].single();
  }
  header.kept += groups * group_bytes + tables.bytes() + (cache_bits > 0 ? std::uint64_t(4) << cache_bits : 0);
  header.passing += 4 * green_alphabet(cache_bits) + 512;
  header.coded_width = std::uint32_t(coded_width);
  header.groups = std::uint32_t(groups);
  header.alpha_in_bytes = transforms == 1 && palette_first && cache_bits == 0 && single_red_blue_alpha;
  return header;
}

std::expected<WebpLosslessHeader, WebpLosslessFault> webp_lossless_header(std::span<const std::uint8_t> stream,
                                                                          std::uint32_t width, std::uint32_t height) {
  const WebpLosslessRead read = [stream](std::uint64_t at, std::span<std::uint8_t> into) {
    const std::size_t count = at < stream.size() ? std::min(into.size(), std::size_t(stream.size() - at)) : 0;
    std::copy_n(stream.begin() + std::ptrdiff_t(at), count, into.begin());
    return count;
  };
  return webp_lossless_header(read, width, height);
}

}  // namespace ovla::system
