/*
 * Turns a list of changed cells into terminal escape sequences appended to a string. For each
 * cell, draw moves the cursor, switches the pen and writes the symbol. The writer remembers the
 * cursor position and pen the terminal should have by now and sends only the differences, so these
 * fields must match the bytes already written. An empty cursor position means unknown and forces
 * an absolute move. Each draw ends with the default pen, which is where the next one starts.
 */
#include "platform/tui/writer.hpp"

#include <charconv>

namespace platform::tui {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The buffer holds eight digits, so the value must stay below 100000000.
void append_number(std::string& out, unsigned value) {
  char digits[8];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// Appends ";"-separated SGR parameters one by one.
class Params {
 public:
  // The starting length tells whether a parameter has been added yet, so nothing else may append
  // to the string until finish.
  explicit Params(std::string& out) : out_(out), start_(out.size()) {}
  void add(unsigned value) {
    out_.append(out_.size() == start_ ? "\x1b[" : ";");
    append_number(out_, value);
  }
  void finish() {
    // With no parameter there is no opening sequence either, and a lone "m" would be printed as
    // text.
    if (out_.size() != start_) out_.push_back('m');
  }

 private:
  std::string& out_;
  std::size_t start_;
};

// base 30 for the foreground, 40 for the background; 58 (underline) has no named form.
void add_colour(Params& params, const Colour& colour, unsigned base) {
  switch (colour.kind()) {
    case Colour::Kind::Reset: params.add(base + 9); break;
    case Colour::Kind::Named: {
      const unsigned n = static_cast<unsigned>(colour.name());
      // The underline takes a named colour as a palette index, 58;5;n.
      if (base == 50) {
        params.add(58);
        params.add(5);
        params.add(n);
      } else {
        // The first eight names use the base range and the other eight the bright one: a name
        // numbered 9 as foreground gives 30 + 60 + 1 = 91.
        params.add(n < 8 ? base + n : base + 60 + (n - 8));
      }
      break;
    }
    case Colour::Kind::Indexed:
      params.add(base + 8);
      params.add(5);
      params.add(colour.index());
      break;
    case Colour::Kind::Rgb:
      params.add(base + 8);
      params.add(2);
      params.add(colour.red());
      params.add(colour.green());
      params.add(colour.blue());
      break;
  }
}

struct ModifierCode {
  Modifier modifier;
  unsigned on;
};
// Only the "on" codes are listed, in the order they are written; the "off" codes are in set_pen,
// since some are shared.
constexpr ModifierCode modifier_codes[] = {
    {Modifier::Bold, 1},       {Modifier::Dim, 2},       {Modifier::Italic, 3},
    {Modifier::Underlined, 4}, {Modifier::SlowBlink, 5}, {Modifier::RapidBlink, 6},
    {Modifier::Reversed, 7},   {Modifier::Hidden, 8},    {Modifier::CrossedOut, 9},
};

}  // namespace

// Writes the shorter of an absolute and a relative move. From column 1 to 5 in the first row,
// "ESC[4C" takes four bytes and "ESC[1;6H" six. On a tie the absolute form stays.
void AnsiWriter::move_to(Position p, std::string& out) {
  if (cursor_ == p) return;
  std::string absolute = "\x1b[";
  append_number(absolute, p.y + 1u);
  absolute.push_back(';');
  append_number(absolute, p.x + 1u);
  absolute.push_back('H');
  // A relative move needs a known starting point and is used only within a row.
  if (cursor_ && cursor_->y == p.y) {
    const bool forward = p.x > cursor_->x;
    const unsigned distance = forward ? p.x - cursor_->x : cursor_->x - p.x;
    std::string relative = "\x1b[";
    // A move without a count means one cell.
    if (distance > 1) append_number(relative, distance);
    relative.push_back(forward ? 'C' : 'D');
    if (relative.size() < absolute.size()) absolute = std::move(relative);
  }
  out += absolute;
  cursor_ = p;
}

// Writes one sequence that takes the terminal from the remembered pen to the cell's, or nothing if
// they are equal. The "off" codes come first, because a shared one would undo an "on" code written
// before it: going from bold and dim to dim alone gives 22;2.
void AnsiWriter::set_pen(const Cell& cell, std::string& out) {
  Params params(out);
  const Modifier removed = modifiers_ & ~cell.modifiers;
  Modifier added = cell.modifiers & ~modifiers_;
  // Bold and dim share one "off" code (22), and so do the two blinks (25): switch both off
  // and back on the one that stays.
  if ((removed & (Modifier::Bold | Modifier::Dim)) != Modifier::None) {
    params.add(22);
    added |= cell.modifiers & (Modifier::Bold | Modifier::Dim);
  }
  if ((removed & (Modifier::SlowBlink | Modifier::RapidBlink)) != Modifier::None) {
    params.add(25);
    added |= cell.modifiers & (Modifier::SlowBlink | Modifier::RapidBlink);
  }
  if (contains(removed, Modifier::Italic)) params.add(23);
  if (contains(removed, Modifier::Underlined)) params.add(24);
  if (contains(removed, Modifier::Reversed)) params.add(27);
  if (contains(removed, Modifier::Hidden)) params.add(28);
  if (contains(removed, Modifier::CrossedOut)) params.add(29);
  for (const ModifierCode& code : modifier_codes) {
    if (contains(added, code.modifier)) params.add(code.on);
  }
  if (cell.fg != fg_) add_colour(params, cell.fg, 30);
  if (cell.bg != bg_) add_colour(params, cell.bg, 40);
  if (cell.underline_colour != underline_) add_colour(params, cell.underline_colour, 50);
  params.finish();
  // Remembered for the next cell's comparison; a field left out here would make later changes go
  // missing or repeat.
  fg_ = cell.fg;
  bg_ = cell.bg;
  underline_ = cell.underline_colour;
  modifiers_ = cell.modifiers;
}

void AnsiWriter::draw(const std::vector<CellUpdate>& updates, const Rect& screen, std::string& out) {
  for (const CellUpdate& update : updates) {
    const Cell& cell = *update.cell;
    move_to(Position{update.x, update.y}, out);
    set_pen(cell, out);
    // Raw cells go out byte for byte, without the width and control-character handling below.
    // Where such a sequence leaves the cursor is unknown, so the position is forgotten.
    if (cell.raw) {
      out += cell.symbol;
      cursor_.reset();
      continue;
    }
    std::uint16_t width = cell_width(cell);
    std::string_view symbol = cell.shown_symbol();
    bool replaced = false;
    // A glyph of two cells at column 2 of a three-column row would end at 4, past the edge, so a
    // space takes its place. The sum is done in 32 bits so that it can't wrap around.
    if (std::uint32_t{update.x} + width > screen.right()) {
      symbol = " ";
      width = 1;
    } else if (holds_control_character(symbol)) {
      symbol = replacement;
      replaced = true;
    }
    // A glyph already replaced by a space has width 1 and skips this, so the blanking stays inside
    // the row.
    if (cell.forced_width > 1 && width > 1) {
      // Blank the cells the glyph spans first (ECH keeps the cursor where it is), so that
      // a terminal drawing the glyph narrower shows no stale cells beside it.
      out += "\x1b[";
      append_number(out, width);
      out += 'X';
    }
    out += symbol;
    const std::uint32_t next = std::uint32_t{update.x} + width;
    if (cell.forced_width > 0 || replaced || next >= screen.right()) {
      // The terminal may draw the symbol at another width, or wait to wrap at the row's
      // end: place the cursor explicitly before the next write.
      cursor_.reset();
    } else {
      cursor_ = Position{static_cast<std::uint16_t>(next), update.y};
    }
  }
  // One reset covers colours and modifiers together, and the remembered pen must follow it. A
  // frame without styling gets no extra bytes.
  if (fg_ != Colour{} || bg_ != Colour{} || underline_ != Colour{} || modifiers_ != Modifier::None) {
    out += sequence::reset_attributes;
    fg_ = bg_ = underline_ = Colour{};
    modifiers_ = Modifier::None;
  }
}

}  // namespace platform::tui
