/*
 * Turns a buffer's cells into readable text: their symbols, their styles, and a report of rows
 * that differ. frame_text and row_text both go through append_row, so they treat wide symbols and
 * raw cells alike; rows_text collects row_text row by row, and rows_mismatch compares that list.
 * style_runs reads colours and modifiers instead, joining neighbours whose cell_style_text is
 * equal. The content is indexed row after row, so a row starts at its distance from the area's top
 * times the width.
 */
#include "platform/tui/buffer_text.hpp"

#include "platform/tui/line.hpp"

#include "platform/base/hex.hpp"
#include "platform/text/width.hpp"

#include <algorithm>

namespace platform::tui {

namespace {

void append_row(const Buffer& buffer, std::size_t start, std::size_t end, std::string& out) {
  // Cells still covered by the last wide symbol: a symbol two cells wide at index 4 sets this to
  // 1, so index 5 is left out. It starts at 0 on each call, so a wide symbol in the last column
  // can't swallow the next row's first cell.
  std::size_t skip = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (skip > 0) {
      --skip;
      continue;
    }
    const Cell& cell = buffer.content()[i];
    const std::string_view symbol = cell.raw ? std::string_view(" ") : cell.shown_symbol();
    out += symbol;
    const std::size_t width = platform::text::display_width(symbol);
    // For a symbol of width 0, width - 1 would wrap around to a huge count and drop the rest of
    // the row.
    skip = width > 0 ? width - 1 : 0;
  }
}

std::string modifier_text(Modifier m) {
  static constexpr std::pair<Modifier, const char*> names[] = {
      {Modifier::Bold, "bold"},
      {Modifier::Dim, "dim"},
      {Modifier::Italic, "italic"},
      {Modifier::Underlined, "underlined"},
      {Modifier::SlowBlink, "slow-blink"},
      {Modifier::RapidBlink, "rapid-blink"},
      {Modifier::Reversed, "reversed"},
      {Modifier::Hidden, "hidden"},
      {Modifier::CrossedOut, "crossed-out"},
  };
  std::string out;
  for (const auto& [modifier, name] : names) {
    if (!contains(m, modifier)) continue;
    // Only the first name takes "+", so Bold with Dim gives "+bold,dim", in the table's order.
    out += out.empty() ? "+" : ",";
    out += name;
  }
  return out;
}

std::string cell_style_text(const Cell& cell) {
  if (cell.fg.is_reset() && cell.bg.is_reset() && cell.underline_colour.is_reset() &&
      cell.modifiers == Modifier::None) {
    return "default";
  }
  std::string out = "fg=";
  out += colour_text(cell.fg);
  out += " bg=";
  out += colour_text(cell.bg);
  if (!cell.underline_colour.is_reset()) {
    out += " ul=";
    out += colour_text(cell.underline_colour);
  }
  if (cell.modifiers != Modifier::None) {
    out += ' ';
    out += modifier_text(cell.modifiers);
  }
  return out;
}

}  // namespace

std::string frame_text(const Buffer& buffer) {
  // A step of 0 would never move start forward.
  const std::size_t width = std::max<std::size_t>(buffer.area().width, 1);
  const std::size_t total = buffer.content().size();
  std::string out;
  for (std::size_t start = 0; start < total; start += width) {
    append_row(buffer, start, std::min(start + width, total), out);
    out.push_back('\n');
  }
  return out;
}

std::string row_text(const Buffer& buffer, std::uint16_t y) {
  const Rect& area = buffer.area();
  std::string out;
  if (y < area.top() || y >= area.bottom() || area.width == 0) return out;
  const std::size_t start = std::size_t{static_cast<std::uint16_t>(y - area.y)} * area.width;
  append_row(buffer, start, start + area.width, out);
  return out;
}

std::vector<std::string> rows_text(const Buffer& buffer) {
  std::vector<std::string> rows;
  const Rect& area = buffer.area();
  // bottom() is at most 65535, so y reaches it without wrapping around.
  for (std::uint16_t y = area.top(); y < area.bottom(); ++y) rows.push_back(row_text(buffer, y));
  return rows;
}

std::string colour_text(const Colour& colour) {
  // Indexed by the numeric value of colour.name(), so the order must match that enum: value 8
  // gives "dark-gray".
  static constexpr const char* names[] = {
      "black",     "red",       "green",       "yellow",       "blue",       "magenta",       "cyan",       "gray",
      "dark-gray", "light-red", "light-green", "light-yellow", "light-blue", "light-magenta", "light-cyan", "white",
  };
  switch (colour.kind()) {
    case Colour::Kind::Reset: return "reset";
    case Colour::Kind::Named: return names[static_cast<int>(colour.name())];
    case Colour::Kind::Indexed: return "idx:" + std::to_string(colour.index());
    case Colour::Kind::Rgb: {
      std::string out = "#";
      for (std::uint8_t channel : {colour.red(), colour.green(), colour.blue()}) {
        platform::base::hex_append(out, channel);
      }
      return out;
    }
  }
  return "?";
}

std::string style_runs(const Buffer& buffer, std::uint16_t y) {
  const Rect& area = buffer.area();
  std::string out;
  if (y < area.top() || y >= area.bottom()) return out;
  const std::size_t start = std::size_t{static_cast<std::uint16_t>(y - area.y)} * area.width;
  std::size_t run_start = 0;
  std::string run_style;
  // The step past the last column writes out the final run: with ten columns, red up to column 4
  // and default after it, x = 5 writes 0-4 and x = 10 writes 5-9. With width 0 the only step is x
  // = 0, which writes nothing.
  for (std::size_t x = 0; x <= area.width; ++x) {
    std::string style = x < area.width ? cell_style_text(buffer.content()[start + x]) : std::string();
    if (x == 0) {
      run_style = std::move(style);
      continue;
    }
    if (x < area.width && style == run_style) continue;
    if (!out.empty()) out += " | ";
    out += std::to_string(run_start) + "-" + std::to_string(x - 1) + " " + run_style;
    run_start = x;
    run_style = std::move(style);
  }
  return out;
}

std::optional<std::string> rows_mismatch(const Buffer& buffer, std::span<const std::string> expected) {
  const std::vector<std::string> actual = rows_text(buffer);
  // This form of std::equal also compares the lengths, so a missing or extra row is a mismatch.
  if (std::equal(actual.begin(), actual.end(), expected.begin(), expected.end())) return std::nullopt;

  std::size_t column = std::string_view("expected").size();
  for (const std::string& row : expected) column = std::max(column, text_width(row));
  std::string report = "  expected" + std::string(column - 8, ' ') + " | actual\n";
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const std::string* want = i < expected.size() ? &expected[i] : nullptr;
    const std::string* got = i < actual.size() ? &actual[i] : nullptr;
    const bool same = want && got && *want == *got;
    report += same ? "  " : "! ";
    const std::string left = want ? "\"" + *want + "\"" : "(none)";
    report += left;
    // The 2 counts the quotes and the 6 is the length of "(none)": with column at 8, a row of
    // width 3 takes 5 and gets 5 spaces.
    const std::size_t left_width = want ? text_width(*want) + 2 : 6;
    if (left_width < column + 2) report.append(column + 2 - left_width, ' ');
    report += " | ";
    report += got ? "\"" + *got + "\"" : "(none)";
    report += '\n';
  }
  return report;
}

}  // namespace platform::tui
