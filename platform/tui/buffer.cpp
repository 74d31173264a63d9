#include "platform/tui/buffer.hpp"

#include "platform/tui/code_point_facts.hpp"

#include "platform/text/properties.hpp"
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
#include <cstring>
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

bool printable_ascii(std::string_view symbol) {
  if (symbol.size() != 1) return false;
  const auto byte = static_cast<unsigned char>(symbol[0]);
  return byte >= 0x20 && byte < 0x7F;
}

// The width of a grapheme, and whether a cell holding it is plain.
CodePointFacts grapheme_facts(std::string_view grapheme) {
  if (printable_ascii(grapheme)) return CodePointFacts{1, true, true};
  if (const std::optional<char32_t> c = lone_bmp_code_point(grapheme)) return bmp_code_point_facts(*c);
  const std::size_t w = platform::text::grapheme_width(grapheme);
  return CodePointFacts{static_cast<std::uint16_t>(std::min<std::size_t>(w, 0xFFFF)), false};
}

std::uint16_t grapheme_cells(std::string_view grapheme) { return grapheme_facts(grapheme).width; }

// The grapheme cluster of `text` that starts at `offset` (`length` bytes), the symbol a cell
// shows for it (U+FFFD for one holding a control character) and that symbol's facts.
struct NextSymbol {
  std::size_t length = 0;
  std::string_view symbol;
  CodePointFacts facts;
};

// Whether the code point at `at` is ASCII or of the Basic Multilingual Plane with a cluster break
// property of Other: a cluster boundary lies before it when one such code point precedes it.
bool followed_by_other(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return true;
  if (byte < 0xC2 || byte >= 0xF0) return false;
  const platform::text::Decoded d = platform::text::decode_at(text, at);
  return d.valid && bmp_code_point_facts(d.code_point).alone;
}

NextSymbol next_symbol(std::string_view text, std::size_t offset) {
  // Printable ASCII followed by ASCII, by a code point as below or by nothing is a cluster of its
  // own.
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte >= 0x20 && byte < 0x7F && (offset + 1 == text.size() || followed_by_other(text, offset + 1))) {
    return NextSymbol{1, text.substr(offset, 1), CodePointFacts{1, true, true}};
  }
  // A code point of the Basic Multilingual Plane whose cluster break property is Other, followed
  // by an ASCII character, by another such code point or by nothing, is a cluster of its own
  // (box drawing, rules, most letters).
  if (byte >= 0xC2 && byte < 0xF0) {
    const platform::text::Decoded d = platform::text::decode_at(text, offset);
    if (d.valid) {
      const CodePointFacts facts = bmp_code_point_facts(d.code_point);
      const std::size_t after = offset + d.length;
      if (facts.alone && (after == text.size() || followed_by_other(text, after))) {
        return NextSymbol{d.length, text.substr(offset, d.length), facts};
      }
    }
  }
  // A text that is one code point (a border, a rule, a mark) is one cluster, decoded once.
  if (offset == 0) {
    if (const std::optional<char32_t> c = lone_bmp_code_point(text)) {
      if (is_control(*c)) return NextSymbol{text.size(), replacement, grapheme_facts(replacement)};
      return NextSymbol{text.size(), text, bmp_code_point_facts(*c)};
    }
  }
  const std::string_view grapheme = *platform::text::Graphemes(text.substr(offset)).begin();
  const std::string_view symbol = holds_control_character(grapheme) ? replacement : grapheme;
  return NextSymbol{grapheme.size(), symbol, grapheme_facts(symbol)};
}

}  // namespace

std::uint16_t cell_width(const Cell& cell) {
  if (cell.raw) return 1;
  if (cell.forced_width > 0) return cell.forced_width;
  // One byte: printable ASCII, or a control or stray byte that the writer replaces.
  if (cell.symbol.size() <= 1) return 1;
  if (const std::optional<char32_t> c = lone_bmp_code_point(cell.symbol)) {
    if (is_control(*c)) return 1;
    return std::max<std::uint16_t>(bmp_code_point_facts(*c).width, 1);
  }
  if (holds_control_character(cell.symbol)) return 1;
  return std::max<std::uint16_t>(grapheme_cells(cell.symbol), 1);
}

bool cell_plain(const Cell& cell) {
  if (cell.raw || cell.covered || cell.forced_width > 0) return false;
  if (cell.symbol.empty() || printable_ascii(cell.symbol)) return true;
  const std::optional<char32_t> c = lone_bmp_code_point(cell.symbol);
  return c && bmp_code_point_facts(*c).plain;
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
  buffer.rich_rows_.assign(area.height, cell_plain(cell) ? 0 : 1);
  return buffer;
}

std::vector<Cell>& Buffer::content() {
  std::fill(rich_rows_.begin(), rich_rows_.end(), 1);
  return content_;
}

Cell* Buffer::cell(Position p) {
  if (!area_.contains(p)) return nullptr;
  rich_rows_[p.y - area_.y] = 1;
  return &content_[index_of(p)];
}

std::span<Cell> Buffer::row_cells(std::uint16_t row) {
  assert(row < area_.height);
  rich_rows_[row] = 1;
  return std::span<Cell>(content_).subspan(std::size_t{row} * area_.width, area_.width);
}

std::span<const Cell> Buffer::row_cells(std::uint16_t row) const {
  assert(row < area_.height);
  return std::span<const Cell>(content_).subspan(std::size_t{row} * area_.width, area_.width);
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

  // A copy the compiler knows no cell write can change.
  const Style patch = style;
  for (std::size_t next = 0; next < text.size();) {
    const NextSymbol symbol = next_symbol(text, next);
    next += symbol.length;
    const std::uint16_t width = symbol.facts.width;
    if (width == 0) continue;
    if (used + width > room) break;
    if (!symbol.facts.plain) rich_rows_[y - area_.y] = 1;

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
    if (symbol.symbol.size() == 1) {
      target.symbol.clear();
      target.symbol.push_back(symbol.symbol[0]);
    } else {
      target.symbol.assign(symbol.symbol);
    }
    target.covered = false;
    target.forced_width = 0;
    target.raw = false;
    target.set_style(patch);
    for (std::uint16_t i = 1; i < width; ++i) {
      Cell& tail = content_[row + column + i];
      tail.symbol.clear();
      tail.covered = false;
      tail.forced_width = 0;
      tail.raw = false;
      tail.set_style(patch);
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
  // An empty style (a paragraph's, most often) changes no cell.
  if (clipped.is_empty() || style == Style{}) return;
  // What Cell::set_style does, with the style's parts read once for the whole area rather than
  // again for each cell (a cell written might, for all the compiler knows, hold the style).
  const std::optional<Colour> fg = style.foreground;
  const std::optional<Colour> bg = style.background;
  const std::optional<Colour> underline = style.underline_colour;
  const Modifier add = style.add_modifier;
  const Modifier keep = ~style.sub_modifier;
  for (std::uint16_t y = clipped.top(); y < clipped.bottom(); ++y) {
    Cell* const first = &content_[index_of(Position{clipped.x, y})];
    for (Cell* c = first; c != first + clipped.width; ++c) {
      if (fg) c->fg = *fg;
      if (bg) c->bg = *bg;
      if (underline) c->underline_colour = *underline;
      c->modifiers = (c->modifiers | add) & keep;
    }
  }
}

void Buffer::set_raw(const Rect& area, std::string bytes) {
  const Rect clipped = area_.intersection(area);
  if (clipped.is_empty() || clipped.position() != area.position()) return;
  for (std::uint16_t y = clipped.top(); y < clipped.bottom(); ++y) {
    rich_rows_[y - area_.y] = 1;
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
  std::fill(rich_rows_.begin(), rich_rows_.end(), 0);
}

void Buffer::clear(const Rect& area) {
  const Rect clipped = area_.intersection(area);
  if (clipped.is_empty()) return;
  for (std::uint16_t y = clipped.top(); y < clipped.bottom(); ++y) {
    Cell* c = &content_[index_of(Position{clipped.x, y})];
    for (Cell* end = c + clipped.width; c != end; ++c) c->reset();
  }
}

void Buffer::resize(const Rect& area) {
  area_ = area;
  cells_fill(content_, area.area(), Cell{});
  rich_rows_.assign(area.height, 0);
}

namespace {

// Cell equality, every field as in operator==, with one branch for the fields of fixed size; a
// symbol of a few bytes (most of a frame: letters, spaces, box drawing) is compared without a call.
inline bool same_cell(const Cell& a, const Cell& b) {
  const bool fixed = (a.fg == b.fg) & (a.bg == b.bg) & (a.underline_colour == b.underline_colour) &
                     (a.modifiers == b.modifiers) & (a.forced_width == b.forced_width) & (a.covered == b.covered) &
                     (a.raw == b.raw);
  const std::size_t size = a.symbol.size();
  if (!fixed || size != b.symbol.size()) return false;
  // An empty symbol's data() holds the terminating zero.
  const char* x = a.symbol.data();
  const char* y = b.symbol.data();
  if (size <= 1) return x[0] == y[0];
  if (size > 8) return std::memcmp(x, y, size) == 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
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
    if (row_plain(row) && (!comparable || previous.row_plain(row))) {
      // Every cell on both sides is one cell wide and none covered: each is written when it
      // changed, and nothing else.
      const Cell* before = comparable ? &previous.content_[base] : nullptr;
      for (std::uint32_t col = 0; col < width; ++col) {
        const Cell& now = content_[base + col];
        if (!same_cell(now, before ? before[col] : blank)) {
          updates.push_back(
              CellUpdate{static_cast<std::uint16_t>(area_.x + col), static_cast<std::uint16_t>(area_.y + row), &now});
        }
      }
      continue;
    }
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
