/*
 * Draws two small boxes anchored on a message: one to confirm its deletion for everyone, one to
 * choose whether its audio may go to the remote transcription service. Both follow the same path:
 * work out the size, place the box with overlay_place, frame it with overlay_box, then cut each
 * text to the inner width that came back before drawing it. Neither handles keys or changes the
 * state.
 */
#include "app/views/confirmations.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "app/ui/text/sanitize.hpp"

namespace ovla::app::views {

using tui::Style;

std::string address_without_credentials(std::string_view address) {
  std::size_t start = 0;
  if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  std::size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  const std::size_t at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out += address.substr(start + at + 1);
  return out;
}

void delete_confirm_overlay(tui::Buffer& buffer, const theme::Theme& theme, const OverlayAnchor& anchor,
                            SendDeletion course, std::uint8_t emoji_mode) {
  std::optional<std::string_view> send;
  if (course == SendDeletion::Withdraws) send = " Not sent yet: nothing will go out ";
  if (course == SendDeletion::FollowsIt) send = " Sending now: deleted right after ";
  // 36 cells is the width of the key line, the longest text here. The height is two more than the
  // lines drawn, so it must grow with the optional line about the send.
  const tui::Rect box = overlay_place(anchor, 36, 24, send ? 5 : 4);
  const tui::Rect inner = overlay_box(buffer, box, "Delete message?", theme, emoji_mode);
  std::vector<tui::Line> lines;
  lines.emplace_back(ui::truncate_to_width(" Delete this message for everyone? ", inner.width).to_string(),
                     Style{}.fg(theme.text));
  if (send) lines.emplace_back(ui::truncate_to_width(*send, inner.width).to_string(), Style{}.fg(theme.text));
  lines.emplace_back(ui::truncate_to_width(" Enter / y confirm · Esc / n cancel ", inner.width).to_string(),
                     muted_style(theme));
  draw_lines(buffer, inner, lines);
}

std::vector<MenuRow> consent_rows() {
  return {{"Allow for this conversation", "1"},
          {"Transcribe this voice note once", "2"},
          {"Never for this conversation", "3"}};
}

void consent_overlay(tui::Buffer& buffer, const AppState& state, const theme::Theme& theme, const OverlayAnchor& anchor,
                     const Overlay::TranscriptionConsent& consent) {
  const std::string name = conversation_display_name(state, consent.conversation);
  std::string header1 = " Send audio from ";
  header1 += ui::sanitize_control(name, emoji_mode_of(state)).view();
  header1 += " to:";
  const std::string address = address_without_credentials(state.settings.voice.transcribe_url);
  std::string header2 = " ";
  header2 += ui::sanitize_control(address, emoji_mode_of(state)).view();

  const std::vector<MenuRow> rows = consent_rows();
  // Each header gets one blank cell after it. The widest of headers and choices decides the width
  // asked for; a narrower box cuts them below.
  std::size_t wanted = std::max(tui::text_width(header1) + 1, tui::text_width(header2) + 1);
  for (const MenuRow& row : rows) wanted = std::max(wanted, choice_width(row.label, row.hint));

  const tui::Rect box = overlay_place(anchor, wanted, 24, 7);
  const tui::Rect inner = overlay_box(buffer, box, "Remote transcription", theme, emoji_mode_of(state));
  std::vector<tui::Line> lines;
  lines.emplace_back(ui::truncate_to_width(header1, inner.width).to_string(), muted_style(theme));
  lines.emplace_back(ui::truncate_to_width(header2, inner.width).to_string(), Style{}.fg(theme.secondary));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    lines.push_back(menu_line(rows[i], inner.width, i == consent.highlighted, theme, emoji_mode_of(state)));
  }
  draw_lines(buffer, inner, lines);
}

}  // namespace ovla::app::views
