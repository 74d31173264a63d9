#include "platform/tui/buffer.hpp"

#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <optional>

namespace platform::tui {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool holds_control_character(std::string_view grapheme) {
  if (grapheme.size() == 1) {
    const auto byte = static_cast<unsigned char>(grapheme[0]);
    return byte < 0x20 || byte >= 0x7F;  // a lone byte from 0x80 up is ill-formed
  }
  if (!platform::text::utf8_valid(grapheme)) return true;
  for (std::size_t i = 0; i < grapheme.size();) {
    const auto byte = static_cast<unsigned char>(grapheme[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return true;
      ++i;
      continue;
    }
    const auto decoded = platform::text::decode_at(grapheme, i);
    if (is_control(decoded.code_point)) return true;
    i += decoded.length;
  }
  return false;
}

namespace {

// The grapheme when it is one well-formed code point of the Basic Multilingual Plane written in
// two or three bytes (box drawing, block elements, most letters and symbols).
std::optional<char32_t> lone_bmp_code_point(std::string_view grapheme) {
  if (grapheme.size() < 2 || grapheme.size() > 3) return std::nullopt;
  const platform::text::Decoded d = platform::text::decode_at(grapheme, 0);
  if (!d.valid || d.length != grapheme.size()) return std::nullopt;
  return d.code_point;
}

// The width of such a code point. A frame writes and compares thousands of cells, most of them
// the same few symbols: the width tables are read once per code point, not once per cell.
std::uint16_t lone_code_point_cells(char32_t c, std::string_view grapheme) {
  // Each entry holds the width plus one; 0 until the code point is first measured.
  static std::array<std::atomic<std::uint8_t>, 0x10000> known{};
  std::atomic<std::uint8_t>& slot = known[c];
  if (const std::uint8_t w = slot.load(std::memory_order_relaxed); w != 0) return w - 1;
  const std::size_t w = platform::text::grapheme_width(grapheme);
  if (w < 0xFF) slot.store(static_cast<std::uint8_t>(w + 1), std::memory_order_relaxed);
  return static_cast<std::uint16_t>(std::min<std::size_t>(w, 0xFFFF));
}

// The grapheme cluster that starts at `offset`. Printable ASCII followed by ASCII (or nothing)
// is a cluster of its own; a text that is one code point is one cluster.
std::string_view next_grapheme(std::string_view text, std::size_t offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte >= 0x20 && byte < 0x7F &&
      (offset + 1 == text.size() || static_cast<unsigned char>(text[offset + 1]) < 0x80)) {
    return text.substr(offset, 1);
  }
  if (offset == 0 && lone_bmp_code_point(text)) return text;
  return *platform::text::Graphemes(text.substr(offset)).begin();
}

std::uint16_t grapheme_cells(std::string_view grapheme) {
  if (grapheme.size() == 1) {
    const auto byte = static_cast<unsigned char>(grapheme[0]);
    if (byte >= 0x20 && byte < 0x7F) return 1;
  }
  if (const std::optional<char32_t> c = lone_bmp_code_point(grapheme)) return lone_code_point_cells(*c, grapheme);
  const std::size_t w = platform::text::grapheme_width(grapheme);
  return static_cast<std::uint16_t>(std::min<std::size_t>(w, 0xFFFF));
}

}  // namespace

std::uint16_t cell_width(const Cell& cell) {
  if (cell.raw) return 1;
  if (cell.forced_width > 0) return cell.forced_width;
  // One byte: printable ASCII, or a control or stray byte that the writer replaces.
  if (cell.symbol.size() <= 1) return 1;
  if (const std::optional<char32_t> c = lone_bmp_code_point(cell.symbol)) {
    if (is_control(*c)) return 1;
    return std::max<std::uint16_t>(lone_code_point_cells(*c, cell.symbol), 1);
  }
  if (holds_control_character(cell.symbol)) return 1;
  return std::max<std::uint16_t>(grapheme_cells(cell.symbol), 1);
}

namespace {

// Makes the whole pages inside [start, start + bytes) present and writable in one call. A large
// terminal's grid spans hundreds of pages, and the fill that first writes them would otherwise
// take a fault on each, a trap into the kernel apiece: one call costs a third as much (more so on
// a virtual machine). Without the kernel's support (before Linux 5.14) the pages fault in as
// before.
void pages_populate(void* start, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)bytes;
#endif
}

// `content` as `count` copies of `cell`, in storage made present in one go when it is new.
void cells_fill(std::vector<Cell>& content, std::size_t count, const Cell& cell) {
  if (count > content.capacity()) {
    std::vector<Cell> fresh;
    fresh.reserve(count);
    pages_populate(fresh.data(), count * sizeof(Cell));
    content.swap(fresh);
  }
  content.assign(count, cell);
}

}  // namespace

Buffer Buffer::empty(const Rect& area) { return filled(area, Cell{}); }

Buffer Buffer::filled(const Rect& area, const Cell& cell) {
  Buffer buffer;
  buffer.area_ = area;
  cells_fill(buffer.content_, area.area(), cell);
  return buffer;
}

Cell* Buffer::cell(Position p) {
  if (!area_.contains(p)) return nullptr;
  return &content_[index_of(p)];
}

const Cell* Buffer::cell(Position p) const {
  if (!area_.contains(p)) return nullptr;
  return &content_[index_of(p)];
}

std::size_t Buffer::index_of(Position p) const {
  assert(area_.contains(p));
  return std::size_t{static_cast<std::uint16_t>(p.y - area_.y)} * area_.width +
         static_cast<std::uint16_t>(p.x - area_.x);
}

Position Buffer::position_of(std::size_t index) const {
  assert(index < content_.size());
  return Position{static_cast<std::uint16_t>(area_.x + index % area_.width),
                  static_cast<std::uint16_t>(area_.y + index / area_.width)};
}

Position Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                             const Style& style) {
  if (!area_.contains(Position{x, y})) return Position{x, y};
  const std::size_t room = std::min<std::size_t>(max_width, area_.right() - x);
  std::size_t used = 0;
  const std::size_t row = index_of(Position{area_.x, y});
  bool first = true;

  for (std::size_t next = 0; next < text.size();) {
    std::string_view grapheme = next_grapheme(text, next);
    next += grapheme.size();
    if (holds_control_character(grapheme)) grapheme = replacement;
    const std::uint16_t width = grapheme_cells(grapheme);
    if (width == 0) continue;
    if (used + width > room) break;

    const std::size_t column = x - area_.x + used;
    if (first) {
      // A wide grapheme starting left of the write would be cut in half: blank it.
      for (std::size_t back = 1; back <= 2 && back <= column; ++back) {
        Cell& left = content_[row + column - back];
        if (!left.covered && !left.raw && cell_width(left) > back) {
          left.symbol.clear();
          left.symbol.push_back(' ');
          left.forced_width = 0;
          break;
        }
      }
      first = false;
    }

    Cell& target = content_[row + column];
    target.symbol.assign(grapheme);
    target.covered = false;
    target.forced_width = 0;
    target.raw = false;
    target.set_style(style);
    for (std::uint16_t i = 1; i < width; ++i) {
      Cell& tail = content_[row + column + i];
      tail.symbol.clear();
      tail.covered = false;
      tail.forced_width = 0;
      tail.raw = false;
      tail.set_style(style);
    }
    used += width;
  }
  return Position{static_cast<std::uint16_t>(x + used), y};
}

Position Buffer::set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::size_t max_width) {
  return set_stringn(x, y, span.content, max_width, span.style);
}

Position Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width) {
  std::size_t left = max_width;
  Position at{x, y};
  for (const Span& span : line.spans) {
    if (left == 0) break;
    const Position end = set_stringn(at.x, y, span.content, left, line.style.patch(span.style));
    left -= end.x - at.x;
    at = end;
  }
  return at;
}

void Buffer::set_style(const Rect& area, const Style& style) {
  const Rect clipped = area_.intersection(area);
  for (std::uint16_t y = clipped.top(); y < clipped.bottom(); ++y) {
    for (std::uint16_t x = clipped.left(); x < clipped.right(); ++x) {
      content_[index_of(Position{x, y})].set_style(style);
    }
  }
}

void Buffer::set_raw(const Rect& area, std::string bytes) {
  const Rect clipped = area_.intersection(area);
  if (clipped.is_empty() || clipped.position() != area.position()) return;
  for (std::uint16_t y = clipped.top(); y < clipped.bottom(); ++y) {
    for (std::uint16_t x = clipped.left(); x < clipped.right(); ++x) {
      Cell& c = content_[index_of(Position{x, y})];
      c.covered = true;
      c.forced_width = 0;
      c.raw = false;
    }
  }
  Cell& anchor = content_[index_of(area.position())];
  anchor.symbol = std::move(bytes);
  anchor.covered = false;
  anchor.raw = true;
}

void Buffer::reset() {
  // Field by field: what Cell::reset does, keeping each symbol's storage for the next frame.
  for (Cell& c : content_) {
    c.symbol.clear();
    c.fg = Colour{};
    c.bg = Colour{};
    c.underline_colour = Colour{};
    c.modifiers = Modifier::None;
    c.covered = false;
    c.forced_width = 0;
    c.raw = false;
  }
}

void Buffer::resize(const Rect& area) {
  area_ = area;
  cells_fill(content_, area.area(), Cell{});
}

namespace {

// Cell equality with the most common case first: a one-byte symbol on both sides, compared
// without a call. Every field of the cell takes part, as in operator==.
bool same_cell(const Cell& a, const Cell& b) {
  if (a.symbol.size() != 1 || b.symbol.size() != 1) return a == b;
  return a.symbol[0] == b.symbol[0] && a.fg == b.fg && a.bg == b.bg && a.underline_colour == b.underline_colour &&
         a.modifiers == b.modifiers && a.covered == b.covered && a.forced_width == b.forced_width && a.raw == b.raw;
}

}  // namespace

std::vector<CellUpdate> Buffer::diff(const Buffer& previous) const {
  static const Cell blank{};
  const bool comparable = previous.area_ == area_;
  std::vector<CellUpdate> updates;
  const std::uint16_t width = area_.width;
  // Runs of one symbol (borders, rules, blanks) are common: measure a repeated symbol once.
  struct WidthCache {
    std::string_view symbol;
    std::uint16_t width = 1;
    std::uint16_t of(const Cell& cell) {
      if (cell.raw || cell.forced_width > 0) return cell_width(cell);
      if (cell.symbol.size() <= 1) return 1;
      if (cell.symbol != symbol) {
        symbol = cell.symbol;
        width = cell_width(cell);
      }
      return width;
    }
  } widths;

  for (std::uint16_t row = 0; row < area_.height; ++row) {
    const std::size_t base = std::size_t{row} * width;
    std::uint32_t skip = 0;
    std::uint32_t invalid_until = 0;  // columns before this must be written again
    for (std::uint32_t col = 0; col < width; ++col) {
      if (skip > 0) {
        --skip;
        continue;
      }
      const Cell& now = content_[base + col];
      if (now.covered) continue;
      const Cell& before = comparable ? previous.content_[base + col] : blank;
      const std::uint16_t now_width = widths.of(now);
      if (col < invalid_until || !same_cell(now, before)) {
        updates.push_back(
            CellUpdate{static_cast<std::uint16_t>(area_.x + col), static_cast<std::uint16_t>(area_.y + row), &now});
        const std::uint16_t before_width = before.covered ? 1 : widths.of(before);
        invalid_until = std::max<std::uint32_t>(invalid_until, col + std::max(now_width, before_width));
      }
      skip = now_width - 1u;
    }
  }
  return updates;
}

}  // namespace platform::tui
