/*
 * Shows one picture large in a centred box, with its path and a line of key hints below it. Two
 * callers, one for an attachment of a message and one for the staged file, fill a PreviewContent
 * and hand it to the shared box drawing, which turns the picture's pixel size into a rectangle of
 * cells. The box is centred on hits.message_area when that is set and on the screen otherwise, so
 * the area must be recorded before these overlays are drawn.
 */
#include "app/views/previews.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/image_cells.hpp"
#include "app/views/overlay_frame.hpp"

namespace ovla::app::views {

PreviewFit preview_fit(std::uint16_t columns, std::uint16_t rows, tui::Size cell, std::optional<std::uint32_t> width,
                       std::optional<std::uint32_t> height) {
  // This also keeps the code below defined: w and h are divisors there, and a clamp from 1 to 0
  // columns or rows would be invalid.
  if (!width || !height || *width == 0 || *height == 0 || columns == 0 || rows == 0) {
    return {0, 0, columns, rows};
  }
  // 64-bit throughout: the pixel sizes come from peers and may be anything up to 2^32 − 1.
  const std::uint64_t cw = std::max<std::uint16_t>(cell.width, 1);
  // A cell size reported as 0 counts as 1, since both sizes are divisors below.
  const std::uint64_t ch = std::max<std::uint16_t>(cell.height, 1);
  const std::uint64_t w = *width;
  const std::uint64_t h = *height;
  const std::uint64_t room_w = std::uint64_t{columns} * cw;
  const std::uint64_t room_h = std::uint64_t{rows} * ch;
  std::uint64_t pixel_w = 0;
  std::uint64_t pixel_h = 0;
  // Compare room_h / h with room_w / w without overflow: both products stay below 2^64.
  if (static_cast<unsigned __int128>(room_h) * w < static_cast<unsigned __int128>(room_w) * h) {
    // The height is the tighter limit. With 10 × 10 cells of 8 × 16 pixels the room is 80 × 160; a
    // 100 × 400 picture becomes 40 × 160 pixels, so 5 columns by 10 rows at column 2. Adding h / 2
    // rounds to the nearest pixel.
    pixel_h = room_h;
    pixel_w = static_cast<std::uint64_t>((static_cast<unsigned __int128>(room_h) * w + h / 2) / h);
  } else {
    // The width is the tighter limit, or both are equal. Small pictures are enlarged to the room
    // too.
    pixel_w = room_w;
    pixel_h = static_cast<std::uint64_t>((static_cast<unsigned __int128>(room_w) * h + w / 2) / w);
  }
  // Partly used cells count as whole ones, and a very thin picture whose scaled side rounds to 0
  // still gets one cell.
  const std::uint64_t fit_columns = std::clamp<std::uint64_t>((pixel_w + cw - 1) / cw, 1, columns);
  const std::uint64_t fit_rows = std::clamp<std::uint64_t>((pixel_h + ch - 1) / ch, 1, rows);
  return {static_cast<std::uint16_t>((columns - fit_columns) / 2), static_cast<std::uint16_t>((rows - fit_rows) / 2),
          static_cast<std::uint16_t>(fit_columns), static_cast<std::uint16_t>(fit_rows)};
}

void image_preview_box(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state,
                       const PreviewContent& content, HitAreas& hits, const ViewContext& context) {
  const theme::Theme& theme = context.theme;
  const tui::Rect area = hits.message_area.value_or(screen);
  // Leaves 2 cells free on each side but keeps at least 20 columns, or the whole area if that is
  // narrower: 100 gives 96, 22 gives 20, 15 gives 15.
  const std::uint16_t box_w = std::min<std::uint16_t>(area.width, std::max(area.width >= 4 ? area.width - 4 : 0, 20));
  const std::uint16_t box_h = std::min<std::uint16_t>(area.height, std::max(area.height >= 2 ? area.height - 2 : 0, 6));
  const tui::Rect box{static_cast<std::uint16_t>(area.x + (area.width - box_w) / 2),
                      static_cast<std::uint16_t>(area.y + (area.height - box_h) / 2), box_w, box_h};
  std::string title = content.name;
  if (content.width && content.height && *content.width != 0 && *content.height != 0) {
    title += " (" + std::to_string(*content.width) + "×" + std::to_string(*content.height) + ")";
  }
  const tui::Rect inner = overlay_box(buffer, box, title, theme, emoji_mode_of(state));
  const std::uint16_t text_rows = std::min<std::uint16_t>(inner.height, 2);
  const std::uint16_t image_rows = inner.height - text_rows;

  // The text rows are taken first, so the picture needs a third row to have any room.
  if (inner.height >= 3 && inner.width != 0) {
    const tui::Size cell = context.images != nullptr ? context.images->cell_pixel_size() : tui::Size{1, 1};
    const PreviewFit fit = preview_fit(inner.width, image_rows, cell, content.width, content.height);
    const tui::Rect image_area{inner.x, inner.y, inner.width, image_rows};
    std::optional<std::string_view> path;
    if (content.path) path = *content.path;
    // The row offset becomes signed here; the cap keeps a large one from turning negative.
    image_cell(buffer, state, context, hits, image_area, fit.column,
               static_cast<std::int16_t>(std::min<std::uint16_t>(fit.row, 0x7FFF)), fit.columns, fit.rows, path,
               state.palette.has_value());
  }

  std::vector<tui::Line> lines;
  std::string path_line;
  // Sanitised before it is cut, so the width is measured on the text that is drawn.
  if (content.path)
    path_line = ui::truncate_to_width(ui::sanitize_control(*content.path, emoji_mode_of(state)).view(), inner.width)
                    .to_string();
  // Added even when there is no path, which keeps the hint on the second row.
  lines.emplace_back(std::move(path_line), muted_style(theme));
  lines.emplace_back(std::string(content.hint), muted_style(theme));
  draw_lines(buffer, tui::Rect{inner.x, static_cast<std::uint16_t>(inner.y + image_rows), inner.width, text_rows},
             lines);
}

void attachment_view_overlay(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state,
                             const ViewContext& context, HitAreas& hits, const Overlay::AttachmentViewer& viewer) {
  const core::MessageRecord* message = open_message(state, viewer.message);
  // The viewer holds only a key and an index, looked up again at each draw; if either no longer
  // matches, nothing is drawn.
  if (message == nullptr || viewer.index >= message->attachments.size()) return;
  const core::AttachmentRecord& attachment = message->attachments[viewer.index];
  PreviewContent content;
  // The name goes into the title as it stands, so it is sanitised here, while the box sanitises
  // the path itself.
  content.name = ui::sanitize_control(attachment_name(attachment), emoji_mode_of(state)).to_string();
  content.width = attachment.width;
  content.height = attachment.height;
  content.hint = "s save to Downloads · y copy path · Esc close";
  if (const auto* downloaded = std::get_if<core::AttachmentStatus::Downloaded>(&attachment.status.kind)) {
    content.path = downloaded->path;
  }
  image_preview_box(buffer, screen, state, content, hits, context);
}

void staged_image_overlay(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state,
                          const ViewContext& context, HitAreas& hits) {
  if (!state.open || !state.open->staged_attachment) return;
  const StagedAttachment& staged = *state.open->staged_attachment;
  PreviewContent content;
  content.name = ui::sanitize_control(staged.file_name.value_or(std::string()), emoji_mode_of(state)).to_string();
  content.width = staged.width;
  content.height = staged.height;
  content.hint = "Not sent yet · Enter in the input sends it · Esc close";
  content.path = staged.path;
  image_preview_box(buffer, screen, state, content, hits, context);
}

}  // namespace ovla::app::views
