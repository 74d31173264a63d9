/*
 * Draws lines of text on consecutive rows of a buffer area. Paragraph::render narrows the target
 * to the buffer and then to the inside of the block, and lays its own style down before the lines
 * are written over it. A right-aligned line that is too wide goes through drop_leading_cells,
 * which cuts its start and keeps the spans' styles.
 */
#include "platform/tui/paragraph.hpp"

#include "platform/text/segments.hpp"
#include "platform/text/width.hpp"

namespace platform::tui {

namespace {

// The line without its first `cells` cells of graphemes. A grapheme that straddles the cut is
// dropped and replaced by spaces for the cells of it that remain visible.
Line drop_leading_cells(const Line& line, std::size_t cells) {
  Line out;
  out.style = line.style;
  out.alignment = line.alignment;
  std::size_t dropped = 0;
  for (const Span& span : line.spans) {
    if (dropped >= cells) {
      out.spans.push_back(span);
      continue;
    }
    // Stays at the span's end when the cut uses up the whole span, so none of its text is kept.
    std::size_t offset = span.content.size();
    for (auto it = platform::text::Graphemes(span.content).begin(); it != platform::text::Graphemes(span.content).end();
         ++it) {
      if (dropped >= cells) {
        offset = it.offset();
        break;
      }
      dropped += platform::text::grapheme_width(*it);
    }
    std::string rest;
    // Cutting 1 cell from "日本x" drops 日, which is 2 cells wide, and puts one space in its place,
    // so the remaining 4 cells still end at the right edge.
    if (dropped > cells) rest.assign(dropped - cells, ' ');
    if (offset < span.content.size()) rest.append(span.content, offset, std::string::npos);
    if (!rest.empty()) out.spans.emplace_back(std::move(rest), span.style);
    if (dropped > cells) dropped = cells;
  }
  return out;
}

}  // namespace

void Paragraph::render(const Rect& target, Buffer& buffer) const {
  Rect area = buffer.area().intersection(target);
  if (block) {
    block->render(area, buffer);
    area = block->inner(area);
  }
  if (area.is_empty()) return;
  buffer.set_style(area, style);

  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
    const Line& line = lines[i];
    const auto y = static_cast<std::uint16_t>(area.y + i);
    const Alignment align = line.alignment.value_or(alignment);
    const std::size_t width = line.width();
    if (align == Alignment::Left || width == area.width) {
      buffer.set_line(area.x, y, line, area.width);
    } else if (width < area.width) {
      // A line of 4 cells in an area 10 wide at column 2 starts at column 8.
      buffer.set_line(static_cast<std::uint16_t>(area.x + (area.width - width)), y, line, width);
    } else {
      buffer.set_line(area.x, y, drop_leading_cells(line, width - area.width), area.width);
    }
  }
}

void Clear::render(const Rect& area, Buffer& buffer) const { buffer.clear(area); }

}  // namespace platform::tui
