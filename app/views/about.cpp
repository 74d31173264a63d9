/*
 * Builds the About text and draws it in a centred box beside the logo. about_lines makes the full,
 * uncut lines from the state and theme; about_overlay measures them, sizes the box to fit the
 * screen, draws the frame and then cuts the lines to the width that remains. The logo is left out
 * when the inside of the frame is too narrow for it and a readable text column.
 */
#include "app/views/about.hpp"

#include <algorithm>
#include <filesystem>

#include "app/state/lookups.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/versions/project.hpp"
#include "app/versions/version.hpp"
#include "app/views/art_grids.hpp"
#include "app/views/overlay_frame.hpp"
#include "app/views/program_facts.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

constexpr std::string_view protocol_credit = "Built on the Signal Protocol: X3DH/PQXDH, Double Ratchet, sealed sender";
constexpr std::string_view theme_credit = "Themes: ovla's own, and the opencode theme set (MIT)";

}  // namespace

std::vector<tui::Line> about_lines(const AppState& state, const theme::Theme& theme) {
  const Style muted = muted_style(theme);
  std::vector<tui::Line> lines;
  lines.emplace_back("ovla " + std::string(program_version()), Style{}.fg(theme.primary).add(Modifier::Bold));
  lines.emplace_back("unofficial Signal client for the terminal", muted);
  // The line appears only when update_notice_version yields a version, so the box can grow by one
  // row.
  if (const auto latest = update_notice_version(state)) {
    lines.emplace_back("ovla " + version_fmt(*latest) + " is available", Style{}.fg(theme.accent));
  }
  lines.emplace_back("");
  lines.emplace_back(std::string(project_web_address), Style{}.fg(theme.accent));
  lines.emplace_back(std::string(project_source_address), Style{}.fg(theme.accent));
  lines.emplace_back("");
  lines.emplace_back(std::string(project_licence) + " · not affiliated with Signal", Style{}.fg(theme.text));
  lines.emplace_back(std::string(protocol_credit), muted);
  lines.emplace_back(std::string(theme_credit), muted);
  if (!state.config_path.empty()) {
    lines.emplace_back("Config: " + ui::sanitize_control(state.config_path, emoji_mode_of(state)).to_string(), muted);
  }
  // The data directory is taken as the parent of the attachments directory; an empty path has an
  // empty parent, and the line is then left out.
  const std::string data_dir = std::filesystem::path(state.attachments_dir).parent_path().string();
  if (!data_dir.empty())
    lines.emplace_back("Data:   " + ui::sanitize_control(data_dir, emoji_mode_of(state)).to_string(), muted);
  return lines;
}

void about_overlay(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state, const theme::Theme& theme) {
  std::vector<tui::Line> lines = about_lines(state, theme);
  std::size_t widest = 0;
  for (const tui::Line& line : lines) widest = std::max(widest, line.width());
  // The logo's 12 cells on the left, one blank cell on the right: no text touches the border.
  const std::size_t wanted_w = lines.empty() ? 12 : widest + 13;
  const std::size_t wanted_h = std::max<std::size_t>(lines.size(), 8);
  // The room excludes the two border columns and one free column on either side; the test keeps
  // the unsigned subtraction from wrapping on a tiny screen.
  const std::size_t room_w = screen.width >= 4 ? screen.width - 4u : 0u;
  const std::size_t room_h = screen.height >= 2 ? screen.height - 2u : 0u;
  // The border is added back, then capped by the screen: at 80 columns the box is at most 78 wide,
  // at 1 column the room is 0 and the box 1 wide.
  const auto box_w = static_cast<std::uint16_t>(std::min<std::size_t>(std::min(wanted_w, room_w) + 2, screen.width));
  const auto box_h = static_cast<std::uint16_t>(std::min<std::size_t>(std::min(wanted_h, room_h) + 2, screen.height));
  const tui::Rect box{static_cast<std::uint16_t>(screen.x + (screen.width - box_w) / 2),
                      static_cast<std::uint16_t>(screen.y + (screen.height - box_h) / 2), box_w, box_h};
  const tui::Rect inner = overlay_box(buffer, box, "About", theme, emoji_mode_of(state));
  const std::uint16_t margin = inner.width >= 2 ? 1 : 0;
  tui::Rect text{static_cast<std::uint16_t>(inner.x + margin), inner.y,
                 static_cast<std::uint16_t>(inner.width - 2 * margin), inner.height};
  // Logo and gaps take 13 columns, so 33 leaves at least 20 for text. Below that the text keeps
  // the plain margin.
  if (inner.width >= 33) {
    // With fewer than 8 rows the logo starts at the top and art_blit clips its lower rows.
    const int logo_top = inner.y + (inner.height >= 8 ? (inner.height - 8) / 2 : 0);
    art_blit(buffer, inner, inner.x + 1, logo_top, logo_art(theme), theme.background);
    text = tui::Rect{static_cast<std::uint16_t>(inner.x + 12), inner.y, static_cast<std::uint16_t>(inner.width - 13),
                     inner.height};
  }
  for (tui::Line& line : lines) {
    for (tui::Span& span : line.spans) span.content = ui::truncate_to_width(span.content, text.width).to_string();
  }
  draw_lines(buffer, text, lines);
}

}  // namespace ovla::app::views
