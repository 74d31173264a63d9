/*
 * Draws a picture into a rectangle of cells, or a labelled blank panel while there is no picture
 * to show. image_cell clips the wanted rectangle, asks the image service in the context for a
 * prepared picture, and then renders it, draws a placeholder, or also adds a request to `hits` for
 * preparation after the frame. Drawing therefore doesn't wait for an image: a later frame finds it
 * prepared.
 */
#include "app/views/image_cells.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "app/state/lookups.hpp"
#include "app/ui/text/sanitize.hpp"

namespace ovla::app::views {

using tui::Modifier;
using tui::Style;

// Maps the resolved mode number to a colour depth; 2 and any unexpected value end at 16 colours,
// the most modest choice.
theme::ColourDepth frame_colour_depth(const AppState& state) {
  switch (colour_mode_resolve(state)) {
    case 0: return theme::ColourDepth::Truecolor;
    case 1: return theme::ColourDepth::Indexed256;
    default: return theme::ColourDepth::Ansi16;
  }
}

void image_placeholder(tui::Buffer& buffer, const tui::Rect& area, std::string_view label, const theme::Theme& theme) {
  // The fill is clipped to the buffer, while the label below is placed by the full area, so its
  // centre doesn't depend on the clipping.
  const tui::Rect target = buffer.area().intersection(area);
  for (std::uint32_t y = target.top(); y < target.bottom(); ++y) {
    for (std::uint32_t x = target.left(); x < target.right(); ++x) {
      tui::Cell* cell = buffer.cell({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)});
      if (cell == nullptr) continue;
      // Clears what was drawn in the cell before, so no earlier style shows through the panel.
      cell->reset();
      cell->symbol = " ";
      cell->fg = theme.text;
      cell->bg = theme.background_panel;
    }
  }
  if (area.width < 4 || area.height < 1 || label.empty()) return;
  // Keeps two cells free for a margin. In an area 20 wide and 5 high, "loading image…" takes 14
  // cells, which leaves 6 free: the label starts 3 cells in, on row 2 counted from 0.
  const ui::CowText cut = ui::truncate_to_width(label, area.width - 2u);
  const std::size_t label_width = tui::text_width(cut.view());
  const std::size_t free = area.width > label_width ? area.width - label_width : 0;
  const std::uint32_t x = std::uint32_t{area.x} + free / 2;
  const std::uint32_t y = std::uint32_t{area.y} + area.height / 2u;
  // The position is computed in 32 bits, so one beyond the 16-bit range is dropped here instead of
  // wrapping round to a wrong cell.
  if (x > 0xFFFF || y > 0xFFFF) return;
  Style style = Style{}.fg(theme.text_muted).bg(theme.background_panel);
  if (theme.terminal_palette) style = style.add(Modifier::Dim);
  buffer.set_stringn(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), cut.view(), area.width - free / 2,
                     style);
}

void image_cell(tui::Buffer& buffer, const AppState& state, const ViewContext& context, HitAreas& hits,
                const tui::Rect& image_area, std::uint16_t column, std::int16_t top, std::uint16_t columns,
                std::uint16_t rows, std::optional<std::string_view> path, bool hide) {
  if (image_area.is_empty() || columns == 0 || rows == 0) return;
  // Wide arithmetic throughout: sizes come from peers' pictures.
  const std::int32_t cut = top < 0 ? -std::int32_t{top} : 0;
  // With top −3, 10 rows and an area 20 high, `cut` is 3, the visible part starts at row 0 and is
  // min(20, 10 − 3) = 7 rows high.
  const std::int32_t visible_top = std::max<std::int32_t>(top, 0);
  if (cut >= rows || column >= image_area.width || visible_top >= image_area.height) return;
  const std::int32_t visible_width = std::min<std::int32_t>(image_area.width - column, columns);
  const std::int32_t visible_height = std::min<std::int32_t>(image_area.height - visible_top, rows - cut);
  if (visible_width <= 0 || visible_height <= 0) return;
  // Never larger than the area the pictures may use.
  const tui::Rect target = image_area.intersection(
      tui::Rect{static_cast<std::uint16_t>(std::min<std::int32_t>(image_area.x + column, 0xFFFF)),
                static_cast<std::uint16_t>(std::min<std::int32_t>(image_area.y + visible_top, 0xFFFF)),
                static_cast<std::uint16_t>(visible_width), static_cast<std::uint16_t>(visible_height)});
  if (target.is_empty()) return;

  // Without an image service or an inline protocol nothing is drawn, not even a placeholder.
  if (context.images == nullptr) return;
  const std::optional<std::uint8_t> protocol = context.images->inline_image_protocol();
  if (!protocol) return;
  const theme::Theme& theme = context.theme;
  // No path means there is no file to prepare yet, so no request is made.
  if (!path) {
    image_placeholder(buffer, target, "downloading…", theme);
    return;
  }
  // Holds the full size, not the clipped one, so scrolling a picture partly out of view still asks
  // for the same preparation.
  ImageRequest request{std::string(*path), columns, rows, *protocol};
  const ImageLookup lookup = context.images->prepared_image(request);
  // get_if yields a pointer to the stored pointer, so both are checked. A null picture is handled
  // like one still being prepared.
  if (const auto* picture = std::get_if<const PreparedPicture*>(&lookup); picture != nullptr && *picture != nullptr) {
    // Under a palette or overlay, a picture that would cover its text gives way to an empty panel.
    // Otherwise the picture is drawn with its unclipped top and the whole image area.
    if (hide && context.images->images_cover_text()) {
      image_placeholder(buffer, target, "", theme);
    } else {
      (*picture)->render(std::min<std::uint16_t>(column, 32767), top, image_area, buffer, frame_colour_depth(state));
    }
    return;
  }
  // Returns before the request list, so a picture that can't be used isn't requested again on each
  // frame.
  if (std::holds_alternative<ImageUnusable>(lookup)) {
    image_placeholder(buffer, target, "image unavailable", theme);
    return;
  }
  // The same picture can appear more than once in a frame; one request is enough for all of them.
  const bool asked = std::any_of(hits.image_requests.begin(), hits.image_requests.end(),
                                 [&](const ImageRequest& other) { return image_request_eq(other, request); });
  if (!asked) hits.image_requests.push_back(std::move(request));
  image_placeholder(buffer, target, "loading image…", theme);
}

}  // namespace ovla::app::views
